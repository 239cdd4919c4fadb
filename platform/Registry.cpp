/*
 * Maps each key to a folder below its hive folder, and each value to a line of that folder's
 * .values file. OpenKey only moves FCurrentPath, after checking that the folder exists or can be
 * made. Every read reloads the whole file through LoadFileValues and merges in the built-in values
 * in LoadValues. Every write reloads the file, changes one value and rewrites the file in full.
 * Hive folders come from an override map guarded by HiveLock, or else from the environment
 * defaults, and names are compared in ASCII lower case throughout.
 */
#include "platform/Registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/FileUtils.h"

namespace {

// Starts with '.', which SplitKey refuses in a key name, so this file can never clash with a
// subkey's folder.
const char* const ValuesFileName = ".values";

// Serializes every access to HiveFolders, which holds only the roots whose folder was overridden.
std::mutex HiveLock;
std::map<HKEY, std::string> HiveFolders;

// Only A to Z are folded; bytes outside ASCII compare as they are.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool SameName(const std::string& a, const std::string& b) {
    return LowerAscii(a) == LowerAscii(b);
}

// Prefers $HOME, then the password entry of the effective user, and falls back to '/' when neither
// gives a folder.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

std::string DefaultHiveFolder(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return "/etc/xdg/tarvel/registry";
    // With XDG_CONFIG_HOME unset and HOME at /home/u, the base is /home/u/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config != nullptr && *config != '\0'
                                 ? std::string(config)
                                 : WithTrailingPathDelimiter(HomeFolder()) + ".config";
    return WithTrailingPathDelimiter(base) + "tarvel/registry";
}

// Splits a key path at its backslashes, dropping empty components; false for an invalid name.
bool SplitKey(const std::string& path, std::vector<std::string>& components) {
    std::string part;
    std::istringstream in(path);
    // Components are appended to what the vector already holds, so OpenKey can add a relative path
    // to the open key's components. Doubled or trailing backslashes yield no empty component.
    while (std::getline(in, part, '\\')) {
        if (part.empty()) continue;
        // A leading '.' rules out '.', '..' and the values file's name, and a path delimiter would
        // turn one component into several folders.
        if (part.front() == '.' || part.find(PathDelim) != std::string::npos) return false;
        components.push_back(part);
    }
    return true;
}

std::string JoinKey(const std::vector<std::string>& components) {
    std::string path;
    // {"a","b"} gives a\b, with no leading backslash.
    for (const auto& c : components) path += (path.empty() ? "" : "\\") + c;
    return path;
}

const std::vector<std::string>& BuiltInKey() {
    // Kept in lower case because callers compare it with lower-cased components.
    static const std::vector<std::string> key = {"software", "microsoft", "windows",
                                                 "currentversion"};
    return key;
}

// Whether the key is the built-in one or one of its parents.
bool IsBuiltInKey(HKEY root, const std::string& path) {
    if (root != HKEY_LOCAL_MACHINE) return false;
    std::vector<std::string> components;
    SplitKey(LowerAscii(path), components);
    const auto& key = BuiltInKey();
    // Only the built-in key or a prefix of it matches, so its parents open as existing without any
    // folder; a deeper path such as ...\currentversion\run does not.
    if (components.size() > key.size()) return false;
    for (size_t i = 0; i < components.size(); ++i)
        if (components[i] != key[i]) return false;
    return true;
}

std::vector<TRegistry::Value> BuiltInValues(HKEY root, const std::string& path) {
    std::vector<std::string> components;
    SplitKey(LowerAscii(path), components);
    // Built-in values belong to the exact key only, not to its parents.
    if (root != HKEY_LOCAL_MACHINE || components != BuiltInKey()) return {};
    // Programs of the whole machine go to /opt; a user without root rights installs for himself.
    const std::string programFiles =
        ::geteuid() == 0 ? "/opt" : WithTrailingPathDelimiter(HomeFolder()) + ".local/opt";
    return {{"ProgramFilesDir", TRegDataType::rdString, programFiles}};
}

// Escapes the backslash itself, '=' so that a name ends at the first unescaped '=', and CR and LF
// so that each value stays on one line; for example, a=b becomes a\=b.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '=':
                out += "\\=";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reads an escaped text up to the first unescaped stopper (or the end); false when malformed.
