// Our peer against a real RakNet 4.081 peer (the raknet-native addon, run by real_peer.js):
// a real client to our server, our client to a real server, messages both ways, disconnection
// both ways, a refused password, and a quiet 40-second session that neither side drops.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Process.h"
#include "OwnedPeer.h"
#include "RakNetNative.h"
#include "RakPeerInterface.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;
using RakNet::RakPeerInterface;
using Clock = std::chrono::steady_clock;

using raknetnative::ADDON;
// Built by joining two adjacent literals, so TRAMBOLIX_SOURCE_DIR must expand to a string literal,
// not to a variable.
const std::string SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/interop/real_peer.js";
// The position in this list also picks the tag, so both sides must walk it in the same order: 383
// is at index 2 and travels with 0x92, which the script's lines write as 146.
const std::vector<size_t> SIZES = {4, 9, 383, 5000};
// The tags run from 0x90 to 0x93 for the four sizes. They are cast to uint8_t, so a list of more
// than 112 sizes would wrap past 0xFF.
constexpr uint8_t FIRST_TAG = 0x90;

using testpeer::PeerPtr;
using testpeer::pattern;

// The real peer in its Node process, spoken to in lines.
class RealPeer {
public:
    explicit RealPeer(std::vector<std::string> args) : child_(command(std::move(args)), options()) {}
    // Reads and passes over every line until the wanted one comes. Waits must therefore follow the
    // order in which the script prints: waiting for a later line first consumes the earlier one,
    // and a second wait would not find it.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // The limit covers the whole wait, not each line: with 10 s allowed and 4 s spent on
            // other lines, the next read gets 6 s.
            auto got = child_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!got) return false;
            if (*got == line) return true;
        }
        return false;
    }
    void command(const std::string& line) { child_.writeInput(line + "\n"); }
    const std::vector<std::string>& lines() const { return child_.outputLines(); }
    bool saw(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    // The script sees the addon's path first, then the role, "client" or "server", and that role's
    // own arguments. Being static, this can run in the constructor's initializer, before child_
    // exists.
    static std::vector<std::string> command(std::vector<std::string> args) {
        std::vector<std::string> argv = {"node", SCRIPT, ADDON};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Without a piped input, command() would have no way to reach the script.
    static ChildProcess::Options options() {
        ChildProcess::Options o;
        o.pipeInput = true;
        return o;
    }
    ChildProcess child_;
};

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_RAKNET_NATIVE();
    }

    // Tests that only connect outwards pass 0 for maxIncoming, so nobody can connect to them; the
    // 16 slots given to Startup are still there for outgoing connections.
    static PeerPtr startPeer(unsigned short maxIncoming, const std::string& password = {}) {
        PeerPtr peer(RakPeerInterface::GetInstance());
        peer->SetIncomingPassword(password.data(), int(password.size()));
        // Port 0 lets the system pick a free port, so tests never fight over a fixed one. portOf()
        // reads the real number back, which works only after Startup has bound the socket.
        RakNet::SocketDescriptor sd(0, "127.0.0.1");
        // An EXPECT, because an ASSERT returns without a value and cannot be used in a function
        // that returns one.
        EXPECT_EQ(peer->Startup(16, &sd, 1), RakNet::RAKNET_STARTED);
        peer->SetMaximumIncomingConnections(maxIncoming);
        return peer;
    }
    static std::string portOf(RakPeerInterface& p) { return std::to_string(p.GetMyBoundAddress().GetPort()); }

    // The next packet, or an empty vector at the deadline.
    static std::vector<uint8_t> next(RakPeerInterface& peer, RakNet::SystemAddress* from = nullptr,
                                     std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Receive does not block. A null result means nothing is waiting yet, and the loop
            // then sleeps for 1 ms before it asks again.
            if (RakNet::Packet* p = peer.Receive()) {
                // The bytes and the sender's address are copied out before DeallocatePacket, since
                // the packet may not be touched after it.
                std::vector<uint8_t> data(p->data, p->data + p->length);
                if (from) *from = p->systemAddress;
                peer.DeallocatePacket(p);
                return data;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Empty can only mean the deadline passed, because a packet carries at least its id byte.
        return {};
    }
    // A failed ASSERT leaves only this function. The calling test goes on, and its waits for the
    // missing messages then fail as well.
    static void sendAll(RakPeerInterface& peer, const RakNet::AddressOrGUID& to) {
        for (size_t i = 0; i < SIZES.size(); ++i) {
            const auto m = pattern(SIZES[i], uint8_t(FIRST_TAG + i));
            // All four go reliable and ordered on channel 0, which is what lets the receiving
            // checks expect them in the order of SIZES. Send returns 0 when it refuses a message.
            ASSERT_NE(peer.Send(reinterpret_cast<const char*>(m.data()), int(m.size()), HIGH_PRIORITY, RELIABLE_ORDERED,
                                0, to, false),
                      0u);
        }
    }
    static void expectAllFromReal(RealPeer& real) {
        // The expected lines are "message 4 144 ok", "message 9 145 ok", "message 383 146 ok" and
        // "message 5000 147 ok". Other lines in between are passed over by waitFor.
        for (size_t i = 0; i < SIZES.size(); ++i)
            EXPECT_TRUE(real.waitFor("message " + std::to_string(SIZES[i]) + " " + std::to_string(FIRST_TAG + i) + " ok"))
                << "size " << SIZES[i];
    }
    static void expectAllFromOurs(RakPeerInterface& peer) {
        // Stricter than the check on the real side: each packet is compared whole and nothing is
        // skipped, so a stray notification between two messages fails the test.
        for (size_t i = 0; i < SIZES.size(); ++i) EXPECT_EQ(next(peer), pattern(SIZES[i], uint8_t(FIRST_TAG + i)));
    }
};

