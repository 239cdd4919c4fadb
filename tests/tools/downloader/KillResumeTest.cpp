// The built tarvel-download program interrupted again and again during one download from a
// rate-limited nginx on 127.0.0.1, by signals it handles and by SIGKILL, and started again each
// time: every saved state counts only bytes that are in the file, no run loses what an earlier
// one saved, and the finished file matches the source byte for byte. Stopped cleanly every time,
// the runs together make nginx send (its access log counts every body byte, also of requests
// broken off) less than 1.1 times the file size. A run that fails keeps its state as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/clResumeState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/ResumeState.h"

using testsupport::PatternBytes;
using testsupport::Sha256Hex;
using toolstest::TChildProcess;

namespace {

const std::string Program = TARVEL_DOWNLOAD_PROGRAM;
constexpr int64_t FileSize = 40 * 1024 * 1024;
// Ten segments of 256 KiB/s each: about 16 s for the whole file, so that five runs stopped a
// second or two after they start leave a good part of it for the last one.
constexpr int Segments = 10;
const char* const RatePerConnection = "256k";

double WallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Accepts(uint16_t APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx of its own for these tests: the shared test server neither limits the rate nor tells
// what it sent, nor can it be stopped and started again. The access log holds, per request, when
// it started and the body bytes sent.
class TRateLimitedNginx {
  public:
    explicit TRateLimitedNginx(const std::filesystem::path& ADocRoot) : FDocRoot(ADocRoot) {
        // A port picked this way may be taken by a parallel test before nginx binds it: retry.
        for (int attempt = 0; attempt < 5 && FProcess == nullptr; ++attempt) {
            FPort = testsupport::PickFreePort();
            Launch();
        }
        if (FProcess == nullptr) throw std::runtime_error("nginx did not start");
    }

    std::string Url(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(FPort) + APath;
    }

    // Ends nginx at once, dropping every connection, as a server that goes away does.
    void Kill() {
        FProcess->Signal(SIGTERM);
        EXPECT_EQ(0, FProcess->Wait(30000));
        FProcess.reset();
    }

    // Starts nginx again on the same port.
    void StartAgain() {
        for (int attempt = 0; attempt < 20 && FProcess == nullptr; ++attempt) {
            Launch();
            if (FProcess == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (FProcess == nullptr) throw std::runtime_error("nginx did not start again");
    }

    // Ends nginx (gracefully, so that every request is logged) and returns the body bytes sent
    // for the requests that started at AFrom (wall-clock seconds) or later.
    int64_t StopAndCountSentSince(double AFrom) {
        FProcess->Signal(SIGQUIT);
        EXPECT_EQ(0, FProcess->Wait(30000));
        std::ifstream log(AccessLog());
        int64_t sent = 0;
        double ended = 0, seconds = 0;
        int status = 0;
        int64_t bytes = 0;
        while (log >> ended >> seconds >> status >> bytes)
            if (ended - seconds >= AFrom - 0.002) sent += bytes;
        return sent;
    }

  private:
    std::filesystem::path AccessLog() const { return FDir.path() / "access.log"; }

    // Starts nginx on FPort; FProcess stays empty when it does not accept connections soon.
    void Launch() {
        const std::string nginx = testsupport::FindProgram("nginx", "nginx-light");
        const std::filesystem::path dir = FDir.path();
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        conf << "daemon off;\nmaster_process off;\n"
             << "pid " << (dir / "nginx.pid") << ";\nerror_log " << (dir / "error.log")
             << ";\nevents { worker_connections 256; }\nhttp {\n"
             << "  log_format sent '$msec $request_time $status $body_bytes_sent';\n"
             << "  access_log " << AccessLog() << " sent;\n"
             << "  client_body_temp_path " << (dir / "body") << ";\n"
             << "  proxy_temp_path " << (dir / "proxy") << ";\n"
             << "  fastcgi_temp_path " << (dir / "fastcgi") << ";\n"
             << "  uwsgi_temp_path " << (dir / "uwsgi") << ";\n"
             << "  scgi_temp_path " << (dir / "scgi") << ";\n"
             << "  default_type application/octet-stream;\n"
             << "  limit_rate " << RatePerConnection << ";\n"
             << "  server { listen 127.0.0.1:" << FPort << "; root " << FDocRoot << "; }\n}\n";
        conf.close();
        auto process = std::make_unique<TChildProcess>(
            nginx, std::vector<std::string>{"-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                                            "-e", (dir / "error.log").string()});
        for (int i = 0; i < 100 && FProcess == nullptr; ++i) {
            if (Accepts(FPort))
                FProcess = std::move(process);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::filesystem::path FDocRoot;
    testsupport::TempDir FDir;
    uint16_t FPort = 0;
    std::unique_ptr<TChildProcess> FProcess;
};

// The bytes the saved state counts as done; -1 without a state that can be continued. Each
// counted byte must be in the file already: a state never claims what is not on disk.
int64_t SavedBytes(const std::string& AOutput) {
    TclResumeState state;
    if (ReadResumeState(ResumeFileName(AOutput), state) != TclResumeLoad::Restored) return -1;
    const std::string data = testsupport::ReadFile(AOutput);
    int64_t saved = 0;
    for (const TclResumeSegment& segment : state.Segments) {
        saved += segment.BytesProceed;
        EXPECT_TRUE(data.compare(static_cast<size_t>(segment.ResourcePos),
                                 static_cast<size_t>(segment.BytesProceed),
                                 PatternBytes(static_cast<uint64_t>(segment.ResourcePos),
                                              static_cast<uint64_t>(segment.BytesProceed))) == 0)
            << "the state counts bytes the file does not hold, segment at " << segment.ResourcePos;
    }
    return saved;
}

struct KillCase {
    const char* Name;
    std::vector<int> Signals;  // one run ended by each, then one run to the end
};

class KillResumeTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillResumeTest, EveryRunContinuesWhereTheLastSavedStateStopped) {
    testsupport::TempDir docRoot, outDir;
    testsupport::WritePatternFile(docRoot.path() / "data.bin", FileSize);
    TRateLimitedNginx nginx(docRoot.path());
    const std::string url = nginx.Url("/data.bin");
    const std::string output = (outDir.path() / "data.bin").string();
    const std::vector<std::string> args = {"--progress", "lines", "-s", std::to_string(Segments),
                                           url,          output};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMs(0, 1000);

    const double started = WallClockNow();
    bool killed = false;
    int64_t previousSaved = 0;
    int run = 0;
    for (const int signal : GetParam().Signals) {
        SCOPED_TRACE("run " + std::to_string(++run));
        const bool resumes = previousSaved > 0;
        TChildProcess child(Program, args);
        // Stopped somewhere after its first progress line, at a seeded random moment.
        ASSERT_TRUE(child.WaitForOutput(" bytes ", 60000)) << child.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        child.Signal(signal);
        const int status = child.Wait(60000);
        EXPECT_EQ(resumes, child.Err().find("continuing") != std::string::npos) << child.Err();
        EXPECT_EQ(std::string::npos, child.Err().find("starting over")) << child.Err();
        ASSERT_EQ(signal == SIGKILL ? 128 + SIGKILL : ecInterrupted, status) << child.Err();
        killed = killed || signal == SIGKILL;
        // After SIGKILL, the last checkpoint the run took.
        const int64_t saved = SavedBytes(output);
        std::printf("run %d (signal %d): %lld of %lld bytes saved\n", run, signal,
                    static_cast<long long>(saved), static_cast<long long>(FileSize));
        ASSERT_GT(saved, 0) << "no state was saved";
        ASSERT_LT(saved, FileSize) << "the download ended before the signal; make it slower";
        EXPECT_GE(saved, previousSaved) << "a run lost bytes that an earlier one had saved";
        previousSaved = saved;
    }

    TChildProcess last(Program, args);
    ASSERT_EQ(ecComplete, last.Wait(180000)) << last.Err();
    EXPECT_NE(std::string::npos, last.Err().find("continuing")) << last.Err();
    EXPECT_EQ(Sha256Hex(PatternBytes(0, FileSize)), Sha256Hex(testsupport::ReadFile(output)));
    EXPECT_FALSE(std::filesystem::exists(ResumeFileName(output)));

    const int64_t sent = nginx.StopAndCountSentSince(started);
    const double ratio = static_cast<double>(sent) / static_cast<double>(FileSize);
    std::printf("sent %lld bytes for a file of %lld: %.4f times\n", static_cast<long long>(sent),
                static_cast<long long>(FileSize), ratio);
    EXPECT_GE(sent, FileSize);
    // A SIGKILL loses what arrived after the last checkpoint: up to a tenth of a second of the
    // transfer, which the bound for clean stops does not allow for.
    if (!killed) {
        EXPECT_LT(ratio, 1.1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, KillResumeTest,
    ::testing::Values(KillCase{"FiveSigints", {SIGINT, SIGINT, SIGINT, SIGINT, SIGINT}},
                      KillCase{"SigkillAmongSigints", {SIGINT, SIGINT, SIGKILL, SIGINT, SIGINT}},
                      KillCase{"FiveSigkills", {SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL}}),
    [](const ::testing::TestParamInfo<KillCase>& AInfo) { return AInfo.param.Name; });

// A run whose server goes away fails once its tries are used up; it keeps its state, and the
// next run, with the server back, fetches only what is missing.
TEST(FailedRun, KeepsItsStateAndTheNextRunContinuesIt) {
    constexpr int64_t Size = FileSize / 4;
    testsupport::TempDir docRoot, outDir;
    testsupport::WritePatternFile(docRoot.path() / "data.bin", Size);
    TRateLimitedNginx nginx(docRoot.path());
    const std::string url = nginx.Url("/data.bin");
    const std::string output = (outDir.path() / "data.bin").string();

    TChildProcess first(Program, {"--progress", "lines", "-s", std::to_string(Segments), "-r", "2",
                                  "-w", "0.2", url, output});
    ASSERT_TRUE(first.WaitForOutput(" bytes ", 60000)) << first.Err();
    nginx.Kill();
    ASSERT_EQ(ecFailed, first.Wait(60000)) << first.Err();
    EXPECT_NE(std::string::npos, first.Err().find("bytes are saved; run the same command again"))
        << first.Err();
    const int64_t saved = SavedBytes(output);
    ASSERT_GT(saved, 0) << first.Err();
    ASSERT_LT(saved, Size);

    nginx.StartAgain();
    std::string err;
    ASSERT_EQ(
        ecComplete,
        toolstest::RunProgram(
            Program, {"-q", "--stats", "-s", std::to_string(Segments), url, output}, nullptr, &err))
        << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, Size)), Sha256Hex(testsupport::ReadFile(output)));
    const size_t at = err.find("received ");
    ASSERT_NE(std::string::npos, at) << err;
    const int64_t received = std::stoll(err.substr(at + 9));
    // The missing bytes, what each segment fetches again to compare with the file, and what the
    // client library reads ahead of the facts request and of every range.
    EXPECT_LT(received, Size - saved + 1024 * 1024) << err;
}

}  // namespace
