// The NAT-PMP client's wait for a reply, through libnatpmp, against a stand-in gateway on
// loopback: it resends as libnatpmp schedules, passes over what is not NAT-PMP, and ends at
// its deadline.

#include <gtest/gtest.h>

#include <chrono>

#include "NatPmpClient.h"
#include "NatPmpLoopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::atomic<bool> NOT_CANCELLED{false};

// A successful reply to a UDP mapping request for 5200, mapped on 5201 for two hours.
const std::vector<uint8_t> MAPPED = {0, 129, 0, 0, 0, 0, 0, 7, 0x14, 0x50, 0x14, 0x51, 0, 0, 0x1c, 0x20};

TEST(NatPmpReplyLoopback, ASilentGatewayIsAskedAgainUntilTheDeadline) {
    NatPmpLoopback gateway;
    ASSERT_EQ(sendnewportmappingrequest(&gateway.natpmp, NATPMP_PROTOCOL_UDP, 5200, 5200, 3600), 12);
    natpmpresp_t reply{};
    const auto start = Clock::now();
    EXPECT_EQ(awaitNatPmpReply(gateway.natpmp, reply, start + 600ms, NOT_CANCELLED), NATPMP_TRYAGAIN);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 1s);
    EXPECT_EQ(gateway.takeRequests(), 2) << "sent, and again after 250 ms";
}

TEST(NatPmpReplyLoopback, WhatIsNotNatPmpIsPassedOverAndTheReplyRead) {
    NatPmpLoopback gateway;
    ASSERT_EQ(sendnewportmappingrequest(&gateway.natpmp, NATPMP_PROTOCOL_UDP, 5200, 5200, 3600), 12);
    std::vector<uint8_t> pcp(60, 0);
    pcp[0] = 2;
    pcp[1] = 0x81;
    gateway.answer(pcp);
    gateway.answer({0, 7, 0, 0, 0, 0, 0, 7});  // an unknown opcode
    gateway.answer(MAPPED);
    natpmpresp_t reply{};
    const int result = awaitNatPmpReply(gateway.natpmp, reply, Clock::now() + 2s, NOT_CANCELLED);
    ASSERT_EQ(result, 0);
    const auto attempt = interpretNatPmpMappingReply(result, reply, 5200, 0xC6120003);
    ASSERT_TRUE(attempt);
    ASSERT_EQ(attempt->result, MappingAttempt::Result::Mapped);
    EXPECT_EQ(attempt->mapping.externalPort, 5201);
    EXPECT_EQ(attempt->mapping.lifetimeSeconds, 7200u);
}

TEST(NatPmpReplyLoopback, ACancelledWaitEndsAtOnce) {
    NatPmpLoopback gateway;
    ASSERT_EQ(sendpublicaddressrequest(&gateway.natpmp), 2);
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.store(true);
    });
    natpmpresp_t reply{};
    const auto start = Clock::now();
    EXPECT_EQ(awaitNatPmpReply(gateway.natpmp, reply, start + 5s, cancel), NATPMP_TRYAGAIN);
    EXPECT_LT(Clock::now() - start, 1s);
    canceller.join();
}

}  // namespace
