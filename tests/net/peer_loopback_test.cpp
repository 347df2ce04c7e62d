// Our peer with our peer over real UDP sockets on 127.0.0.1: start-up results, the
// handshake, messages of every size and reliability, ordering, disconnection, time-outs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "TestPorts.h"
#include "peer_loopback_harness.h"

using namespace looptest;
using RakNet::RakPeerInterface;

namespace {

// Fills v[i] with i * 7 + first modulo 256, so a shifted, swapped or truncated fragment shows up
// in a comparison: pattern(4, 0x90) gives 90 97 9E A5 in hex. The first byte doubles as the
// message identifier, and n must be at least 1 because it is written unconditionally.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    v[0] = first;
    for (size_t i = 1; i < n; ++i) v[i] = uint8_t(i * 7 + first);
    return v;
}

// Returns what Send returns: the tests read 0 as "not accepted" and anything else as accepted. The
// target may be an address or a GUID, since AddressOrGUID converts from both. The final false
// turns broadcasting off, so only that target is addressed.
uint32_t sendTo(RakPeerInterface& peer, const std::vector<uint8_t>& data, PacketReliability reliability,
                const RakNet::AddressOrGUID& to, char channel = 0, PacketPriority priority = HIGH_PRIORITY) {
    return peer.Send(reinterpret_cast<const char*>(data.data()), int(data.size()), priority, reliability, channel, to,
                     false);
}

// --- start-up

TEST(Startup, ReportsRakNetsResults) {
    PeerPtr peer(RakPeerInterface::GetInstance());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // portOf reads back which one it was.
    RakNet::SocketDescriptor sd(0, "127.0.0.1");
    EXPECT_EQ(peer->Startup(0, &sd, 1), RakNet::INVALID_MAX_CONNECTIONS);
    RakNet::SocketDescriptor v6(0, nullptr);
    v6.socketFamily = AF_INET6;
    EXPECT_EQ(peer->Startup(4, &v6, 1), RakNet::SOCKET_FAMILY_NOT_SUPPORTED);
    // Neither refused start may leave the peer half running, or the valid start that follows on
    // the same object would not get RAKNET_STARTED.
    EXPECT_FALSE(peer->IsActive());
    EXPECT_EQ(peer->Startup(4, &sd, 1), RakNet::RAKNET_STARTED);
    EXPECT_TRUE(peer->IsActive());
    EXPECT_NE(portOf(*peer), 0);
    EXPECT_EQ(peer->Startup(4, &sd, 1), RakNet::RAKNET_ALREADY_STARTED);

    // A second peer on the same port must fail: no address sharing.
    PeerPtr second(RakPeerInterface::GetInstance());
    RakNet::SocketDescriptor same(portOf(*peer), "127.0.0.1");
    EXPECT_EQ(second->Startup(4, &same, 1), RakNet::SOCKET_PORT_ALREADY_IN_USE);
    RakNet::SocketDescriptor any(portOf(*peer), nullptr);
    EXPECT_EQ(second->Startup(4, &any, 1), RakNet::SOCKET_PORT_ALREADY_IN_USE);

    if (::geteuid() != 0) {  // below 1024 only root may bind
        RakNet::SocketDescriptor privileged(200, nullptr);
        EXPECT_EQ(second->Startup(4, &privileged, 1), RakNet::SOCKET_FAILED_TO_BIND);
    }
    peer->Shutdown(0);
    EXPECT_FALSE(peer->IsActive());
    // The descriptor still asks for port 0, so the restarted peer may sit on a different port than
    // before.
    EXPECT_EQ(peer->Startup(4, &sd, 1), RakNet::RAKNET_STARTED);  // restartable
}

