// The registry class on the system's registry: each call opens the current key for as long as it
// needs it, so the object holds no handle and can be copied like the text-file one.
#include "platform/Registry.h"

#include <cstring>
#include <sstream>

#include "platform/windows/WideText.h"

namespace {

// The key path without empty components: "\\a\\\\b\\" -> "a\\b".
std::string NormalKey(const std::string& path) {
    std::string result, part;
    std::istringstream in(path);
    // The continue drops the empty parts left by leading, trailing or doubled separators. A path
    // made only of separators, or an empty one, gives an empty result.
    while (std::getline(in, part, '\\')) {
        if (part.empty()) continue;
        if (!result.empty()) result += '\\';
        result += part;
    }
    return result;
}

// An open key, closed with the object.
class TOpenKey {
  public:
    // With create, RegCreateKeyExW opens the key or makes it. Without create, a missing key fails.
    // Callers see any failure as Key() returning nullptr.
    TOpenKey(HKEY root, const std::string& path, REGSAM access, bool create) {
        const std::wstring name = Utf8ToWide(path);
        FResult = create ? RegCreateKeyExW(root, name.c_str(), 0, nullptr, 0, access, nullptr,
                                           &FKey, nullptr)
                         : RegOpenKeyExW(root, name.c_str(), 0, access, &FKey);
        // The destructor closes only a non-null key, so a failed call must leave nothing for it to
        // close.
        if (FResult != ERROR_SUCCESS) FKey = nullptr;
    }
    ~TOpenKey() {
        if (FKey != nullptr) RegCloseKey(FKey);
    }
    TOpenKey(const TOpenKey&) = delete;
    TOpenKey& operator=(const TOpenKey&) = delete;

    HKEY Key() const { return FKey; }

  private:
    HKEY FKey = nullptr;
    LONG FResult = ERROR_SUCCESS;
};

// Exists stays false when the key cannot be opened or the value's size cannot be queried.
struct TRawValue {
    bool Exists = false;
    DWORD Type = REG_NONE;
    std::vector<std::uint8_t> Data;
};

// Each call opens the key read-only for its own duration. A missing key or value gives Exists
// false. It throws only when a read fails after its size query succeeded, or after four size
// changes in a row.
TRawValue QueryValue(HKEY root, const std::string& path, const std::string& name) {
    TRawValue value;
    TOpenKey key(root, path, KEY_READ, false);
    if (key.Key() == nullptr) return value;
    const std::wstring wideName = Utf8ToWide(name);
    // A value may change between asking for its size and reading it: ask again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExW(key.Key(), wideName.c_str(), nullptr, &value.Type, nullptr, &size) !=
            ERROR_SUCCESS)
            return value;
        value.Data.resize(size);
        const LONG result = RegQueryValueExW(key.Key(), wideName.c_str(), nullptr, &value.Type,
                                             value.Data.data(), &size);
        // ERROR_MORE_DATA means the value grew after its size was given, so the loop asks for the
        // size again.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS)
            throw ERegistryException("Unable to read the registry key '" + path + "'");
        // The second call reports the bytes it actually wrote, which are fewer if the value shrank
        // in the meantime.
        value.Data.resize(size);
        value.Exists = true;
        return value;
    }
    throw ERegistryException("Unable to read the registry key '" + path + "'");
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// The bytes are taken as UTF-16 units, and the division drops an odd last byte: 7 bytes give 3
// units.
std::string TextOf(const std::vector<std::uint8_t>& data) {
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    // Stored texts end in a terminator, but not always in exactly one.
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return WideToUtf8(text);
}

}  // namespace

// Clearing the path makes later calls address the new root itself until OpenKey is called.
void TRegistry::SetRootKey(HKEY root) {
    FRootKey = root;
    CloseKey();
}

void TRegistry::CloseKey() {
    FCurrentPath.clear();
}

// A leading backslash makes the key absolute; otherwise it is joined to the current path. With
// current path "a", "b\\c" gives "a\\b\\c" and "\\x" gives "x". The current path changes only when
// the key opens.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    const std::string path =
        NormalKey(!key.empty() && key.front() == '\\' ? key : FCurrentPath + "\\" + key);
    TOpenKey opened(FRootKey, path, canCreate ? KEY_READ | KEY_WRITE : KEY_READ, canCreate);
    if (opened.Key() == nullptr) return false;
    FCurrentPath = path;
    return true;
}

bool TRegistry::ValueExists(const std::string& name) const {
    return QueryValue(FRootKey, FCurrentPath, name).Exists;
}

TRegDataType TRegistry::GetDataType(const std::string& name) const {
    const TRawValue value = QueryValue(FRootKey, FCurrentPath, name);
    if (!value.Exists) return TRegDataType::rdUnknown;
    // REG_SZ and REG_EXPAND_SZ count as text and REG_BINARY as binary. Every other type, like a
    // missing value, is rdUnknown.
    if (IsText(value.Type)) return TRegDataType::rdString;
    return value.Type == REG_BINARY ? TRegDataType::rdBinary : TRegDataType::rdUnknown;
}

int64_t TRegistry::GetDataSize(const std::string& name) const {
    const TRawValue value = QueryValue(FRootKey, FCurrentPath, name);
    // -1 marks a missing value. A text's size is in bytes and includes the terminators it was
    // stored with.
    return value.Exists ? static_cast<int64_t>(value.Data.size()) : -1;
}

std::string TRegistry::ReadString(const std::string& name) const {
    const TRawValue value = QueryValue(FRootKey, FCurrentPath, name);
    // A missing value reads as an empty string, the same as an empty stored text. A value of
    // another type throws.
    if (!value.Exists) return {};
    if (!IsText(value.Type)) throw ERegistryException("Invalid data type for '" + name + "'");
    return TextOf(value.Data);
}

std::vector<std::uint8_t> TRegistry::ReadBinaryData(const std::string& name) const {
    const TRawValue value = QueryValue(FRootKey, FCurrentPath, name);
    if (!value.Exists) return {};
    if (value.Type != REG_BINARY) throw ERegistryException("Invalid data type for '" + name + "'");
    return value.Data;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    StoreValue({name, TRegDataType::rdString, value});
}

void TRegistry::WriteBinaryData(const std::string& name, const std::vector<std::uint8_t>& data) {
    StoreValue({name, TRegDataType::rdBinary, std::string(data.begin(), data.end())});
}

void TRegistry::StoreValue(Value value) {
    // The key is opened with create, so writing under a current path that does not exist yet makes
    // that path.
    TOpenKey key(FRootKey, FCurrentPath, KEY_WRITE, true);
    const std::wstring name = Utf8ToWide(value.Name);
    // Starting from a failure code means a key that could not be opened also ends in the throw.
    LONG result = ERROR_INVALID_HANDLE;
    if (key.Key() != nullptr && value.Type == TRegDataType::rdString) {
        const std::wstring text = Utf8ToWide(value.Data);
        // The size counts the terminator that c_str supplies: "ab" is written as 3 units, which is
        // 6 bytes.
        result = RegSetValueExW(key.Key(), name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else if (key.Key() != nullptr) {
        result = RegSetValueExW(key.Key(), name.c_str(), 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(value.Data.data()),
                                static_cast<DWORD>(value.Data.size()));
    }
    if (result != ERROR_SUCCESS)
        throw ERegistryException("Failed to set data for '" + value.Name + "'");
}
