#include "tests/windows/WindowsTestSupport.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "platform/FileUtils.h"
#include "platform/SysFile.h"
#include "platform/windows/WideText.h"

namespace windowstest {

std::uint16_t RequirePort(const char* AName) {
    const std::uint16_t port = PortOf(AName);
    if (port == 0) throw std::runtime_error(MissingMessage(AName));
    return port;
}

std::string RequireFolder(const char* AName) {
    const std::string folder = LocalFolder(AName);
    if (folder.empty()) throw std::runtime_error(MissingMessage(AName));
    return folder;
}

std::string HttpUrl(std::uint16_t APort, const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(APort) + APath;
}

std::string BuildFile(const std::string& AUnixPath) {
    return AsLocalPath(AUnixPath);
}

void WriteFileBytes(const std::string& AFileName, const std::string& ABytes) {
    TSysFile file(AFileName, TSysFile::TAccess::Write, TSysFile::TDisposition::CreateAlways);
    if (!file.IsOpen() || !file.WriteAll(ABytes.data(), ABytes.size()) || !file.Close())
        throw std::runtime_error("cannot write " + AFileName + ": " + file.ErrorText());
}

std::string ReadFileBytes(const std::string& AFileName) {
    TSysFile file(AFileName, TSysFile::TAccess::Read, TSysFile::TDisposition::OpenExisting);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const int64_t got = file.IsOpen() ? file.Read(buffer, sizeof buffer) : -1;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    FPath = GetTempFolder() + "\\tarvel-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter.fetch_add(1));
    if (!ForceDirectories(FPath)) throw std::runtime_error("cannot create " + FPath);
}

TempFolder::~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(Utf8ToWide(FPath)), error);
}

}  // namespace windowstest
