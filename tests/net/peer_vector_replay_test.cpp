// One side of a captured RakNet session replayed to a protocol core: it must answer with the
// same kinds of datagrams the real peer answered with.

#include <gtest/gtest.h>

#include "InternalMessages.h"
#include "OfflineMessages.h"
#include "VectorFiles.h"
#include "peer_harness.h"

using namespace peertest;

namespace {

constexpr Microseconds MS = std::chrono::milliseconds(1);

// The datagrams a core sent between two log positions.
std::vector<Sent> since(const MemoryNetwork& net, size_t from) {
    return {net.log.begin() + static_cast<ptrdiff_t>(from), net.log.end()};
}

bool acks(const Sent& s, uint32_t number) {
    auto a = RakNet::detail::decodeAckNak(s.bytes);
    if (!a || a->header.kind != RakNet::detail::DatagramKind::Ack) return false;
    for (const auto& r : a->ranges)
        if (r.start <= number && number <= r.end) return true;
    return false;
}

bool anyAcks(const std::vector<Sent>& sent, uint32_t number) {
    for (const auto& s : sent)
        if (acks(s, number)) return true;
    return false;
}

// stock_session: a stock RakNet client with the game's password, to our responder.
TEST(Replay, StockClientSideAgainstOurResponder) {
    const auto session = vectors::load("stock_session");
    auto line = [&](int n) { return session[size_t(n - 1)]; };
    MemoryNetwork net;
    const SystemAddress serverAt = address("127.0.0.1", 200), clientAt = address("127.0.0.1", 250);
    PeerCore& server = net.add(serverAt, 0x000662E9B759BDBE);
    server.setMaximumIncomingConnections(16);
    const std::string password = "tulip";
    server.setIncomingPassword(std::vector<uint8_t>(password.begin(), password.end()));

    auto feed = [&](int n) {
        const size_t mark = net.log.size();
        EXPECT_TRUE(line(n).clientToServer);
        net.inject(clientAt, serverAt, line(n).bytes);
        net.runFor(30 * MS);
        return since(net, mark);
    };

    auto r1 = feed(1);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].bytes, line(2).bytes);  // same GUID, so byte for byte the stock REPLY_1

    auto r2 = feed(3);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].bytes, line(4).bytes);

    auto afterRequest = feed(5);
    EXPECT_TRUE(anyAcks(afterRequest, 0));
    const auto messages = dataMessages(afterRequest);
    const auto accepted = firstWithId(messages, ID_CONNECTION_REQUEST_ACCEPTED);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->payload.size(), 96u);
    EXPECT_EQ(accepted->reliableNumber, 0u);
    EXPECT_EQ(accepted->orderingIndex, 0u);
    const std::vector<uint8_t> clientAddress = {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x00, 0xFA};
    EXPECT_TRUE(std::equal(clientAddress.begin(), clientAddress.end(), accepted->payload.begin() + 1));
    auto acc = RakNet::wire::decodeConnectionRequestAccepted(accepted->payload);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->requestTime, RakNet::wire::WireTime(11));  // echoed from the client's request

    feed(8);  // the client's ACK of ACCEPTED
    auto afterIncoming = feed(9);
    EXPECT_TRUE(anyAcks(afterIncoming, 1));
    const auto answers = dataMessages(afterIncoming);
    const auto pong = firstWithId(answers, ID_CONNECTED_PONG);
    ASSERT_TRUE(pong);
    auto p = RakNet::wire::decodeConnectedPong(pong->payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pingTime, RakNet::wire::WireTime(0x16));  // the ping in line 9 carries the client's time 22
    const auto ourPing = firstWithId(answers, ID_CONNECTED_PING);  // our own ping on connecting
    ASSERT_TRUE(ourPing);
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty())
        << "nothing reaches the application before the client has answered one of our pings";

    auto afterPing = feed(10);
    EXPECT_TRUE(anyAcks(afterPing, 2));
    EXPECT_TRUE(firstWithId(dataMessages(afterPing), ID_CONNECTED_PONG).has_value());

    // The recorded client answered the stock server's pings; its answer to ours, as a
    // RakNet client sends it, is datagram 3.
    const auto ping = RakNet::wire::decodeConnectedPing(ourPing->payload);
    ASSERT_TRUE(ping);
    const std::vector<uint8_t> pongPayload = RakNet::wire::encode(RakNet::wire::ConnectedPong{ping->time, RakNet::wire::WireTime(33)});
    RakNet::detail::WireMessage pongMessage;
    pongMessage.bitLength = static_cast<uint16_t>(pongPayload.size() * 8);
    pongMessage.payload = pongPayload;
    std::vector<uint8_t> pongDatagram;
    RakNet::wire::ByteWriter writer(pongDatagram);
    RakNet::detail::encodeDataHeader(RakNet::detail::DatagramHeader{}, 3, writer);
    RakNet::detail::encodeMessage(pongMessage, writer);
    net.inject(clientAt, serverAt, pongDatagram);
    net.runFor(30 * MS);

    auto got = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 94u);
    EXPECT_EQ(got[0][0], ID_NEW_INCOMING_CONNECTION);
    EXPECT_EQ(got[1], (std::vector<uint8_t>{0x86, 0, 0, 0x48, 0x43, 0, 0x80, 0xA9, 0x43}));
    EXPECT_EQ(server.numberOfConnections(), 1);
}

