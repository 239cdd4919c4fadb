// The file handling of tarvel-sign: small inputs read with a bound, keys written only into new
// files, signatures put in place whole. Each raises ESigningError with the file name and the
// reason. File names are UTF-8 texts, on Windows too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

// A file name as the system's calls take it (UTF-16 on Windows).
std::filesystem::path NativePath(const std::string& AFileName);
// The file opened for reading; -1 with errno set when it cannot be opened.
int OpenForReading(const std::string& AFileName);
// At most AMaxSize + 1 bytes of the file, so that the caller can tell a file that is too large.
std::string ReadFileStart(const std::string& AFileName, size_t AMaxSize);
// Creates the file with AMode and AText; an existing file (or a link) is never replaced.
void WriteNewFile(const std::string& AFileName, const std::string& AText, mode_t AMode);
// Writes a temporary file beside AFileName and renames it over AFileName, so that a reader sees
// the old file or the new one, never a part. (Not "ReplaceFile": Windows' headers make that name a
// macro of their own.)
void ReplaceFileWhole(const std::string& AFileName, const std::string& AText, mode_t AMode);
