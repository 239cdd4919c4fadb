/*
 * Path helpers and POSIX file checks: delimiter handling works on the text alone, while the
 * existence, facts and folder checks ask stat or lstat. ForceDirectories builds on ExtractFileDir
 * and DirectoryExists, creating parents first by recursion. CheckPrivateDirectory looks with lstat
 * first, so a link is judged as itself before it is followed. ReadFileStart reads a bounded start
 * of a file.
 */
#include "platform/FileUtils.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/Exception.h"

// Scans from the end, so the first match is the last delimiter: for "a/b/c" the result is 3.
std::size_t LastPathDelimiter(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i)
        if (IsPathDelimiter(path[i - 1])) return i - 1;
    return std::string::npos;
}

std::string WithTrailingPathDelimiter(const std::string& path) {
    if (path.empty() || IsPathDelimiter(path.back())) return path;
    return path + PathDelim;
}

std::string WithoutTrailingPathDelimiter(std::string path) {
    while (path.size() > 1 && IsPathDelimiter(path.back())) path.pop_back();
    return path;
}

std::string ExtractFileDir(const std::string& fileName) {
    const auto pos = LastPathDelimiter(fileName);
    if (pos == std::string::npos) return {};
    // Keep the delimiter when it is the root or follows another one, so that "/x" gives "/"
    // (and "C:\\x" gives "C:\\" on Windows).
    if (pos == 0 || IsPathDelimiter(fileName[pos - 1])) return fileName.substr(0, pos + 1);
#ifdef _WIN32
    if (pos == 2 && fileName[1] == ':') return fileName.substr(0, pos + 1);
#endif
    // For "/usr/bin/x" the delimiter is at 8, giving "/usr/bin".
    return fileName.substr(0, pos);
}

#ifndef _WIN32
bool FileExists(const std::string& fileName) {
    struct stat st {};
    return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<TFileFacts> PlainFileFacts(const std::string& fileName) {
    struct stat st {};
    // stat follows links, so a link to a regular file gives that file's facts.
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    return TFileFacts{static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool IsOtherThanPlainFile(const std::string& fileName) {
    struct stat st {};
    // lstat does not follow a link, so a link to a plain file counts as other; a failed lstat, as
    // for nothing there, gives false.
    return ::lstat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string ExpandFileName(const std::string& fileName) {
    return std::filesystem::absolute(fileName).lexically_normal().string();
}

bool ForceDirectories(const std::string& dir, mode_t mode) {
    if (dir.empty()) throw Exception("Unable to create directory");
    const std::string path = WithoutTrailingPathDelimiter(dir);
    // The root ends the recursion; an existing folder needs no work.
    if (path == "/" || DirectoryExists(path)) return true;
    // For "/a/b" the parent "/a" is made first, and before it "/" is reached.
    const std::string parent = ExtractFileDir(path);
    if (!parent.empty() && !ForceDirectories(parent, mode)) return false;
    if (::mkdir(path.c_str(), mode) == 0) return true;
    // Someone else may have created it meanwhile; that is as good as creating it.
    return errno == EEXIST && DirectoryExists(path);
}

void CheckPrivateDirectory(const std::string& dir) {
    const std::string path = WithoutTrailingPathDelimiter(dir);
    struct stat st {};
    // A failed lstat, as for a missing folder, leaves nothing to judge.
    if (::lstat(path.c_str(), &st) != 0) return;
    const uid_t me = ::geteuid();
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != me) throw Exception("The folder " + dir + " is a link of another user");
        // The link is this user's; its target is then judged by the checks below.
        if (::stat(path.c_str(), &st) != 0) return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    if (st.st_uid != me) throw Exception("The folder " + dir + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Exception("The folder " + dir + " may be changed by other users");
}

std::string GetTempFolder() {
    for (const char* name : {"TEMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText) {
    const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte beyond the limit is read when the file has it, so a result longer than AMaxSize
    // shows the file is too large.
    AText.assign(AMaxSize + 1, '\0');
    size_t size = 0;
    while (size < AText.size()) {
        const ssize_t count = ::read(fd, AText.data() + size, AText.size() - size);
        // An interrupted read is retried.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // errno is saved because close may change it, so the caller sees the read's error.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (count == 0) break;
        size += static_cast<size_t>(count);
    }
    ::close(fd);
    AText.resize(size);
    return true;
}
#endif