TEST(Startup, IdentityAndAddresses) {
    PeerPtr a = startPeer(), b = startPeer();
    EXPECT_NE(a->GetMyGUID(), b->GetMyGUID());
    EXPECT_NE(a->GetMyGUID(), RakNet::UNASSIGNED_RAKNET_GUID);
    const unsigned n = a->GetNumberOfAddresses();
    ASSERT_GE(n, 1u);
    // Every address the peer reports must carry the port it is really bound to, not the 0 it was
    // started with.
    for (unsigned i = 0; i < n; ++i) {
        const auto address = a->GetInternalID(RakNet::UNASSIGNED_SYSTEM_ADDRESS, int(i));
        EXPECT_FALSE(address.IsUnassigned());
        EXPECT_EQ(address.GetPort(), portOf(*a));
    }
    EXPECT_EQ(a->GetMyBoundAddress(), loopback(portOf(*a)));
}

// --- connecting

TEST(Connect, AcceptedWithTheRightPasswordRefusedWithAWrongOne) {
    PeerPtr server = startPeer(16, 16, "tulip");
    PeerPtr good = startPeer(), bad = startPeer();
    connectPair(*good, *server, "tulip");
    EXPECT_EQ(good->NumberOfConnections(), 1);
    EXPECT_EQ(server->NumberOfConnections(), 1);
    EXPECT_EQ(good->GetConnectionState(loopback(portOf(*server))), RakNet::IS_CONNECTED);
    EXPECT_EQ(server->GetGuidFromSystemAddress(loopback(portOf(*good))), good->GetMyGUID());

    // The wrong password has the same length as the right one and differs only in its last letter,
    // so a check of the length or of a prefix alone would let it in.
    ASSERT_EQ(bad->Connect("127.0.0.1", portOf(*server), "tulix", 5), RakNet::CONNECTION_ATTEMPT_STARTED);
    Received refusal;
    ASSERT_TRUE(waitForId(*bad, ID_INVALID_PASSWORD, &refusal));
    EXPECT_EQ(refusal.data.size(), 2u);
    EXPECT_EQ(refusal.guid, server->GetMyGUID());
    // The refused peer must not take up a connection: the count still shows the good client only.
    EXPECT_EQ(server->NumberOfConnections(), 1);
}

// A UDP socket that receives and never answers.
class SilentPort {
public:
    // The zeroed sockaddr_in asks for port 0, so bind picks a free port and getsockname is needed
    // afterwards to learn it. The port comes back in network byte order, hence ntohs.
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    unsigned short port() const { return port_; }

private:
    // Held open until the destructor: while it is bound, datagrams to the port are queued unread,
    // and no other program can take the port over and answer.
    int fd_;
    unsigned short port_;
};