bool Unescape(const std::string& line, size_t& pos, char stopper, std::string& out) {
    // Leaves pos on the stopper without consuming it, and ParseLine steps over the '=' itself.
    // With '\0' as the stopper it reads until the line ends or a null character.
    while (pos < line.size() && line[pos] != stopper) {
        char c = line[pos++];
        if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the line is malformed.
            if (pos >= line.size()) return false;
            c = line[pos++];
            // Only \\, \=, \n and \r are known escapes; any other makes the line malformed.
            if (c == 'n')
                c = '\n';
            else if (c == 'r')
                c = '\r';
            else if (c != '\\' && c != '=')
                return false;
        }
        out += c;
    }
    return true;
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // Two lower-case digits per byte, high nibble first: the byte 0xA5 gives "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& bytes) {
    // An odd length cannot form whole bytes. Digits of either case are read and the bytes are
    // appended to what bytes already holds, so "a5" gives 10 * 16 + 5 = 165.
    if (hex.size() % 2 != 0) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

bool ParseLine(const std::string& line, TRegistry::Value& value) {
    // The type is everything before the first colon, and the name runs to the first unescaped '='.
    // For example, sz:Path=/usr/bin gives the name Path and the data /usr/bin.
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string type = line.substr(0, colon);
    size_t pos = colon + 1;
    // pos at the end means no '=' followed the name, so the line has no value part.
    if (!Unescape(line, pos, '=', value.Name) || pos >= line.size()) return false;
    ++pos;
    if (type == "sz") {
        value.Type = TRegDataType::rdString;
        return Unescape(line, pos, '\0', value.Data);
    }
    if (type == "binary") {
        value.Type = TRegDataType::rdBinary;
        return FromHex(line.substr(pos), value.Data);
    }
    // An unknown type counts as malformed, so LoadFileValues reports the whole key as damaged.
    return false;
}

}  // namespace

void SetRegistryHiveFolder(HKEY root, const std::string& folder) {
    std::lock_guard<std::mutex> lock(HiveLock);
    // Erasing the override lets RegistryHiveFolder fall back to the default again.
    if (folder.empty())
        HiveFolders.erase(root);
    else
        HiveFolders[root] = folder;
}

std::string RegistryHiveFolder(HKEY root) {
    std::lock_guard<std::mutex> lock(HiveLock);
    const auto it = HiveFolders.find(root);
    // The default is computed anew on each call, so it follows the current environment variables.
    return it != HiveFolders.end() ? it->second : DefaultHiveFolder(root);
}

void TRegistry::SetRootKey(HKEY root) {
    FRootKey = root;
    // The open path belongs to the old root, so it is dropped rather than carried over.
    CloseKey();
}

void TRegistry::CloseKey() {
    FCurrentPath.clear();
}

std::string TRegistry::KeyFolder() const {
    std::vector<std::string> components;
    // Lower-cased so that keys differing only in ASCII case map to one folder. FCurrentPath is
    // only ever set from components that SplitKey accepted, or cleared.
    SplitKey(LowerAscii(FCurrentPath), components);
    std::string folder = RegistryHiveFolder(FRootKey);
    for (const auto& c : components) folder = WithTrailingPathDelimiter(folder) + c;
    return folder;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    std::vector<std::string> components;
    // An empty key, or one without a leading backslash, starts from the open key's components.
    // With Software open, OpenKey("App") targets Software\App.
    if (key.empty() || key.front() != '\\') SplitKey(FCurrentPath, components);
    if (!SplitKey(key, components)) return false;
    // FCurrentPath must be set before KeyFolder and IsBuiltInKey, which read it, and it is
    // restored on failure so that the previous key stays open.
    const std::string previous = FCurrentPath;
    FCurrentPath = JoinKey(components);
    const std::string folder = KeyFolder();
    bool exists = DirectoryExists(folder) || IsBuiltInKey(FRootKey, FCurrentPath);
    if (!exists && canCreate) {
        try {
            // An Exception thrown while creating the folders is treated like a false result.
            exists = ForceDirectories(folder);
        } catch (const Exception&) {
            exists = false;
        }
    }
    if (!exists) FCurrentPath = previous;
    return exists;
}

std::vector<TRegistry::Value> TRegistry::LoadFileValues() const {
    std::vector<Value> values;
    const std::string fileName = WithTrailingPathDelimiter(KeyFolder()) + ValuesFileName;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        // A missing file means a key without values, while a file that exists but cannot be opened
        // is an error rather than an empty key.
        if (!FileExists(fileName)) return values;
        throw ERegistryException("Unable to read the registry key '" + FCurrentPath + "'");
    }
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped, so a hand-edited file may carry
        // comments.
        if (line.empty() || line.front() == '#') continue;
        Value value;
        if (!ParseLine(line, value))
            throw ERegistryException("The registry key '" + FCurrentPath + "' is damaged");
        values.push_back(std::move(value));
    }
    // getline stops on end-of-file as well as on a read error; bad() tells the two apart.
    if (in.bad())
        throw ERegistryException("Unable to read the registry key '" + FCurrentPath + "'");
    return values;
}

