// Libraries loaded at run time: the system's loader, by file name, and the folder of the running
// program, where a library shipped with it lies.
#pragma once

#include <string>

// nullptr when the library cannot be loaded (the reason is then the system's last error).
void* LoadDynamicLibrary(const std::string& AFileName);
// Loads one of the system's own libraries from the system's folder only, never from the
// program's folder or the current one, where someone could have put a library of that name.
void* LoadSystemLibrary(const std::string& AName);
// nullptr when the library has no such entry.
void* DynamicLibraryEntry(void* ALibrary, const char* AName);
void FreeDynamicLibrary(void* ALibrary);
// The folder of the running program, without a delimiter at the end; empty when unknown.
std::string ProgramFolder();