TEST(Connect, ResultsOfConnectItself) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    EXPECT_EQ(client->Connect(nullptr, 1, nullptr, 0), RakNet::INVALID_PARAMETER);
    // The .invalid top-level domain is reserved and never resolves, so this needs no particular
    // network setup.
    EXPECT_EQ(client->Connect("no-such-host.invalid", 1, nullptr, 0), RakNet::CANNOT_RESOLVE_DOMAIN_NAME);
    // A port that never answers keeps the first attempt in progress, however slow this thread.
    SilentPort silent;
    // One attempt names the host and the next gives its numeric address. The second is recognised
    // as a duplicate only if attempts are compared by resolved address, not by the text passed in.
    ASSERT_EQ(client->Connect("localhost", silent.port(), nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    EXPECT_EQ(client->Connect("127.0.0.1", silent.port(), nullptr, 0),
              RakNet::CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS);
    // The attempt on the silent port is still pending here, so this also shows that attempts to
    // different endpoints run side by side.
    ASSERT_EQ(client->Connect("localhost", portOf(*server), nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    ASSERT_TRUE(waitForId(*client, ID_CONNECTION_REQUEST_ACCEPTED));
    EXPECT_EQ(client->Connect("127.0.0.1", portOf(*server), nullptr, 0), RakNet::ALREADY_CONNECTED_TO_ENDPOINT);
    // Taken straight from GetInstance and never started, unlike the peers from startPeer: Connect
    // must refuse although its arguments are fine.
    PeerPtr stopped(RakPeerInterface::GetInstance());
    EXPECT_EQ(stopped->Connect("127.0.0.1", portOf(*server), nullptr, 0), RakNet::INVALID_PARAMETER);
}

TEST(Connect, SeventeenthConnectionIsRefused) {
    PeerPtr server = startPeer(16, 16);
    // Keeps every client alive until the test ends; a client destroyed early would give up its
    // place on the server.
    std::vector<PeerPtr> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(startPeer());
        ASSERT_EQ(clients.back()->Connect("127.0.0.1", portOf(*server), nullptr, 0),
                  RakNet::CONNECTION_ATTEMPT_STARTED);
    }
    for (auto& c : clients) ASSERT_TRUE(waitForId(*c, ID_CONNECTION_REQUEST_ACCEPTED));
    // A client can hear of its acceptance before the server counts the connection, so the server's
    // count is polled. Without the wait the late client could arrive while the server still shows
    // a free place.
    const auto deadline = Clock::now() + 5s;
    while (server->NumberOfConnections() < 16 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server->NumberOfConnections(), 16);

    PeerPtr late = startPeer();
    ASSERT_EQ(late->Connect("127.0.0.1", portOf(*server), nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    Received refusal;
    ASSERT_TRUE(waitForId(*late, ID_NO_FREE_INCOMING_CONNECTIONS, &refusal));
    EXPECT_EQ(refusal.guid, server->GetMyGUID());
}


TEST(Connect, AttemptFailsAgainstASilentPortWithTheDefaultSchedule) {
    SilentPort silent;
    PeerPtr client = startPeer();
    const auto start = Clock::now();
    ASSERT_EQ(client->Connect("127.0.0.1", silent.port(), nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    Received failed;
    // The wait is longer than the 8000 ms upper bound below, so a slightly late failure is
    // reported with its measured time instead of as a missing message.
    ASSERT_TRUE(waitForId(*client, ID_CONNECTION_ATTEMPT_FAILED, &failed, 10s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 6400ms);  // 13 requests 500 ms apart, then one more interval
    EXPECT_LE(took, 8000ms);
    EXPECT_EQ(failed.from, loopback(silent.port()));
}

TEST(Connect, AttemptFailsSoonerWithFewerAttempts) {
    SilentPort silent;
    PeerPtr client = startPeer();
    const auto start = Clock::now();
    // The last two arguments are the attempt count and the interval in ms. By the same schedule as
    // the default one, 2 attempts make 3 requests 100 ms apart, the last followed by one more
    // interval: 300 ms, of which the bound below allows 20 ms of slack.
    ASSERT_EQ(client->Connect("127.0.0.1", silent.port(), nullptr, 0, nullptr, 0, 2, 100),
              RakNet::CONNECTION_ATTEMPT_STARTED);
    ASSERT_TRUE(waitForId(*client, ID_CONNECTION_ATTEMPT_FAILED, nullptr, 5s));
    EXPECT_GE(Clock::now() - start, 280ms);
}

// --- messages

TEST(Messages, EverySizeInEveryReliabilityArrivesIntact) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    std::vector<std::vector<uint8_t>> sent;
    // Four sizes times eight reliabilities use the tags 0x90 to 0xAF, so none repeats, and all lie
    // above RakNet's own identifiers and reach the application as ordinary messages.
    uint8_t tag = 0x90;
    // 5000 bytes do not fit in one datagram of usual size, so the last size also covers splitting
    // and reassembly, under the unreliable kinds as well.
    for (size_t size : {4u, 9u, 383u, 5000u}) {
        for (int r = UNRELIABLE; r < NUMBER_OF_RELIABILITIES; ++r) {
            sent.push_back(pattern(size, tag++));
            ASSERT_NE(sendTo(*client, sent.back(), PacketReliability(r), to), 0u);
            std::this_thread::sleep_for(1ms);  // unreliable data must not overflow the socket
        }
    }
    auto got = receiveUntil(*server, [&](const auto& g) { return g.size() >= sent.size(); });
    // Each message's first byte is its own tag: compare by tag, every message exactly once.
    std::multimap<uint8_t, std::vector<uint8_t>> expected, actual;
    // A multimap keeps entries with equal tags, so a message delivered twice makes the two sides
    // differ; a plain map would hide it.
    for (auto& m : sent) expected.emplace(m[0], m);
    for (auto& r : got) actual.emplace(r.data.at(0), r.data);
    EXPECT_EQ(actual, expected);

    // The receipts the _WITH_ACK_RECEIPT sends asked for.
    auto receipts = receiveUntil(*client, [](const auto& g) { return g.size() >= 12; }, 3s);
    // Three of the eight reliabilities ask for a receipt, which makes 12 over the four sizes. An
    // acknowledgement is five bytes: the identifier and the four-byte number that Send returned.
    size_t acked = 0;
    for (auto& r : receipts)
        if (r.data[0] == ID_SND_RECEIPT_ACKED && r.data.size() == 5) ++acked;
    EXPECT_GE(acked, 8u);  // the 8 reliable receipt sends; unreliable ones are ACKed or lost
}

TEST(Messages, OrderedPerChannel) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    constexpr int perChannel = 300;
    for (int i = 0; i < perChannel; ++i) {
        for (char channel = 0; channel < 4; ++channel) {
            // The index is stored high byte first: i = 299 becomes 0x01 0x2B, and the receiver
            // rebuilds 1 << 8 | 43 = 299. Lengthening the vector below leaves these four bytes in
            // place.
            std::vector<uint8_t> m = {0x90, uint8_t(channel), uint8_t(i >> 8), uint8_t(i)};
            if (i % 50 == 0) m.resize(3000, 0xEE);  // split messages in the stream too
            sendTo(*client, m, RELIABLE_ORDERED, to, channel);
        }
    }
    auto got = receiveUntil(*server, [&](const auto& g) { return g.size() >= 4 * perChannel; }, 10s);
    ASSERT_EQ(got.size(), 4u * perChannel);
    // A channel not seen before starts at 0, which is the first index expected on it.
    std::map<int, int> next;
    for (auto& r : got) {
        const int channel = r.data[1], index = r.data[2] << 8 | r.data[3];
        EXPECT_EQ(index, next[channel]) << "channel " << channel;
        // Continues from the index that arrived, not from the one expected, so a single gap is
        // reported once rather than for every message after it.
        next[channel] = index + 1;
    }
}

TEST(Messages, SendFromManyThreadsAtOnce) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    constexpr int threads = 4, each = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them, since they are joined below. Each thread sends on
        // its own channel, and only the total of 1000 is checked.
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) sendTo(*client, {0x90, uint8_t(t), uint8_t(i >> 8), uint8_t(i)}, RELIABLE_ORDERED, to, char(t));
        });
    }
    for (auto& s : senders) s.join();
    auto got = receiveUntil(*server, [&](const auto& g) { return g.size() >= threads * each; }, 10s);
    EXPECT_EQ(got.size(), size_t(threads * each));
}