std::vector<TRegistry::Value> TRegistry::LoadValues() const {
    std::vector<Value> values = LoadFileValues();
    for (auto& builtIn : BuiltInValues(FRootKey, FCurrentPath)) {
        bool stored = false;
        // A stored value hides a built-in one whose name matches in any ASCII case.
        for (const auto& v : values) stored = stored || SameName(v.Name, builtIn.Name);
        if (!stored) values.push_back(std::move(builtIn));
    }
    return values;
}

namespace {

// Returns the first match, as a pointer into values, so callers keep the vector in a local while
// they use the result.
const TRegistry::Value* Find(const std::vector<TRegistry::Value>& values, const std::string& name) {
    for (const auto& v : values)
        if (SameName(v.Name, name)) return &v;
    return nullptr;
}

}  // namespace

bool TRegistry::ValueExists(const std::string& name) const {
    return Find(LoadValues(), name) != nullptr;
}

TRegDataType TRegistry::GetDataType(const std::string& name) const {
    const auto values = LoadValues();
    const Value* v = Find(values, name);
    return v != nullptr ? v->Type : TRegDataType::rdUnknown;
}

int64_t TRegistry::GetDataSize(const std::string& name) const {
    const auto values = LoadValues();
    const Value* v = Find(values, name);
    // The length of the text or the byte count of the binary data, with no terminating null
    // counted.
    return v != nullptr ? static_cast<int64_t>(v->Data.size()) : -1;
}

std::string TRegistry::ReadString(const std::string& name) const {
    const auto values = LoadValues();
    const Value* v = Find(values, name);
    // A missing value reads as empty without raising; only a value of another type raises.
    if (v == nullptr) return {};
    if (v->Type != TRegDataType::rdString)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return v->Data;
}

std::vector<std::uint8_t> TRegistry::ReadBinaryData(const std::string& name) const {
    const auto values = LoadValues();
    const Value* v = Find(values, name);
    if (v == nullptr) return {};
    if (v->Type != TRegDataType::rdBinary)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return {v->Data.begin(), v->Data.end()};
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    StoreValue({name, TRegDataType::rdString, value});
}

void TRegistry::WriteBinaryData(const std::string& name, const std::vector<std::uint8_t>& data) {
    StoreValue({name, TRegDataType::rdBinary, std::string(data.begin(), data.end())});
}

void TRegistry::StoreValue(Value value) {
    // Built before value is moved into the list below.
    const std::string failed = "Failed to set data for '" + value.Name + "'";
    // Only the file's values are loaded, not the built-ins, so a write never copies built-in
    // values into the file.
    std::vector<Value> values = LoadFileValues();
    bool replaced = false;
    // Every stored value whose name matches in any ASCII case is replaced, and each takes the new
    // name's spelling.
    for (auto& v : values) {
        if (SameName(v.Name, value.Name)) {
            v = value;
            replaced = true;
        }
    }
    if (!replaced) values.push_back(std::move(value));

    const std::string folder = KeyFolder();
    // The folder is made here as well, since a write at the root or after the folder was removed
    // needs it.
    if (!ForceDirectories(folder)) throw ERegistryException(failed);
    const std::string fileName = WithTrailingPathDelimiter(folder) + ValuesFileName;
    // Written beside and renamed over the old file, so that a failed write loses nothing.
    const std::string tempName = fileName + ".new" + std::to_string(::getpid());
    {
        std::ofstream out(tempName, std::ios::binary | std::ios::trunc);
        // One line per value, with strings escaped and binary data in hex, matching what ParseLine
        // reads back.
        for (const auto& v : values) {
            if (v.Type == TRegDataType::rdString)
                out << "sz:" << Escape(v.Name) << '=' << Escape(v.Data) << '\n';
            else
                out << "binary:" << Escape(v.Name) << '=' << ToHex(v.Data) << '\n';
        }
        // flush brings buffered write errors out here, while the temp file can still be removed
        // and the old file is untouched.
        out.flush();
        if (!out) {
            ::unlink(tempName.c_str());
            throw ERegistryException(failed);
        }
    }
    // The temp file sits in the same folder, so rename replaces the old file in one step and
    // readers see either the old file or the new one in full.
    if (::rename(tempName.c_str(), fileName.c_str()) != 0) {
        ::unlink(tempName.c_str());
        throw ERegistryException(failed);
    }
}
