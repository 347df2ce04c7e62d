// Every receive limit against an honest sender: a reliable ordered stream either arrives
// complete and in order, or the connection is closed on both sides. Never a gap. The limits
// are shrunk so that a short stream behind a lost first message reaches each of them, and
// each case names the drop reason its limit counts. And the room that all connections share,
// against a sender that holds it without ever finishing.

#include <gtest/gtest.h>

#include "peer_harness.h"

using namespace peertest;
using RakNet::DropReason;
using RakNet::detail::FRAGMENT_RESERVATION_BYTES;
using RakNet::detail::PeerSettings;

namespace {

constexpr Microseconds MS = std::chrono::milliseconds(1);
constexpr uint8_t STREAM_ID = 0x86;  // an application identifier
constexpr int TIMES_FIRST_LOST = 4;

// Message i of the stream: the id, i in three bytes, then filler up to `size`.
std::vector<uint8_t> streamMessage(size_t i, size_t size) {
    std::vector<uint8_t> m(size, uint8_t(i * 7));
    m[0] = STREAM_ID;
    m[1] = uint8_t(i);
    m[2] = uint8_t(i >> 8);
    m[3] = uint8_t(i >> 16);
    return m;
}

// The datagram carries the first fragment (or the whole) of stream message 0.
bool carriesFirstMessage(const Sent& s) {
    for (const auto& m : dataMessages({s}))
        if (m.payload.size() >= 4 && m.payload[0] == STREAM_ID && m.payload[1] == 0 && m.payload[2] == 0 &&
            m.payload[3] == 0)
            return true;
    return false;
}

enum class Outcome { Complete, ClosedOnBothSides };

struct LimitCase {
    const char* name;
    void (*shrink)(PeerSettings&);
    size_t messages;
    size_t messageBytes;
    Microseconds readEvery;  // how often the receiving application reads its queue
    DropReason reason;       // what the limit counts on the receiving connection
    Outcome outcome;
};

const LimitCase CASES[] = {
    {"held back messages", [](PeerSettings& s) { s.receiveLimits.heldBackMessages = 8; }, 300, 20, 1 * MS,
     DropReason::OrderingLimit, Outcome::Complete},
    {"held back bytes", [](PeerSettings& s) { s.receiveLimits.heldBackBytes = 1200; }, 300, 200, 1 * MS,
     DropReason::OrderingLimit, Outcome::Complete},
    {"ready messages behind a slow reader",
     [](PeerSettings& s) {
         s.maxQueuedPackets = 16;
         s.receiveLimits.readyMessages = 8;
     },
     300, 20, 200 * MS, DropReason::QueueFull, Outcome::Complete},
    {"ready bytes behind a slow reader",
     [](PeerSettings& s) {
         s.maxQueuedPacketBytes = 2000;
         s.receiveLimits.readyBytes = 2000;
     },
     300, 200, 200 * MS, DropReason::QueueFull, Outcome::Complete},
    {"split messages in progress", [](PeerSettings& s) { s.receiveLimits.incompleteSplits = 1; }, 40, 5000,
     1 * MS, DropReason::SplitLimit, Outcome::Complete},
    {"reassembly bytes",
     [](PeerSettings& s) { s.receiveLimits.reassemblyBytes = 6 * FRAGMENT_RESERVATION_BYTES; }, 40, 5000, 1 * MS,
     DropReason::SplitLimit, Outcome::Complete},
    {"split count no message can meet", [](PeerSettings& s) { s.receiveLimits.splitCount = 2; }, 40, 5000,
     1 * MS, DropReason::SplitLimit, Outcome::ClosedOnBothSides},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReceiveLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReceiveLimitTable, OrderedStreamArrivesWholeOrTheConnectionClosesOnBothSides) {
    const LimitCase& c = GetParam();
    MemoryNetwork net;
    const SystemAddress serverAt = address("198.18.0.1", 200), clientAt = address("198.18.0.2", 250);
    PeerSettings small;
    c.shrink(small);
    PeerCore& server = net.add(serverAt, 1, 4, Microseconds{}, small);
    PeerCore& client = net.add(clientAt, 2);
    connectWithDefaults(net, server, client, serverAt);
    ASSERT_EQ(server.numberOfConnections(), 1);
    MemoryNetwork::drainPackets(server);
    MemoryNetwork::drainPackets(client);

    // The first message is lost a few times, so much of what follows arrives ahead of it.
    int firstLost = 0;
    net.filter = [&](const Sent& s) {
        if (s.from != clientAt || firstLost >= TIMES_FIRST_LOST || !carriesFirstMessage(s)) return true;
        ++firstLost;
        return false;
    };
    for (size_t i = 0; i < c.messages; ++i)
        client.send(streamMessage(i, c.messageBytes), HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);

    std::vector<std::vector<uint8_t>> stream;
    std::vector<uint8_t> serverEnds, clientEnds;  // the one-byte reports of a connection's end
    const Microseconds end = net.now + 30'000 * MS;  // three default time-outs
    while (net.now < end && stream.size() < c.messages && (serverEnds.empty() || clientEnds.empty())) {
        net.runFor(c.readEvery);
        for (auto& p : MemoryNetwork::drainPackets(server)) {
            if (p[0] == STREAM_ID) stream.push_back(std::move(p));
            else serverEnds.push_back(p[0]);
        }
        for (auto& p : MemoryNetwork::drainPackets(client)) clientEnds.push_back(p[0]);
    }

    ASSERT_EQ(firstLost, TIMES_FIRST_LOST) << c.name << ": the first message was never sent";
    // Whatever arrived is the start of the stream, in order: no gap, no reordering.
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(stream[i], streamMessage(i, c.messageBytes)) << c.name << ": message " << i;
    }
    EXPECT_GT(server.totalDrops()[c.reason], 0u) << c.name << ": the limit was never reached";
    if (c.outcome == Outcome::Complete) {
        EXPECT_EQ(stream.size(), c.messages) << c.name;
        EXPECT_TRUE(serverEnds.empty()) << c.name;
        EXPECT_TRUE(clientEnds.empty()) << c.name;
        EXPECT_EQ(server.numberOfConnections(), 1) << c.name;
        EXPECT_EQ(client.numberOfConnections(), 1) << c.name;
    } else {
        EXPECT_LT(stream.size(), c.messages) << c.name;
        EXPECT_EQ(serverEnds, std::vector<uint8_t>{ID_CONNECTION_LOST}) << c.name;
        EXPECT_EQ(clientEnds, std::vector<uint8_t>{ID_CONNECTION_LOST}) << c.name;
        EXPECT_EQ(server.numberOfConnections(), 0) << c.name;
        EXPECT_EQ(client.numberOfConnections(), 0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLimit, ReceiveLimitTable, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });


// The datagram carries the last fragment of a split message.
bool carriesLastFragment(const Sent& s) {
    if (s.bytes.empty() || !(s.bytes[0] & 0x80) || (s.bytes[0] & 0x60)) return false;  // not data
    const auto d = RakNet::detail::decodeData(s.bytes);
    if (!d) return false;
    for (const auto& m : d->messages)
        if (m.split && m.splitIndex + 1 == m.splitCount) return true;
    return false;
}

// The receive room all connections share: a sender whose split message never completes holds
// it, and keeps another sender's split message out only until it has made no progress for
// RECEIVE_STALL_BEFORE_EVICTION; then its connection is given up and the other's arrives.
TEST(SharedReceiveRoom, AHolderThatNeverFinishesGivesWayOnceItHasStalled) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("198.18.0.1", 200), holderAt = address("198.18.0.2", 250),
                        honestAt = address("198.18.0.3", 250);
    constexpr size_t MESSAGE_BYTES = 10'000;  // eight fragments
    PeerSettings small;
    small.peerReceiveBytes = 12 * FRAGMENT_RESERVATION_BYTES;  // room for one such message, not two
    PeerCore& server = net.add(serverAt, 1, 4, Microseconds{}, small);
    PeerCore& holder = net.add(holderAt, 2);
    PeerCore& honest = net.add(honestAt, 3);
    connectWithDefaults(net, server, holder, serverAt);
    connectWithDefaults(net, server, honest, serverAt);
    ASSERT_EQ(server.numberOfConnections(), 2);
    MemoryNetwork::drainPackets(server);

