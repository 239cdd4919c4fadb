// Load: ten downloaders in one process, all owned by one thread, each fetching its own file in
// five segments at the same time. Each file holds its own random bytes, so a block written into
// the wrong file or at the wrong place shows in that file's checksum.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::Sha256Hex;

namespace {

constexpr int Downloads = 10;
constexpr int Segments = 5;

std::string RandomBytes(uint32_t ASeed, size_t ASize) {
    std::mt19937 random(ASeed);
    std::string bytes(ASize, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(DownLoaderLoadTest, TenDownloadersWithFiveSegmentsEachCompleteEveryFileExactly) {
    testsupport::TempDir docRoot;
    testsupport::TempDir out;
    std::vector<std::string> expectedSha;
    for (int i = 0; i < Downloads; ++i) {
        // Sizes differ, and two of them are not a whole number of batches per segment.
        const size_t size = 2 * 1024 * 1024 + static_cast<size_t>(i) * 100003;
        const std::string bytes = RandomBytes(static_cast<uint32_t>(1000 + i), size);
        testsupport::WriteFile(docRoot.path() / ("file" + std::to_string(i) + ".bin"), bytes);
        expectedSha.push_back(Sha256Hex(bytes));
    }
    testsupport::NginxServer nginx(docRoot.path());

    std::vector<std::unique_ptr<TclDownLoader>> downLoaders;
    std::vector<std::unique_ptr<TclEventRecorder>> recorders;
    for (int i = 0; i < Downloads; ++i) {
        auto downLoader = std::make_unique<TclDownLoader>();
        downLoader->SetURL(nginx.url("/file" + std::to_string(i) + ".bin"));
        downLoader->SetLocalFile((out.path() / ("file" + std::to_string(i) + ".bin")).string());
        downLoader->SetThreadCount(Segments);
        recorders.push_back(std::make_unique<TclEventRecorder>(*downLoader, false));
        downLoaders.push_back(std::move(downLoader));
    }
    for (auto& downLoader : downLoaders) downLoader->Start(true);

    ASSERT_TRUE(PumpUntil(
        [&] {
            for (const auto& recorder : recorders)
                if (!recorder->Completed) return false;
            return true;
        },
        240000));

    for (int i = 0; i < Downloads; ++i) {
        SCOPED_TRACE("download " + std::to_string(i));
        const TclDownLoader& downLoader = *downLoaders[i];
        EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
        EXPECT_EQ(Segments, downLoader.ResourceState().Count());
        EXPECT_EQ(0, downLoader.Errors().Count());
        EXPECT_TRUE(recorders[i]->Errors.empty());
        EXPECT_EQ(expectedSha[i],
                  Sha256Hex(testsupport::ReadFile(
                      (out.path() / ("file" + std::to_string(i) + ".bin")).string())));
    }
}

}  // namespace