// --- a real client connecting to our server

class RealClient : public Interop {
protected:
    PeerPtr server;
    // A pointer, because the process can only be started once the server's port is known, which is
    // in connect(). Declared after server, it is also destroyed before it.
    std::unique_ptr<RealPeer> client;
    RakNet::SystemAddress clientAt;

    void connect(const std::string& password = {}) {
        server = startPeer(16, password);
        client = std::make_unique<RealPeer>(std::vector<std::string>{"client", "127.0.0.1", portOf(*server)});
    }
    void SetUp() override {
        Interop::SetUp();
        // A skip in the base SetUp() returns from that function only. Without this check the
        // fixture would go on to start a process that has no addon to load.
        if (IsSkipped()) return;
        connect();
        ASSERT_TRUE(client->waitFor("event 16 96"));  // ID_CONNECTION_REQUEST_ACCEPTED, 96 bytes
        const auto incoming = next(*server, &clientAt);
        // An ASSERT on the size, so that the empty vector of a time-out stops here and is never
        // indexed on the next line.
        ASSERT_EQ(incoming.size(), 94u);
        EXPECT_EQ(incoming[0], ID_NEW_INCOMING_CONNECTION);
    }
};

TEST_F(RealClient, MessagesOfEverySizeBothWaysInOrder) {
    // Our side sends first and the real one answers only after all four have arrived, so a failure
    // shows which direction broke.
    sendAll(*server, clientAt);
    expectAllFromReal(*client);
    for (size_t i = 0; i < SIZES.size(); ++i)
        client->command("send " + std::to_string(SIZES[i]) + " " + std::to_string(FIRST_TAG + i));
    expectAllFromOurs(*server);
}

