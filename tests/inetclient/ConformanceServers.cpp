// The servers of the WinInet conformance tests (tests/windows/WinInetConformanceTest.cpp) when
// they run on Linux against the stand-in: started once per test program, before the first test,
// and handed over through the same environment variables that scripts/test-windows.sh sets for
// the Windows build. Variables that are already set are left alone, so the same servers can also
// come from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/TestServers.h"
#include "tests/windows/ConformanceSupport.h"

namespace {

using namespace testsupport;

class ConformanceServers : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv(conformance::kNginxPort) == nullptr) {
            Start("nginx", [&] {
                nginx_ = std::make_unique<NginxServer>(nginxRoot_.path());
                Set(conformance::kNginxPort, std::to_string(nginx_->port()));
                Set(conformance::kNginxRoot, nginxRoot_.path().string());
            });
        }
        if (std::getenv(conformance::kFaultPort) == nullptr) {
            Start("the fault server", [&] {
                fault_ = std::make_unique<FaultServer>();
                Set(conformance::kFaultPort, std::to_string(fault_->port()));
            });
        }
        if (std::getenv(conformance::kFtpPort) == nullptr) {
            Start("vsftpd", [&] {
                ftp_ = std::make_unique<FtpServer>(ftpRoot_.path(), "tester", "secret");
                Set(conformance::kFtpPort, std::to_string(ftp_->port()));
                Set(conformance::kFtpRoot, ftpRoot_.path().string());
            });
        }
    }
    void TearDown() override {
        ftp_.reset();
        fault_.reset();
        nginx_.reset();
    }

  private:
    template <typename Starter>
    static void Start(const char* what, Starter start) {
        try {
            start();
        } catch (const std::exception& error) {
            // Its variables stay unset: the tests that need it fail and say so.
            std::fprintf(stderr, "conformance tests: cannot start %s: %s\n", what, error.what());
        }
    }
    static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

    TempDir nginxRoot_, ftpRoot_;
    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<FaultServer> fault_;
    std::unique_ptr<FtpServer> ftp_;
};

[[maybe_unused]] ::testing::Environment* const servers =
    ::testing::AddGlobalTestEnvironment(new ConformanceServers);

}  // namespace
