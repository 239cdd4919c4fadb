// The registry: a small typed key-value store in text files. Each hive is a folder; a key is a
// folder below it (key names are matched without regard to ASCII case, so folders are named in
// lower case) and keeps its values in the file ".values" inside, one "type:name=value" line each.
// The user hive lives under $XDG_CONFIG_HOME, the machine hive under /etc/xdg. The machine hive
// also has the values that every Windows machine has, built in: "ProgramFilesDir" under
// SOFTWARE\Microsoft\Windows\CurrentVersion is /opt for root, else $HOME/.local/opt. A value
// stored in the hive's files takes precedence over a built-in one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exception.h"

#ifdef _WIN32
// On Windows this is the system's registry itself, HKEY and its roots included.
#include "platform/WinTypes.h"
#else
enum HKEY : std::uint32_t {
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
};
#endif

// A value of the wrong type, a key file that cannot be read or parsed, or a failed write.
class ERegistryException : public Exception {
  public:
    using Exception::Exception;
};

enum class TRegDataType { rdUnknown, rdString, rdBinary };

#ifndef _WIN32
// Moves a hive to another folder, so that tests need not touch the user's or the machine's real
// settings. An empty folder restores the default location.
void SetRegistryHiveFolder(HKEY root, const std::string& folder);
std::string RegistryHiveFolder(HKEY root);
#endif

class TRegistry {
  public:
    TRegistry() = default;

    HKEY RootKey() const { return FRootKey; }
    // Changing the root closes the open key.
    void SetRootKey(HKEY root);

    // Opens a key: a path beginning with a backslash is taken from the root, any other from the
    // open key. With canCreate a missing key is created. False when the key is missing (without
    // canCreate), cannot be created, or has an invalid name: here a key name may not contain '/'
    // nor begin with '.'.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey();
    // The open key's path from the root, components joined by backslashes; empty at the root,
    // which is also where values are read and written while no key is open.
    const std::string& CurrentPath() const { return FCurrentPath; }

    bool ValueExists(const std::string& name) const;
    TRegDataType GetDataType(const std::string& name) const;
    // The size of the value's data in bytes, -1 when there is no such value.
    int64_t GetDataSize(const std::string& name) const;

    // A missing value reads as empty; a value of another type raises ERegistryException.
    std::string ReadString(const std::string& name) const;
    std::vector<std::uint8_t> ReadBinaryData(const std::string& name) const;

    void WriteString(const std::string& name, const std::string& value);
    void WriteBinaryData(const std::string& name, const std::vector<std::uint8_t>& data);

    struct Value {
        std::string Name;
        TRegDataType Type = TRegDataType::rdUnknown;
        std::string Data;  // the text, or the raw bytes of binary data
    };

  private:
#ifndef _WIN32
    std::vector<Value> LoadFileValues() const;
    std::vector<Value> LoadValues() const;
    std::string KeyFolder() const;
#endif
    void StoreValue(Value value);

    HKEY FRootKey = HKEY_CURRENT_USER;
    std::string FCurrentPath;
};
