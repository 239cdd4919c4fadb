// File and folder helpers in the shape the wizard and the download component use them.
// Paths are UTF-8 texts with '/' as the delimiter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

inline constexpr char PathDelim = '/';

// Text with one delimiter appended, unless it is empty or already ends with one.
std::string WithTrailingPathDelimiter(const std::string& path);

// Text without the delimiters that end it ("a/b/" -> "a/b"); the root stays "/". A look at the
// result sees a link in place of a folder instead of following it.
std::string WithoutTrailingPathDelimiter(std::string path);

// The folder part of a file name, without the delimiter that ends it ("/usr/bin/x" -> "/usr/bin");
// the root stays "/"; a name without any delimiter gives an empty text.
std::string ExtractFileDir(const std::string& fileName);

// True for an existing file that is not a folder (symbolic links are followed).
bool FileExists(const std::string& fileName);
// True for an existing folder (symbolic links are followed).
bool DirectoryExists(const std::string& dir);

// Creates the folder and every missing parent, each with the given mode (the umask still
// applies). Returns false when a folder cannot be created; raises Exception for an empty name.
bool ForceDirectories(const std::string& dir, mode_t mode = 0777);

// Raises Exception when the folder exists but another user could have planted or could change
// it: it (or a symbolic link in its place) belongs to another user, or group or others may write
// to it. A missing folder, or a path that is not a folder, passes: that is not a planted folder.
void CheckPrivateDirectory(const std::string& dir);

// The temporary folder: TEMP, else TMPDIR, else /tmp. An empty variable counts as unset.
std::string GetTempFolder();

// At most AMaxSize + 1 bytes from the start of the file, so that the caller can tell one that is
// too large without reading all of it. False, with errno set, when it cannot be opened or read.
bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText);
