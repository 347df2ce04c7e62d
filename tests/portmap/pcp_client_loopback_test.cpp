// The PCP client against a stand-in router on loopback: what it sends, how it waits,
// renews and removes.

#include <gtest/gtest.h>

#include <chrono>

#include "FakePcpRouter.h"
#include "PcpClient.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using R = MappingAttempt::Result;

constexpr uint32_t LOOPBACK = 0x7F000001;
constexpr uint32_t EXTERNAL = 0xC6120003;  // 198.18.0.3
// For tests that let map() run its course; nothing ever sets it.
const std::atomic<bool> NOT_CANCELLED{false};

// Maps everything it is asked for on `port + 1`, for 120 s, except that it ignores the
// first `silentFor` requests.
FakePcpRouter::Answer grantingAfter(size_t silentFor) {
    // n counts requests from 0, so with silentFor = 1 request 0 is dropped and request 1 is
    // answered.
    return [silentFor](const std::vector<uint8_t>& request, size_t n) -> std::optional<std::vector<uint8_t>> {
        if (n < silentFor) return std::nullopt;
        const PcpRequestSeen seen{request};
        // A requested lifetime of 0 is a removal and is echoed as 0. Any other is cut to 120, so a
        // test can tell the granted lifetime from the 3600 it asked for.
        return pcpMapAnswer(request, 0, seen.lifetime() == 0 ? 0 : 120, EXTERNAL,
                            static_cast<uint16_t>(seen.internalPort() + 1));
    };
}

// One client object has to serve all three steps, because the nonce and the granted port are
// carried over from the first map() to the renewal and the removal.
TEST(PcpClientLoopback, MapsRenewsWithTheSameNonceAndRemoves) {
    FakePcpRouter router(LOOPBACK, 0, grantingAfter(0));
    PcpClient client(LOOPBACK, router.port());
    const MappingAttempt first = client.map(5200, 3600, NOT_CANCELLED);
    ASSERT_EQ(first.result, R::Mapped);
    EXPECT_EQ(first.mapping.externalAddress, EXTERNAL);
    EXPECT_EQ(first.mapping.externalPort, 5201);
    EXPECT_EQ(first.mapping.lifetimeSeconds, 120u);
    // A second map() on the same client is the renewal.
    ASSERT_EQ(client.map(5200, 3600, NOT_CANCELLED).result, R::Mapped);
    client.unmap();

    const auto requests = router.requests();
    // Fatal on a mismatch, since the checks below index requests 0 to 2.
    ASSERT_EQ(requests.size(), 3u);
    for (const PcpRequestSeen& r : requests) {
        EXPECT_EQ(r.bytes.size(), PCP_MAP_SIZE);
        EXPECT_EQ(r.internalPort(), 5200);
        EXPECT_EQ(r.clientAddress(), LOOPBACK) << "its own address, the source of the request";
        EXPECT_EQ(r.nonce(), requests[0].nonce());
    }
    EXPECT_EQ(requests[0].lifetime(), 3600u);
    EXPECT_EQ(requests[1].lifetime(), 3600u);
    EXPECT_EQ(requests[2].lifetime(), 0u) << "the removal";
    // The renewal asks for the external port already granted.
    EXPECT_EQ(requests[1].bytes[42] << 8 | requests[1].bytes[43], 5201);
}

// The router drops request 0 and grants request 1, so exactly two must arrive: one lost, one sent
// again, and none after the answer.
TEST(PcpClientLoopback, ALostRequestIsSentAgain) {
    FakePcpRouter router(LOOPBACK, 0, grantingAfter(1));
    PcpClient client(LOOPBACK, router.port());
    EXPECT_EQ(client.map(5200, 3600, NOT_CANCELLED).result, R::Mapped);
    EXPECT_EQ(router.requests().size(), 2u);
}

TEST(PcpClientLoopback, AnswersToOtherRequestsArePassedOver) {
    FakePcpRouter router(LOOPBACK, 0, [](const std::vector<uint8_t>& request, size_t n) {
        std::vector<uint8_t> reply = pcpMapAnswer(request, 0, 120, EXTERNAL, 5200);
        // The nonce starts at byte 24, right after the header. The router replies once per
        // request, so the client has to ignore this reply, keep waiting and send again to get the
        // good one.
        if (n == 0) reply[24] ^= 0xff;  // another nonce
        return std::optional(reply);
    });
    PcpClient client(LOOPBACK, router.port());
    EXPECT_EQ(client.map(5200, 3600, NOT_CANCELLED).result, R::Mapped);
}

TEST(PcpClientLoopback, ARouterThatSaysNothingCostsAtMostTheWait) {
    struct Case {
        const char* what;
        FakePcpRouter::Answer answer;
    };
    // The garbage is as long as a real MAP answer, 60 bytes, but its first byte 0xee is not
    // version 2. It must neither count as an answer nor cut the wait short.
    const Case cases[] = {
        {"silent", [](const std::vector<uint8_t>&, size_t) { return std::optional<std::vector<uint8_t>>(); }},
        {"answers garbage",
         [](const std::vector<uint8_t>&, size_t) { return std::optional(std::vector<uint8_t>(60, 0xee)); }},
    };
    for (const Case& c : cases) {
        FakePcpRouter router(LOOPBACK, 0, c.answer);
        PcpClient client(LOOPBACK, router.port());
        const auto start = Clock::now();
        EXPECT_EQ(client.map(5200, 3600, NOT_CANCELLED).result, R::NoAnswer) << c.what;
        // An upper bound on the whole call, resends included; the check below makes sure the time
        // was spent on more than one request.
        EXPECT_LT(Clock::now() - start, 1500ms) << c.what;
        EXPECT_GE(router.requests().size(), 2u) << c.what << ": sent again while waiting";
    }
    // Nothing listens: the gateway's refusal ends the wait.
    PcpClient closed(LOOPBACK, freeUdpPort());
    // The port was free a moment ago, so no socket should answer there. Only the result is checked
    // here, not the time.
    EXPECT_EQ(closed.map(5200, 3600, NOT_CANCELLED).result, R::NoAnswer);
}

TEST(PcpClientLoopback, ACancelledRequestEndsAtOnce) {
    // With the first 100 requests ignored the router is silent for the whole test, so the flag is
    // what has to end map().
    FakePcpRouter router(LOOPBACK, 0, grantingAfter(100));
    PcpClient client(LOOPBACK, router.port());
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.store(true);
    });
    const auto start = Clock::now();
    // EXPECT and not ASSERT: a fatal failure would return before the join, and destroying a thread
    // that is still joinable ends the program.
    EXPECT_EQ(client.map(5200, 3600, cancel).result, R::NoAnswer);
    // The flag is set after about 100 ms, which leaves some 300 ms for the client to notice it in
    // the middle of a wait.
    EXPECT_LT(Clock::now() - start, 400ms);
    // The thread writes to `cancel` by reference, so it must be finished before that local goes
    // away.
    canceller.join();
}

}  // namespace