TEST(Messages, SendingAndReceivingWhileThePeerShutsDownAndRestarts) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    std::atomic<bool> stop{false};
    // Counts accepted sends only: while the client is down Send may return 0, and the loop simply
    // tries again.
    std::atomic<int> receipts{0};
    std::thread sender([&] {
        while (!stop) {
            if (sendTo(*client, {0x90, 1, 2, 3}, RELIABLE_ORDERED, to) != 0) ++receipts;
        }
    });
    // Receive is called right through every shutdown and restart, and each packet goes back to the
    // peer that handed it out.
    std::thread reader([&] {
        while (!stop) {
            if (RakNet::Packet* p = client->Receive()) client->DeallocatePacket(p);
        }
    });
    // The server reads too: a server whose application never reads holds its senders back
    // once its queue is full, and the disconnection notifications would wait behind the flood.
    std::atomic<bool> serverStop{false};
    std::thread serverReader([&] {
        while (!serverStop) {
            if (RakNet::Packet* p = server->Receive()) server->DeallocatePacket(p);
            else std::this_thread::yield();
        }
    });
    // Polls the connection count instead of waiting for ID_CONNECTION_REQUEST_ACCEPTED, because
    // the reader thread takes every packet off the client's queue and would swallow that message.
    auto waitConnected = [&] {
        const auto deadline = Clock::now() + 5s;
        while (client->NumberOfConnections() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return client->NumberOfConnections() == 1;
    };
    // The server is asked about the client by GUID because each restart binds port 0 again and may
    // change the client's address.
    const RakNet::RakNetGUID guid = client->GetMyGUID();
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(20ms);
        // Notifying the server frees its slot; the GUID lives on across the restart, and the
        // server would refuse it as already connected while the old slot lasted.
        client->Shutdown(100);
        // The server frees the old slot on the notification, or after its time-out when the
        // notification waited behind the flood for longer than the shutdown's 100 ms. A slot
        // that has taken the notification lingers until its ACK is out, no longer counted as
        // a connection but still refusing the GUID: wait until the slot itself is gone.
        const auto freed = Clock::now() + 15s;
        while (server->GetConnectionState(guid) != RakNet::IS_NOT_CONNECTED && Clock::now() < freed)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(server->GetConnectionState(guid), RakNet::IS_NOT_CONNECTED) << "round " << round;
        RakNet::SocketDescriptor sd(0, "127.0.0.1");
        ASSERT_EQ(client->Startup(8, &sd, 1), RakNet::RAKNET_STARTED);
        client->Connect("127.0.0.1", portOf(*server), nullptr, 0);
        ASSERT_TRUE(waitConnected()) << "round " << round;
    }
    // The client's threads stop first, while the server still drains its queue. The server's
    // reader must then be joined before the final check, or it could take the 0x91 message that
    // waitForId looks for.
    stop = true;
    sender.join();
    reader.join();
    serverStop = true;
    serverReader.join();
    EXPECT_GT(receipts.load(), 0);
    // The restarted peer is whole: it carries a message.
    sendTo(*client, {0x91, 7}, RELIABLE_ORDERED, to);
    // The flood used 0x90, so leftovers of it cannot be mistaken for this message.
    EXPECT_TRUE(waitForId(*server, 0x91));
}

