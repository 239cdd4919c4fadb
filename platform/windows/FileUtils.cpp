// The file and folder helpers on the system's own calls, with UTF-16 names.
#include "platform/FileUtils.h"

#include <cerrno>

#include "platform/Exception.h"
#include "platform/SysFile.h"
#include "platform/WinTypes.h"
#include "platform/windows/WideText.h"

namespace {

// The attributes of a path, INVALID_FILE_ATTRIBUTES when there is nothing there.
DWORD AttributesOf(const std::string& path) {
    return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Utf8ToWide(path).c_str());
}

// Two or three bytes with a colon second, as "C:" or "C:\", count as a drive root.
bool IsDriveRoot(const std::string& path) {
    return path.size() <= 3 && path.size() >= 2 && path[1] == ':';
}

}  // namespace

bool FileExists(const std::string& fileName) {
    const DWORD attributes = AttributesOf(fileName);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& dir) {
    const DWORD attributes = AttributesOf(dir);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Empty names, missing paths, folders and devices give no facts; a file gives its 64-bit size and
// last write time.
std::optional<TFileFacts> PlainFileFacts(const std::string& fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (fileName.empty() ||
        !GetFileAttributesExW(Utf8ToWide(fileName).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return std::nullopt;
    // File times count 100 ns from 1601-01-01; the facts count ns from 1970-01-01.
    constexpr int64_t UnitsFrom1601To1970 = 116444736000000000LL;
    // E.g. units equal to UnitsFrom1601To1970 give 0 ns, and one unit more gives 100 ns.
    const int64_t units = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                          data.ftLastWriteTime.dwLowDateTime;
    return TFileFacts{(static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                      (units - UnitsFrom1601To1970) * 100};
}

// False for a missing path; true for folders, devices and reparse points such as links, even one
// leading to a file.
bool IsOtherThanPlainFile(const std::string& fileName) {
    const DWORD attributes = AttributesOf(fileName);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0;
}

// Folders take the access rules of their parent on Windows; there is no mode to give.
bool ForceDirectories(const std::string& dir, mode_t) {
    if (dir.empty()) throw Exception("Unable to create directory");
    const std::string path = WithoutTrailingPathDelimiter(dir);
    if (IsDriveRoot(path) || DirectoryExists(path)) return true;
    const std::string parent = ExtractFileDir(path);
    // Parents are made first, recursively; a parent equal to the path stops at a top that cannot
    // be shortened.
    if (!parent.empty() && parent != path && !ForceDirectories(parent)) return false;
    if (CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr)) return true;
    // Someone else may have created it meanwhile; that is as good as creating it.
    return GetLastError() == ERROR_ALREADY_EXISTS && DirectoryExists(path);
}

void CheckPrivateDirectory(const std::string& dir) {
    const DWORD attributes = AttributesOf(WithoutTrailingPathDelimiter(dir));
    // A missing path or a plain file passes; only a folder that is a reparse point raises.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw Exception("The folder " + dir + " is a link");
}

std::string ExpandFileName(const std::string& fileName) {
    const std::wstring name = Utf8ToWide(fileName);
    // Asked with no buffer, the call gives the size with the terminating null; a fitting second
    // result is the length without it, so always below length.
    const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (length == 0) return fileName;
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(name.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) return fileName;
    full.resize(written);
    return WideToUtf8(full);
}

std::string GetTempFolder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    // A path that fits comes without its null, one that does not gives the size needed, so above
    // MAX_PATH + 1 means cut; the fixed folder is returned then.
    if (length == 0 || length > MAX_PATH + 1) return "C:\\Windows\\Temp";
    return WithoutTrailingPathDelimiter(WideToUtf8(std::wstring_view(buffer, length)));
}

bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText) {
    TSysFile file(AFileName, TSysFile::TAccess::Read, TSysFile::TDisposition::OpenExisting);
    if (!file.IsOpen()) {
        errno = file.NotFound() ? ENOENT : EACCES;
        return false;
    }
    // One byte beyond AMaxSize is read if present, so a longer result tells the caller the file
    // goes on: AMaxSize 100 and a 250-byte file give 101 bytes.
    AText.assign(AMaxSize + 1, '\0');
    size_t size = 0;
    while (size < AText.size()) {
        // Read may return less than asked; 0 means end of file, a negative count an error reported
        // as EIO.
        const int64_t count = file.Read(AText.data() + size, AText.size() - size);
        if (count < 0) {
            errno = EIO;
            return false;
        }
        if (count == 0) break;
        size += static_cast<size_t>(count);
    }
    AText.resize(size);
    return true;
}