TEST_F(RealClient, ItsCloseReachesOurApplication) {
    client->command("close");
    EXPECT_EQ(next(*server), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    // The count is read after the notification has been received, so the slot must be free by the
    // time the application hears of the disconnection.
    EXPECT_EQ(server->NumberOfConnections(), 0);
}

TEST_F(RealClient, OurCloseReachesItsApplication) {
    // The true asks for a notification to the other side. Our own application then gets one too,
    // which the test checks after the real client has seen its copy.
    server->CloseConnection(clientAt, true);
    EXPECT_TRUE(client->waitFor("event 21 1"));  // ID_DISCONNECTION_NOTIFICATION
    EXPECT_EQ(next(*server), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    EXPECT_EQ(server->NumberOfConnections(), 0);
}

TEST_F(Interop, RealClientWithoutThePasswordIsRefused) {
    PeerPtr server = startPeer(16, "tulip");
    // The script is given no password, while the server demands one.
    RealPeer client({"client", "127.0.0.1", portOf(*server)});
    EXPECT_TRUE(client.waitFor("event 24 2"));  // the 9-bit ID_INVALID_PASSWORD, as RakNet reads it
    EXPECT_EQ(server->NumberOfConnections(), 0);
    // Nothing is expected here, so the wait is cut to 500 ms; the default would cost the full 10 s
    // on every successful run.
    EXPECT_TRUE(next(*server, nullptr, 500ms).empty());
}

TEST_F(Interop, RealClientFindsNoFreeIncomingConnection) {
    PeerPtr server = startPeer(0);
    RealPeer client({"client", "127.0.0.1", portOf(*server)});
    EXPECT_TRUE(client.waitFor("event 20 1"));  // ID_NO_FREE_INCOMING_CONNECTIONS
}

TEST_F(Interop, UnconnectedPingsAreAnsweredBothWays) {
    PeerPtr server = startPeer(16);
    server->SetOfflinePingResponse("TRAMBOLIX", 9);
    RealPeer client({"client", "127.0.0.1", portOf(*server)});
    ASSERT_TRUE(client.waitFor("event 16 96"));
    // Takes the connection packet off the queue, so that the next one read below is the ping.
    EXPECT_EQ(next(*server)[0], ID_NEW_INCOMING_CONNECTION);
    client.command("ping");
    EXPECT_TRUE(client.waitFor("event 28 14"));  // ID_UNCONNECTED_PONG: id, 4 time bytes, the 9 bytes
    EXPECT_EQ(next(*server), std::vector<uint8_t>{ID_UNCONNECTED_PING});

    const uint16_t port = freeUdpPort();
    RealPeer realServer({"server", std::to_string(port)});
    // An offline ping is a single datagram that is not sent again. Sent before the real server has
    // its socket open, it would be lost and the test would fail.
    ASSERT_TRUE(realServer.waitFor("ready"));
    PeerPtr pinger = startPeer(0);
    ASSERT_TRUE(pinger->Ping("127.0.0.1", port, false));
    const auto pong = next(*pinger);
    // Five bytes are the id and the 4 time bytes. Whatever the real server appends after them is
    // left open.
    ASSERT_GE(pong.size(), 5u);
    EXPECT_EQ(pong[0], ID_UNCONNECTED_PONG);
}

// --- our client connecting to a real server

class RealServer : public Interop {
protected:
    PeerPtr client;
    std::unique_ptr<RealPeer> server;
    RakNet::SystemAddress serverAt;

    void SetUp() override {
        Interop::SetUp();
        if (IsSkipped()) return;
        // The real server needs its port as an argument before it starts, so a free one is looked
        // up here instead of being read back as portOf() does.
        const uint16_t port = freeUdpPort();
        server = std::make_unique<RealPeer>(std::vector<std::string>{"server", std::to_string(port)});
        ASSERT_TRUE(server->waitFor("ready"));
        client = startPeer(0);
        // The return value only says that the attempt began. Its result arrives later as a packet,
        // which also supplies serverAt.
        ASSERT_EQ(client->Connect("127.0.0.1", port, nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
        const auto accepted = next(*client, &serverAt);
        ASSERT_EQ(accepted.size(), 96u);
        EXPECT_EQ(accepted[0], ID_CONNECTION_REQUEST_ACCEPTED);
        // Both ends must report the connection before a test body runs, or a test could send or
        // close while the real side is still in its handshake.
        ASSERT_TRUE(server->waitFor("event 19 94"));  // ID_NEW_INCOMING_CONNECTION, 94 bytes
    }
};

TEST_F(RealServer, MessagesOfEverySizeBothWaysInOrder) {
    sendAll(*client, serverAt);
    expectAllFromReal(*server);
    for (size_t i = 0; i < SIZES.size(); ++i)
        server->command("send " + std::to_string(SIZES[i]) + " " + std::to_string(FIRST_TAG + i));
    expectAllFromOurs(*client);
}

TEST_F(RealServer, OurCloseReachesItsApplication) {
    client->CloseConnection(serverAt, true);
    EXPECT_TRUE(server->waitFor("event 21 1"));
    EXPECT_EQ(next(*client), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
}

TEST_F(RealServer, ItsShutdownReachesOurApplication) {
    server->command("close");
    EXPECT_EQ(next(*client), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    EXPECT_EQ(client->NumberOfConnections(), 0);
}

// --- both directions at once, left quiet for 40 s: only pings, pongs, ACKs and keep-alives
// flow, and the real client's 10 s time-out would end the session if any of ours were wrong.

TEST_F(Interop, QuietFortySecondSessionStaysUpBothWays) {
    PeerPtr ourServer = startPeer(16);
    ourServer->SetOccasionalPing(true);
    RealPeer realClient({"client", "127.0.0.1", portOf(*ourServer)});
    ASSERT_TRUE(realClient.waitFor("event 16 96"));

    const uint16_t port = freeUdpPort();
    RealPeer realServer({"server", std::to_string(port)});
    ASSERT_TRUE(realServer.waitFor("ready"));
    PeerPtr ourClient = startPeer(0);
    ASSERT_EQ(ourClient->Connect("127.0.0.1", port, nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    ASSERT_TRUE(realServer.waitFor("event 19 94"));

    RakNet::SystemAddress realClientAt, realServerAt;
    // The connection packets are taken off both queues now, so that the queues must be empty after
    // the quiet time.
    EXPECT_EQ(next(*ourServer, &realClientAt)[0], ID_NEW_INCOMING_CONNECTION);
    EXPECT_EQ(next(*ourClient, &realServerAt)[0], ID_CONNECTION_REQUEST_ACCEPTED);

    // Nobody calls Receive during these 40 s, so whatever our peers report meanwhile stays queued
    // for the checks below.
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(ourServer->NumberOfConnections(), 1);
    EXPECT_EQ(ourClient->NumberOfConnections(), 1);
    EXPECT_TRUE(next(*ourServer, nullptr, 1ms).empty());  // no loss or disconnection reported
    EXPECT_TRUE(next(*ourClient, nullptr, 1ms).empty());
    // RakNet gives -1 while no ping has been measured, so 0 or more proves that a pong came back.
    EXPECT_GE(ourServer->GetLastPing(realClientAt), 0);

    // Still carrying data, and neither real side saw anything but the connection.
    sendAll(*ourServer, realClientAt);
    expectAllFromReal(realClient);
    sendAll(*ourClient, realServerAt);
    expectAllFromReal(realServer);
    // Goes through all the output, including lines that waitFor passed over. A disconnection or a
    // lost connection would appear as another event line and fail here.
    auto onlyConnected = [](const RealPeer& real, const std::string& connectedEvent) {
        for (const auto& l : real.lines()) {
            const bool harmless = l == "ready" || l == connectedEvent || l.rfind("message", 0) == 0 ||
                                  l.rfind("Unknown bind__()", 0) == 0;  // the addon's failed IPv6 socket
            EXPECT_TRUE(harmless) << l;
        }
    };
    onlyConnected(realClient, "event 16 96");
    onlyConnected(realServer, "event 19 94");
}

}  // namespace