TEST(Messages, SendToSelfAndUnconnectedTargets) {
    PeerPtr peer = startPeer();
    const std::vector<uint8_t> m = {0x90, 1, 2};
    // The peer has no connections: a message to its own GUID is handed back through its own
    // receive queue.
    EXPECT_NE(sendTo(*peer, m, RELIABLE, peer->GetMyGUID()), 0u);
    Received r;
    ASSERT_TRUE(waitForId(*peer, 0x90, &r, 1s));
    EXPECT_EQ(r.data, m);
    // Nothing to send, whether an empty message or a null pointer with a length of 3, is refused
    // with 0.
    EXPECT_EQ(sendTo(*peer, {}, RELIABLE, peer->GetMyGUID()), 0u);
    EXPECT_EQ(peer->Send(nullptr, 3, HIGH_PRIORITY, RELIABLE, 0, peer->GetMyGUID(), false), 0u);
    sendTo(*peer, m, RELIABLE, loopback(1));  // nobody there: nothing happens
    EXPECT_FALSE(waitForId(*peer, 0x90, nullptr, 100ms));
}

// --- disconnection and loss

struct Side {
    // Becomes the suffix of the generated test name, so it must be unique and use only characters
    // that GoogleTest accepts there.
    const char* name;
    bool clientCloses;
};
// Runs each TEST_P below twice, once with the client and once with the server ending the
// connection, as both roles must behave alike.
class Disconnect : public ::testing::TestWithParam<Side> {};

