// File and folder helpers in the shape the wizard and the download component use them.
// Paths are UTF-8 texts with '/' as the delimiter; on Windows the delimiter is '\\', and '/' is
// taken as one too, as the system itself does.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
inline constexpr char PathDelim = '\\';
inline bool IsPathDelimiter(char c) {
    return c == '\\' || c == '/';
}
#else
inline constexpr char PathDelim = '/';
inline bool IsPathDelimiter(char c) {
    return c == '/';
}
#endif
// The position of the last delimiter in a path, npos when there is none.
std::size_t LastPathDelimiter(const std::string& path);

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
// True when something that is not a plain file is found at the name: a folder, a device, or a
// link (which is not followed). False for a plain file and for nothing at all.
bool IsOtherThanPlainFile(const std::string& fileName);

// The size and the time of the last change (nanoseconds since 1970 UTC) of a plain file, links
// followed; nothing when there is no plain file of that name.
struct TFileFacts {
    int64_t Size = 0;
    int64_t ModifiedTime = 0;
};
std::optional<TFileFacts> PlainFileFacts(const std::string& fileName);

// Creates the folder and every missing parent, each with the given mode (the umask still
// applies). Returns false when a folder cannot be created; raises Exception for an empty name.
bool ForceDirectories(const std::string& dir, mode_t mode = 0777);

// Raises Exception when the folder exists but another user could have planted or could change
// it: it (or a symbolic link in its place) belongs to another user, or group or others may write
// to it. A missing folder, or a path that is not a folder, passes: that is not a planted folder.
// On Windows a folder that is a link (a reparse point) raises; who may change a folder there is
// said by its access rules, which are not judged here.
void CheckPrivateDirectory(const std::string& dir);

// The full name of a file: relative to the current folder when it is not full already, with
// "." and ".." steps resolved in the text (links are not followed).
std::string ExpandFileName(const std::string& fileName);

// The temporary folder: TEMP, else TMPDIR, else /tmp; on Windows the system's own answer
// (TMP, TEMP, USERPROFILE or the Windows folder). An empty variable counts as unset.
std::string GetTempFolder();

// At most AMaxSize + 1 bytes from the start of the file, so that the caller can tell one that is
// too large without reading all of it. False, with errno set, when it cannot be opened or read.
bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText);
