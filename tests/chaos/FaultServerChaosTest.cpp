// The fault server's random-fault mode itself: a seed replays its faults, the weights choose the
// kinds, and every injected fault is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace {

using testsupport::FaultServer;
using testsupport::PatternBytes;
using testsupport::RawGet;
using testsupport::RawResponse;

// What a client sees of one answer, in a word: "ok", "short" (cut before its end), "500", "503".
std::string Seen(const RawResponse& AResponse, size_t ASize) {
    if (AResponse.status == 500 || AResponse.status == 503) return std::to_string(AResponse.status);
    if (AResponse.status == 200 && AResponse.body == PatternBytes(0, ASize)) return "ok";
    return "short";
}

TEST(FaultServerChaos, ASeedReplaysTheSameFaultsAndEveryFaultIsCounted) {
    FaultServer server;
    const std::string target = "/c?size=3000&chaos=77&chaosstall=200&chaostrickle=1";
    std::vector<std::string> first, second;
    for (int i = 0; i < 40; ++i) first.push_back(Seen(RawGet(server.port(), target), 3000));
    const auto counts = server.faultCounts();
    int total = 0;
    for (const auto& [kind, n] : counts) total += n;
    EXPECT_EQ(40, total);
    EXPECT_EQ(8u, counts.size());
    // 40 draws with the default weights bring at least one fault that a client notices.
    EXPECT_GT(
        counts.at("drop") + counts.at("reset") + counts.at("status500") + counts.at("status503"),
        0);
    EXPECT_EQ(counts.at("status500"),
              static_cast<int>(std::count(first.begin(), first.end(), "500")));
    EXPECT_EQ(counts.at("status503"),
              static_cast<int>(std::count(first.begin(), first.end(), "503")));

    // After a reset the same seed plays the same faults in the same order.
    server.resetCounts();
    for (int i = 0; i < 40; ++i) second.push_back(Seen(RawGet(server.port(), target), 3000));
    EXPECT_EQ(first, second);
    EXPECT_EQ(counts, server.faultCounts());
}

TEST(FaultServerChaos, WeightsChooseTheKinds) {
    FaultServer server;
    // Only drops and resets: no answer arrives whole (the cut lies inside head or body).
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(
            "short",
            Seen(RawGet(server.port(), "/c?size=2000&chaos=5&chaosrates=drop:1,reset:1"), 2000));
    // Only slow starts: everything arrives, 20 ms per KiB for the first pieces.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("ok", Seen(RawGet(server.port(),
                                "/c?size=70000&chaos=5&chaosrates=trickle:1&"
                                "chaostrickle=20"),
                         70000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    const auto counts = server.faultCounts();
    EXPECT_EQ(10, counts.at("drop") + counts.at("reset"));
    EXPECT_EQ(1, counts.at("trickle"));
    EXPECT_EQ(0, counts.at("normal"));

    // A list that is not one of weights is refused, as any mistyped command.
    RawResponse bad = RawGet(server.port(), "/c?chaos=5&chaosrates=drop:x");
    EXPECT_EQ(400, bad.status);
    EXPECT_EQ("bad value for chaosrates\n", bad.body);
}

}  // namespace
