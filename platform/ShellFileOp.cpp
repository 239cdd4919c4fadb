#include "platform/ShellFileOp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/FileUtils.h"
#include "platform/LastError.h"

namespace fs = std::filesystem;

namespace {

int ErrorOf(const std::error_code& error) {
    if (!error) return 0;
    return error.category() == std::generic_category() || error.category() == std::system_category()
               ? ErrorOfErrno(error.value())
               : ERROR_ACCESS_DENIED;
}

std::vector<std::string> SourceList(const char* from) {
    std::vector<std::string> names;
    while (*from != '\0') {
        names.emplace_back(from);
        from += names.back().size() + 1;
    }
    return names;
}

// Removes the entry `name` of the folder open as parentFd, a folder with everything in it. Every
// step works on descriptors of folders opened without following links, so a link met anywhere is
// removed as a link, even one that replaced a folder after it was examined.
int RemoveEntry(int parentFd, const char* name) {
    struct stat info {};
    if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrorOfErrno(errno);
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 ? 0 : ErrorOfErrno(errno);

    const int dirFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        // Swapped for a link or a file since it was examined: remove that instead.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parentFd, name, 0) == 0 ? 0 : ErrorOfErrno(errno);
        return ErrorOfErrno(errno);
    }
    // The names first, then the removals: removing while reading a folder may skip entries.
    std::vector<std::string> names;
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        const int error = errno;
        if (listFd >= 0) ::close(listFd);
        ::close(dirFd);
        return ErrorOfErrno(error);
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    int result = 0;
    for (const std::string& child : names) {
        result = RemoveEntry(dirFd, child.c_str());
        if (result != 0) break;
    }
    ::close(dirFd);
    if (result != 0) return result;
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : ErrorOfErrno(errno);
}

int DeleteOne(const std::string& source) {
    const std::string path = WithoutTrailingPathDelimiter(source);
    const fs::path p(path);
    const std::string name = p.filename().string();
    // The root, or a name that is not a name of its own, is not something to delete.
    if (name.empty() || name == "." || name == "..") return ERROR_ACCESS_DENIED;
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorOfErrno(errno);
    const int result = RemoveEntry(parentFd, name.c_str());
    ::close(parentFd);
    return result;
}

// Copies one file over `target` through a file beside it, so that the target is replaced in one
// step, never written through a link, never seen half-written.
int CopyFileReplacing(const fs::path& source, const fs::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return ErrorOfErrno(errno);
    ::close(fd);
    std::error_code error;
    fs::copy_file(source, pattern, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(pattern, fs::status(source).permissions(), error);
    if (!error) fs::rename(pattern, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(pattern, ignored);
    }
    return ErrorOf(error);
}

bool IsInside(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    const fs::path a = fs::weakly_canonical(inner, error);
    const fs::path b = fs::weakly_canonical(outer, error);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // the empty last element of a path ending in a delimiter
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

int CopyOne(const std::string& sourceName, const std::string& destination, bool intoFolder) {
    const fs::path source(WithoutTrailingPathDelimiter(sourceName));
    std::error_code error;
    const fs::file_status status = fs::status(source, error);
    if (error || !fs::exists(status)) return ERROR_FILE_NOT_FOUND;

    const fs::path target =
        intoFolder ? fs::path(destination) / source.filename() : fs::path(destination);
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error) return ErrorOf(error);
    }
    if (fs::exists(target, error) && fs::equivalent(source, target, error)) return DE_SAMEFILE;

    if (fs::is_directory(status)) {
        if (IsInside(target, source)) return DE_DESTSUBTREE;
        fs::copy(source, target,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing,
                 error);
        return ErrorOf(error);
    }
    return CopyFileReplacing(source, target);
}

}  // namespace

int SHFileOperation(SHFILEOPSTRUCT* lpFileOp) {
    if (lpFileOp == nullptr || lpFileOp->pFrom == nullptr) return ERROR_INVALID_PARAMETER;
    lpFileOp->fAnyOperationsAborted = FALSE;
    const std::vector<std::string> sources = SourceList(lpFileOp->pFrom);
    if (sources.empty()) return ERROR_INVALID_PARAMETER;

    switch (lpFileOp->wFunc) {
        case FO_DELETE:
            for (const std::string& source : sources)
                if (const int result = DeleteOne(source)) return result;
            return 0;
        case FO_COPY: {
            if (lpFileOp->pTo == nullptr || *lpFileOp->pTo == '\0') return ERROR_INVALID_PARAMETER;
            const std::string destination = lpFileOp->pTo;
            std::error_code error;
            const bool intoFolder = sources.size() > 1 || fs::is_directory(destination, error);
            for (const std::string& source : sources)
                if (const int result = CopyOne(source, destination, intoFolder)) return result;
            return 0;
        }
        default:
            return ERROR_INVALID_PARAMETER;
    }
}
