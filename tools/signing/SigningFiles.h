// The file handling of tarvel-sign: small inputs read with a bound, keys written only into new
// files, signatures put in place whole. Each raises ESigningError with the file name and the
// reason.
#pragma once

#include <sys/types.h>

#include <string>

// At most AMaxSize + 1 bytes of the file, so that the caller can tell a file that is too large.
std::string ReadFileStart(const std::string& AFileName, size_t AMaxSize);
// Creates the file with AMode and AText; an existing file (or a link) is never replaced.
void WriteNewFile(const std::string& AFileName, const std::string& AText, mode_t AMode);
// Writes a temporary file beside AFileName and renames it over AFileName, so that a reader sees
// the old file or the new one, never a part.
void ReplaceFile(const std::string& AFileName, const std::string& AText, mode_t AMode);
