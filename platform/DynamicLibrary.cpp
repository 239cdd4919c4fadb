/*
 * Wraps the POSIX loader's dlopen, dlsym and dlclose around opaque handles, and finds the
 * program's folder by reading the /proc/self/exe link.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

void* LoadDynamicLibrary(const std::string& AFileName) {
    // RTLD_NOW resolves every symbol at once, so a library with an unresolved one fails here
    // rather than at a later call.
    void* library = dlopen(AFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) dlerror();
    return library;
}

// The system's library folders are the loader's default search when the name has no '/'.
void* LoadSystemLibrary(const std::string& AName) {
    return LoadDynamicLibrary(AName);
}

void* DynamicLibraryEntry(void* ALibrary, const char* AName) {
    void* entry = dlsym(ALibrary, AName);
    if (entry == nullptr) dlerror();
    return entry;
}

void FreeDynamicLibrary(void* ALibrary) {
    dlclose(ALibrary);
}

std::string ProgramFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}
