// The protocol core against senders who forge their address or misuse a real one: a blind
// connection never reaches the application and is sent little; wrong passwords earn blocks
// only from a sender who receives at its address, and the blocks make guessing slow; a
// connection we close is gone soon whatever the remote keeps sending.

#include <gtest/gtest.h>

#include "PasswordGuard.h"
#include "ScriptedClient.h"
#include "peer_harness.h"

using namespace peertest;
using RakNet::DropReason;

namespace {

constexpr uint64_t SERVER_GUID = 0x5151515151515151;
constexpr Microseconds MS = std::chrono::milliseconds(1);

attack::Endpoint endpointOf(const SystemAddress& a) { return {a.address, a.port}; }

size_t bytesTo(const MemoryNetwork& net, const SystemAddress& to) {
    size_t n = 0;
    for (const Sent& s : net.log)
        if (s.to == to) n += s.bytes.size();
    return n;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { server.setMaximumIncomingConnections(16); }

    // Everything a client would send to connect, from `from`, without reading any answer:
    // the server's clock, which a forger on the same machine may know, taken as its pong.
    size_t connectBlindly(const SystemAddress& from, const std::string& password) {
        attack::ScriptedClient forger(endpointOf(serverAt), 0xF00D0000 + from.port);
        const uint64_t now = RakNet::detail::wholeMilliseconds(net.now);
        std::vector<attack::Bytes> datagrams = {forger.request2(), forger.connectionRequest(password, now),
                                                forger.newIncoming(now, now), forger.pong(now, now)};
        for (uint32_t n = 0; n < 4; ++n) datagrams.push_back(attack::ScriptedClient::ack(n));
        datagrams.push_back(forger.reliableOrdered(attack::Bytes{0x86, 1, 2, 3}));
        size_t sent = 0;
        for (auto& d : datagrams) {
            sent += d.size();
            net.inject(from, serverAt, std::move(d));
            net.runFor(1 * MS);
        }
        return sent;
    }

    MemoryNetwork net;
    SystemAddress serverAt = address("198.18.0.1", 200);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
};

TEST_F(Hostile, ABlindConnectionNeverReachesTheApplicationAndIsSentAtMostThreeTimesWhatItSent) {
    const SystemAddress forged = address("198.18.9.9", 4000);  // nobody there reads
    const size_t sent = connectBlindly(forged, "");
    net.runFor(3'000 * MS);  // resends, pings and keep-alives would all be due by now
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());
    EXPECT_LE(bytesTo(net, forged), 3 * sent);

    net.runFor(RakNet::detail::PROOF_TIMEOUT);
    EXPECT_EQ(server.activeSlots(), 0u);
    EXPECT_EQ(server.totalDrops()[DropReason::Unproven], 1u);
}

TEST_F(Hostile, WrongPasswordsFromAForgedAddressAreNeitherAnsweredNorCounted) {
    server.setIncomingPassword(std::vector<uint8_t>{'t', 'u', 'l', 'i', 'p'});
    const SystemAddress victim = address("198.18.0.7", 4000);
    for (uint16_t i = 0; i < 2 * RakNet::detail::FREE_PASSWORD_FAILURES; ++i)
        connectBlindly(address("198.18.0.7", uint16_t(5000 + i)), "guess");
    net.runFor(100 * MS);
    EXPECT_EQ(server.peerDrops()[DropReason::PasswordWrong], 0u);
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty()) << "no block reported";