    // The holder's last fragment never arrives, however often it is resent.
    net.filter = [&](const Sent& s) { return !(s.from == holderAt && carriesLastFragment(s)); };
    const Microseconds stalledFrom = net.now;  // its other fragments arrive at once
    holder.send(streamMessage(1, MESSAGE_BYTES), HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);
    net.runFor(100 * MS);
    honest.send(streamMessage(2, MESSAGE_BYTES), HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);

    Microseconds arrivedAt{};
    std::vector<uint8_t> ends;
    while (net.now < stalledFrom + 10'000 * MS && arrivedAt == Microseconds{}) {
        net.runFor(10 * MS);
        for (auto& p : MemoryNetwork::drainPackets(server)) {
            if (p[0] == STREAM_ID) {
                EXPECT_EQ(p, streamMessage(2, MESSAGE_BYTES));
                arrivedAt = net.now;
            } else {
                ends.push_back(p[0]);
            }
        }
    }
    ASSERT_NE(arrivedAt, Microseconds{}) << "the honest message never arrived";
    EXPECT_GE(arrivedAt - stalledFrom, RakNet::detail::RECEIVE_STALL_BEFORE_EVICTION)
        << "it was let in while the room was held";
    EXPECT_EQ(ends, std::vector<uint8_t>{ID_CONNECTION_LOST}) << "the holder's connection is given up";
    EXPECT_GT(server.totalDrops()[DropReason::Stalled], 0u);
    EXPECT_EQ(server.connectionState(RakNet::AddressOrGUID(honestAt)), RakNet::IS_CONNECTED);
}

}  // namespace
