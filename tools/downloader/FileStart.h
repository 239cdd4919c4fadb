// Small files the program reads whole (a key file, a fetched signature), read with a bound, so
// that a huge one is refused without being read.
#pragma once

#include <cstddef>
#include <string>

// At most AMaxSize + 1 bytes from the start of the file, so that the caller can tell one that is
// too large. False, with errno set, when it cannot be opened or read.
bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText);
