// What the Windows tests of the engine and the command line share: the servers from the
// environment (a test whose server was not handed over fails and says so), a temporary folder
// per test, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/WinTypes.h"
#include "tests/windows/TestServersEnv.h"

namespace windowstest {

using namespace testservers;

// The port of a server, failing the test (by exception) when it was not handed over.
std::uint16_t RequirePort(const char* AName);
// A folder of a server as this program sees it (drive Z: under Wine).
std::string RequireFolder(const char* AName);
std::string HttpUrl(std::uint16_t APort, const std::string& APath);
// A file of the build, named at build time by its path on the build machine, as this program
// sees it (drive Z: under Wine).
std::string BuildFile(const std::string& AUnixPath);

void WriteFileBytes(const std::string& AFileName, const std::string& ABytes);
// The whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& AFileName);

// A new folder under the system's temporary folder, removed with its files at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    std::string File(const std::string& AName) const { return FPath + "\\" + AName; }

  private:
    std::string FPath;
};

}  // namespace windowstest