// stock_session: the stock server's answers, to our initiator.
TEST(Replay, StockServerSideAgainstOurInitiator) {
    const auto session = vectors::load("stock_session");
    auto line = [&](int n) { return session[size_t(n - 1)]; };
    MemoryNetwork net;
    const SystemAddress serverAt = address("127.0.0.1", 200), clientAt = address("127.0.0.1", 250);
    PeerCore& client = net.add(clientAt, 0x000662E9B7616C68);
    const std::string password = "tulip";
    client.connect(serverAt, std::vector<uint8_t>(password.begin(), password.end()), 12, 500, 0, net.now);
    net.runFor(1 * MS);
    ASSERT_EQ(net.log.size(), 1u);
    EXPECT_EQ(net.log[0].bytes, line(1).bytes);

    auto feed = [&](int n) {
        const size_t mark = net.log.size();
        EXPECT_FALSE(line(n).clientToServer);
        net.inject(serverAt, clientAt, line(n).bytes);
        net.runFor(30 * MS);
        return since(net, mark);
    };

    auto r2 = feed(2);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].bytes, line(3).bytes);  // REQUEST_2, byte for byte with the same GUID

    auto request = feed(4);
    ASSERT_FALSE(request.empty());
    const auto req = firstWithId(dataMessages(request), ID_CONNECTION_REQUEST);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->payload.size(), 23u);
    EXPECT_EQ(req->reliableNumber, 0u);

    feed(6);  // ACK of the request
    auto afterAccepted = feed(7);
    EXPECT_TRUE(anyAcks(afterAccepted, 0));
    const auto messages = dataMessages(afterAccepted);
    const auto incoming = firstWithId(messages, ID_NEW_INCOMING_CONNECTION);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->payload.size(), 94u);
    EXPECT_EQ(incoming->reliableNumber, 1u);
    auto inc = RakNet::wire::decodeNewIncomingConnection(incoming->payload);
    ASSERT_TRUE(inc);
    EXPECT_EQ(inc->pongTime, RakNet::wire::WireTime(0x203));  // the server's time 515 from ACCEPTED, echoed
    EXPECT_TRUE(firstWithId(messages, ID_CONNECTED_PING).has_value());

    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 96u);
    EXPECT_EQ(client.numberOfConnections(), 1);

    // The server's ping (line 11 carries a ping and two pongs): answered with a pong.
    auto afterPing = feed(11);
    EXPECT_TRUE(anyAcks(afterPing, 1));
    EXPECT_TRUE(firstWithId(dataMessages(afterPing), ID_CONNECTED_PONG).has_value());

    // The 383-byte record reaches the application.
    feed(16);
    got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 383u);
    EXPECT_EQ(got[0][0], 0x88);
}

// stock_invalid_password: the stock server's refusal, to our initiator.
TEST(Replay, StockInvalidPasswordReachesOurApplicationAsTwoBytes) {
    const auto capture = vectors::load("stock_invalid_password");
    MemoryNetwork net;
    const SystemAddress serverAt = address("127.0.0.1", 200), clientAt = address("127.0.0.1", 250);
    PeerCore& client = net.add(clientAt, 77);
    const std::string password = "tulix";
    client.connect(serverAt, std::vector<uint8_t>(password.begin(), password.end()), 12, 500, 0, net.now);
    net.runFor(1 * MS);
    for (int n : {2, 4, 6, 7}) {
        net.inject(serverAt, clientAt, capture[size_t(n - 1)].bytes);
        net.runFor(30 * MS);
    }
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{ID_INVALID_PASSWORD, 0x00}));
    EXPECT_TRUE(acks(net.log.back(), 0));  // the refusal was ACKed, then nothing more
    EXPECT_EQ(client.activeSlots(), 0u);
}

// fork_server_full: the real server's refusal to a second client.
TEST(Replay, ForkServerFullRefusalReachesOurApplication) {
    const auto capture = vectors::load("fork_server_full");
    const auto& refusal = capture[17];  // line 18
    ASSERT_EQ(refusal.bytes.size(), 25u);
    MemoryNetwork net;
    const SystemAddress serverAt = address("127.0.0.1", 24030), clientAt = address("127.0.0.1", 40000);
    PeerCore& client = net.add(clientAt, 77);
    client.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(1 * MS);
    net.inject(serverAt, clientAt, refusal.bytes);
    net.runFor(1 * MS);
    RakNet::detail::ApplicationPacket p;
    ASSERT_TRUE(client.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_NO_FREE_INCOMING_CONNECTIONS});
    auto decoded = RakNet::wire::decodeOffline(refusal.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(p.guid.g, std::get<RakNet::wire::OfflineRefusal>(*decoded).guid);
}

}  // namespace
