/*
 * Loads, looks up and frees dynamic libraries through the system's UTF-16 calls, and finds the
 * running program's folder.
 */
#include "platform/DynamicLibrary.h"

#include "platform/FileUtils.h"
#include "platform/WinTypes.h"
#include "platform/windows/WideText.h"

void* LoadDynamicLibrary(const std::string& AFileName) {
    return LoadLibraryW(Utf8ToWide(AFileName).c_str());
}

void* LoadSystemLibrary(const std::string& AName) {
    // Searches only the system folder, not the program's own.
    return LoadLibraryExW(Utf8ToWide(AName).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* DynamicLibraryEntry(void* ALibrary, const char* AName) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(ALibrary), AName));
}

void FreeDynamicLibrary(void* ALibrary) {
    FreeLibrary(static_cast<HMODULE>(ALibrary));
}

std::string ProgramFolder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means a cut name; the buffer doubles (260 to 520) and
        // the call repeats.
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(name.size() * 2);
    }
    return ExtractFileDir(WideToUtf8(name));
}