TEST_P(Disconnect, NotificationReachesBothApplications) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    RakPeerInterface& closer = GetParam().clientCloses ? *client : *server;
    RakPeerInterface& other = GetParam().clientCloses ? *server : *client;
    const auto otherAt = loopback(portOf(other));
    // True asks for a notification to the other side. The closer gets
    // ID_DISCONNECTION_NOTIFICATION as well, and both messages are awaited before the counts are
    // read, since closing is not finished when this call returns.
    closer.CloseConnection(otherAt, true);
    Received r;
    ASSERT_TRUE(waitForId(other, ID_DISCONNECTION_NOTIFICATION, &r));
    EXPECT_EQ(r.guid, closer.GetMyGUID());
    ASSERT_TRUE(waitForId(closer, ID_DISCONNECTION_NOTIFICATION, &r));
    EXPECT_EQ(r.from, otherAt);
    EXPECT_EQ(closer.NumberOfConnections(), 0);
    EXPECT_EQ(other.NumberOfConnections(), 0);
}

TEST_P(Disconnect, ShutdownWithBlockDurationNotifiesTheOtherSide) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    RakPeerInterface& closer = GetParam().clientCloses ? *client : *server;
    RakPeerInterface& other = GetParam().clientCloses ? *server : *client;
    // The block duration gives the notification up to 300 ms to go out before the sockets close;
    // with 0, as in the time-out test, the other side would have to find out by itself.
    closer.Shutdown(300);
    EXPECT_FALSE(closer.IsActive());
    EXPECT_TRUE(waitForId(other, ID_DISCONNECTION_NOTIFICATION));
}

TEST_P(Disconnect, VanishedPeerIsLostAfterTheTimeout) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    RakPeerInterface& watcher = GetParam().clientCloses ? *server : *client;
    // The unassigned address names no single connection, so this sets the default, and it is done
    // before connecting so that the new connection starts with it.
    watcher.SetTimeoutTime(1000, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    connectPair(*client, *server);
    RakPeerInterface& leaver = GetParam().clientCloses ? *client : *server;
    const auto start = Clock::now();
    leaver.Shutdown(0);  // sends nothing
    Received r;
    ASSERT_TRUE(waitForId(watcher, ID_CONNECTION_LOST, &r, 5s));
    // 100 ms below the time-out set above, because the silence is measured from the last datagram
    // heard, which may have come shortly before the clock was read.
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(watcher.NumberOfConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, Disconnect, ::testing::Values(Side{"ClientCloses", true}, Side{"ServerCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Disconnect, CloseWithoutNotificationIsLostLocallyAtOnce) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    // False means no notification, so the client's own application is told ID_CONNECTION_LOST
    // instead. The 1 s wait is meant to be too short for an ordinary time-out to explain it.
    client->CloseConnection(loopback(portOf(*server)), false);
    EXPECT_TRUE(waitForId(*client, ID_CONNECTION_LOST, nullptr, 1s));
    EXPECT_EQ(client->NumberOfConnections(), 0);
}

// --- unconnected ping

TEST(UnconnectedPing, AnsweredWithTheResponseData) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    // The length of 9 leaves out the terminating zero, so the pong carries exactly the nine
    // letters.
    server->SetOfflinePingResponse("TRAMBOLIX", 9);
    ASSERT_TRUE(client->Ping("127.0.0.1", portOf(*server), false));
    Received pong;
    ASSERT_TRUE(waitForId(*client, ID_UNCONNECTED_PONG, &pong, 2s));
    // One identifier byte and a four-byte time come before the response data, which is why the
    // text is read from offset 5.
    ASSERT_EQ(pong.data.size(), 5u + 9u);
    EXPECT_EQ(std::string(pong.data.begin() + 5, pong.data.end()), "TRAMBOLIX");
    EXPECT_EQ(pong.guid, server->GetMyGUID());
    Received notice;
    // The pinged side's application hears of the ping too, but gets only the identifier byte, with
    // the sender's GUID in the packet's own field.
    ASSERT_TRUE(waitForId(*server, ID_UNCONNECTED_PING, &notice, 2s));
    EXPECT_EQ(notice.data.size(), 1u);
    EXPECT_EQ(notice.guid, client->GetMyGUID());
}

}  // namespace
