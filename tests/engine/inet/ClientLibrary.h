// Helpers for tests that choose which internet client library the binding loads.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "engine/inet/clWinInet.h"

// Makes the binding load `path` (a test stand-in, or a file that does not exist) for the life of
// the object; before and after, nothing is loaded, so the next user starts afresh.
class ScopedClientLibrary {
  public:
    explicit ScopedClientLibrary(const std::string& path) {
        clWinInet::UnloadWinInet();
        setenv(clWinInet::WinInetLibraryVariable, path.c_str(), 1);
    }
    ~ScopedClientLibrary() {
        clWinInet::UnloadWinInet();
        unsetenv(clWinInet::WinInetLibraryVariable);
    }
    ScopedClientLibrary(const ScopedClientLibrary&) = delete;
    ScopedClientLibrary& operator=(const ScopedClientLibrary&) = delete;
};

// Whether the library file is mapped into the process now (without loading it).
inline bool IsLibraryLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// The stand-in's extra entry that sets the reply InternetGetLastResponseInfoA answers on the
// calling thread. The library must already be loaded by the binding.
inline void SetStandInLastResponse(const std::string& path, const char* text) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        throw std::runtime_error("the stand-in library is not loaded");
    }
    auto set = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "StandIn_SetLastResponse"));
    set(text);
    dlclose(handle);
}