    // The address is not blocked: its real owner connects.
    PeerCore& owner = net.add(victim, 77);
    owner.connect(serverAt, std::vector<uint8_t>{'t', 'u', 'l', 'i', 'p'}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    EXPECT_EQ(owner.numberOfConnections(), 1);
}

TEST_F(Hostile, WrongPasswordsFromARealSenderEarnABlockThatTheApplicationHearsOf) {
    server.setIncomingPassword(std::vector<uint8_t>{'t', 'u', 'l', 'i', 'p'});
    const std::vector<uint8_t> wrong = {'x'};
    std::vector<std::vector<uint8_t>> answers;
    // One guess after another, each from a new port; the last one's two requests (500 ms
    // apart) both fall into the 2 s block the one before it earned.
    for (uint16_t i = 0; i <= RakNet::detail::FREE_PASSWORD_FAILURES + 1; ++i) {
        PeerCore& guesser = net.add(address("198.18.0.8", uint16_t(6000 + i)), 100 + i);
        guesser.connect(serverAt, wrong, 1, 500, 0, net.now);
        net.runFor(i <= RakNet::detail::FREE_PASSWORD_FAILURES ? 100 * MS : 1'100 * MS);
        for (auto& p : MemoryNetwork::drainPackets(guesser)) answers.push_back(p);
    }
    // The free failures and the one that starts the block are answered; the next is not.
    ASSERT_EQ(answers.size(), RakNet::detail::FREE_PASSWORD_FAILURES + 2u);
    for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i][0], ID_INVALID_PASSWORD) << i;
    EXPECT_EQ(answers.back()[0], ID_CONNECTION_ATTEMPT_FAILED);
    EXPECT_EQ(server.peerDrops()[DropReason::PasswordWrong], RakNet::detail::FREE_PASSWORD_FAILURES + 1u);
    EXPECT_GT(server.peerDrops()[DropReason::PasswordBlocked], 0u);

    const auto reports = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 9u);
    EXPECT_EQ(reports[0][0], ID_CONNECTION_BANNED);
    uint32_t seconds = 0, failures = 0;
    std::memcpy(&seconds, reports[0].data() + 1, 4);
    std::memcpy(&failures, reports[0].data() + 5, 4);
    EXPECT_EQ(seconds, 2u);
    EXPECT_EQ(failures, RakNet::detail::FREE_PASSWORD_FAILURES + 1);

    // Another address with the right password is not held up.
    PeerCore& honest = net.add(address("198.18.0.9", 6000), 99);
    honest.connect(serverAt, std::vector<uint8_t>{'t', 'u', 'l', 'i', 'p'}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    EXPECT_EQ(honest.numberOfConnections(), 1);
}

// A guesser from 250 addresses, each guessing again the moment its block ends, for a day.
TEST(PasswordGuard, GuessingFrom250AddressesForADayRunsThroughFewerThanAllLowerCaseThreeLetterPasswords) {
    RakNet::detail::PasswordGuard guard({1, 2});
    const Microseconds day = std::chrono::hours(24), second = std::chrono::seconds(1);
    uint64_t guesses = 0;
    for (uint32_t ip = 0xC6120100; ip < 0xC6120100 + 250; ++ip) {
        for (Microseconds t{}; t < day;) {
            ASSERT_FALSE(guard.blocked(ip, t));
            const Microseconds block = guard.noteFailure(ip, t);
            ++guesses;
            t += block + second;  // the block counts whole seconds
        }
    }
    EXPECT_LT(guesses, 26u * 26 * 26);
    EXPECT_FALSE(guard.blocked(0xC6130001, day)) << "an address that never guessed";
}

TEST_F(Hostile, AConnectionWeCloseIsGoneSoonWhateverTheRemoteKeepsSending) {
    PeerCore& client = net.add(address("198.18.0.2", 250), 9);
    client.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    ASSERT_EQ(server.numberOfConnections(), 1);
    MemoryNetwork::drainPackets(server);

    // From now on the client's ACKs are lost, and it keeps sending.
    net.filter = [&](const Sent& s) { return !(s.from == client.boundAddress() && (s.bytes[0] & 0x40)); };
    server.closeConnection(client.boundAddress(), true, 0, LOW_PRIORITY, net.now);
    const Microseconds closedAt = net.now;
    while (net.now < closedAt + RakNet::detail::CLOSING_TIMEOUT + 100 * MS) {
        client.send(std::vector<uint8_t>{0x86, 1, 2}, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);
        net.runFor(20 * MS);
    }
    EXPECT_EQ(server.activeSlots(), 0u);
    const auto got = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(got.size(), 1u) << "none of the client's messages";
    EXPECT_EQ(got[0][0], ID_DISCONNECTION_NOTIFICATION) << "our own close, as asked";
    EXPECT_GT(server.totalDrops()[DropReason::Closing], 0u);
}

}  // namespace
