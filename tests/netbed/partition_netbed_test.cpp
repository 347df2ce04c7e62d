// The link to one player cut and restored: a short cut is ridden out; a long one ends that
// player's connection on both sides within their time-outs while the server serves on.

#include "NetBedSupport.h"

namespace {

using namespace netbed;

constexpr auto SHORT_CUT = 5s;  // well inside both time-outs
constexpr auto LONG_CUT = 45s;  // past both

class PartitionNetbed : public NetBedTest {
protected:
    // A server and the two players of one match, each on a host of its own, playing.
    void startMatch(const std::string& tag) {
        bed = std::make_unique<NetBed>(tag);
        serverHost = &bed->addHost("server");
        a = &bed->addHost("a");
        b = &bed->addHost("b");
        server = startServerOn(*serverHost);
        ASSERT_FALSE(headingAddresses(*server).empty()) << transcript(*server);
        first = startBotOn(*a, serverHost->address, QUICK_SEED_A, 0);
        ASSERT_TRUE(waitForLine(*first, "Seated as player 1", {server.get()}, SEAT_DEADLINE)) << transcript(*first);
        second = startBotOn(*b, serverHost->address, QUICK_SEED_B, 0);
        ASSERT_TRUE(waitForLine(*second, "Seated as player 2", {server.get(), first.get()}, SEAT_DEADLINE))
            << transcript(*second);
        ASSERT_TRUE(waitForScoreLines(*first, 2, {server.get(), second.get()}, 30s)) << transcript(*first);
    }

    std::unique_ptr<NetBed> bed;
    const NetBed::Host* serverHost = nullptr;
    const NetBed::Host* a = nullptr;
    const NetBed::Host* b = nullptr;
    std::unique_ptr<ChildProcess> server, first, second;
};

TEST_F(PartitionNetbed, AFiveSecondCutIsRiddenOut) {
    ASSERT_NO_FATAL_FAILURE(startMatch("cut5"));
    bed->cut(*a);
    drainFor({server.get(), first.get(), second.get()}, SHORT_CUT);
    const int scoresBeforeRestore = reportOf(*first).scoreLines;
    bed->restore(*a);
    // The record reaches the cut player again: it sees the scores move on.
    EXPECT_TRUE(waitForScoreLines(*first, scoresBeforeRestore + 2, {server.get(), second.get()}, 60s))
        << transcript(*first);
    EXPECT_TRUE(first->running() && second->running() && server->running());
    expectNoConnectionLost({first.get(), second.get(), server.get()});
}

TEST_F(PartitionNetbed, AFortyFiveSecondCutEndsThatPlayerAndTheServerServesOn) {
    ASSERT_NO_FATAL_FAILURE(startMatch("cut45"));
    // A second match on the same server, which the cut does not touch.
    const NetBed::Host& c = bed->addHost("c");
    const NetBed::Host& d = bed->addHost("d");
    auto third = startBotOn(c, serverHost->address, QUICK_SEED_A, 0);
    auto fourth = startBotOn(d, serverHost->address, QUICK_SEED_B, 0);
    std::vector<ChildProcess*> everyone{server.get(), first.get(), second.get(), third.get(), fourth.get()};
    ASSERT_TRUE(waitForScoreLines(*third, 1, everyone, 30s)) << transcript(*third);
    ASSERT_TRUE(waitForScoreLines(*fourth, 1, everyone, 30s)) << transcript(*fourth);
    const std::optional<uint16_t> cutPort = reportOf(*first).localPort;
    ASSERT_TRUE(cutPort);

    const auto cutAt = Clock::now();
    bed->cut(*a);
    // The cut player gives up after its own time-out, with one line and status 1.
    ASSERT_TRUE(waitForExits({first.get()}, everyone, CONNECTION_TIMEOUT + TIMEOUT_SLACK)) << transcript(*first);
    EXPECT_TRUE(first->waitForExit(0s)->exitedWith(1));
    EXPECT_TRUE(printed(*first, "ID_CONNECTION_LOST")) << transcript(*first);
    // The server reports it lost after its time-out, while the other match goes on.
    const int otherMatchScores = reportOf(*third).scoreLines;
    EXPECT_TRUE(waitForLine(*server, "ID_CONNECTION_LOST from " + a->address + "|" + std::to_string(*cutPort),
                            {second.get(), third.get(), fourth.get()}, SERVER_TIMEOUT + TIMEOUT_SLACK))
        << transcript(*server);
    EXPECT_GT(reportOf(*third).scoreLines, otherMatchScores) << transcript(*third);
    EXPECT_FALSE(printed(*third, "ID_CONNECTION_LOST") || printed(*fourth, "ID_CONNECTION_LOST"));

    // A new player gets a seat, from another host during the cut and from the cut host after it.
    const NetBed::Host& e = bed->addHost("e");
    auto newcomer = startBotOn(e, serverHost->address, QUICK_SEED_A, 0);
    EXPECT_TRUE(waitForLine(*newcomer, "Seated as player", everyone, SEAT_DEADLINE)) << transcript(*newcomer);
    everyone.push_back(newcomer.get());
    drainFor(everyone, LONG_CUT - (Clock::now() - cutAt));
    bed->restore(*a);
    auto returning = startBotOn(*a, serverHost->address, QUICK_SEED_B, 0);
    EXPECT_TRUE(waitForLine(*returning, "Seated as player", everyone, SEAT_DEADLINE)) << transcript(*returning);
    EXPECT_TRUE(server->running()) << transcript(*server);
}

}  // namespace
