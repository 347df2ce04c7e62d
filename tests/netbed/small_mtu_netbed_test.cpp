// Players behind routers whose links to them have a small MTU (1280, 576): our peers, the
// bots and a real RakNet peer connect across them, a 5000-byte reliable message crosses both
// ways, and our peers' datagrams fit the path, so the kernel fragments nothing.

#include "NetBedSupport.h"
#include "OwnedPeer.h"
#include "RakNetNative.h"
#include "RakPeerInterface.h"
#include "UdpSocket.h"

namespace {

using namespace netbed;
using RakNet::RakPeerInterface;

using raknetnative::ADDON;
const std::string REAL_PEER_SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/interop/real_peer.js";
constexpr size_t BIG_MESSAGE = 5000;
constexpr uint8_t BIG_TAG = 0x90;

using testpeer::PeerPtr;
using testpeer::pattern;

// Our peer, its socket in `host`'s namespace.
PeerPtr startPeerOn(const NetBed::Host& host, unsigned short maxIncoming) {
    NetBed::Inside inside(host);
    PeerPtr peer(RakPeerInterface::GetInstance());
    RakNet::SocketDescriptor sd(GAME_PORT, host.address.c_str());
    EXPECT_EQ(peer->Startup(4, &sd, 1), RakNet::RAKNET_STARTED);
    peer->SetMaximumIncomingConnections(maxIncoming);
    return peer;
}

// The next packet whose first byte is `id` (others are skipped), or none at the deadline.
std::optional<std::vector<uint8_t>> nextWithId(RakPeerInterface& peer, uint8_t id, RakNet::SystemAddress* from,
                                               Clock::duration timeout = 15s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (RakNet::Packet* p = peer.Receive()) {
            std::vector<uint8_t> data(p->data, p->data + p->length);
            if (from) *from = p->systemAddress;
            peer.DeallocatePacket(p);
            if (!data.empty() && data[0] == id) return data;
            continue;
        }
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

void sendBig(RakPeerInterface& peer, const RakNet::AddressOrGUID& to) {
    const auto m = pattern(BIG_MESSAGE, BIG_TAG);
    ASSERT_NE(peer.Send(reinterpret_cast<const char*>(m.data()), int(m.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                        to, false),
              0u);
}

// Fragments the kernel made or reassembled in these hosts.
long fragmentsIn(const std::vector<const NetBed::Host*>& hosts) {
    long total = 0;
    for (const NetBed::Host* h : hosts)
        total += NetBed::ipCounter(*h, "FragCreates") + NetBed::ipCounter(*h, "ReasmReqds");
    return total;
}

// A server host on the hub, and a player behind a router whose link to it has the MTU.
class SmallMtu : public NetBedTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        NetBedTest::SetUp();
        if (IsSkipped()) return;
        bed = std::make_unique<NetBed>("mtu" + std::to_string(GetParam()));
        serverHost = &bed->addHost("server");
        router = &bed->addRouter("router", {}, NetBed::Nat::None);
        player = &bed->addHostBehind(*router, "player", {.mtu = GetParam()});
    }
    std::vector<const NetBed::Host*> allHosts() const { return {serverHost, router, player}; }

    std::unique_ptr<NetBed> bed;
    const NetBed::Host* serverHost = nullptr;
    const NetBed::Host* router = nullptr;
    const NetBed::Host* player = nullptr;
};

// The socket tells a don't-fragment datagram too large for the link from one that leaves, so
// the handshake moves on to a smaller probe at once; ordinary datagrams are never refused.
TEST_P(SmallMtu, TheSocketRefusesOnlyDontFragmentDatagramsLargerThanTheLink) {
    RakNet::detail::UdpSocket socket;
    {
        NetBed::Inside inside(*player);
        ASSERT_EQ(socket.open(0, 0), RakNet::detail::UdpSocket::BindResult::Ok);
    }
    RakNet::SystemAddress to;
    to.FromStringExplicitPort(serverHost->address.c_str(), GAME_PORT);
    const size_t largestFitting = size_t(GetParam()) - 28;  // IP and UDP headers
    for (size_t size : {size_t(1464), size_t(1172), size_t(548)}) {
        const std::vector<uint8_t> bytes(size, 0);
        EXPECT_EQ(socket.sendTo(to, bytes, true), size <= largestFitting) << size << " bytes";
        EXPECT_TRUE(socket.sendTo(to, bytes, false)) << size << " bytes";
    }
}

TEST_P(SmallMtu, AFiveThousandByteMessageCrossesBothWaysBetweenOurPeersUnfragmented) {
    PeerPtr server = startPeerOn(*serverHost, 4);
    PeerPtr client = startPeerOn(*player, 0);
    ASSERT_EQ(client->Connect(serverHost->address.c_str(), GAME_PORT, nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
    RakNet::SystemAddress serverAt, clientAt;
    ASSERT_TRUE(nextWithId(*client, ID_CONNECTION_REQUEST_ACCEPTED, &serverAt));
    ASSERT_TRUE(nextWithId(*server, ID_NEW_INCOMING_CONNECTION, &clientAt));
    EXPECT_EQ(clientAt.ToString(false), player->address);

    sendBig(*server, clientAt);
    sendBig(*client, serverAt);
    EXPECT_EQ(nextWithId(*client, BIG_TAG, nullptr), pattern(BIG_MESSAGE, BIG_TAG));
    EXPECT_EQ(nextWithId(*server, BIG_TAG, nullptr), pattern(BIG_MESSAGE, BIG_TAG));
    // Every datagram fitted the path: no host cut one into fragments or put one together.
    EXPECT_EQ(fragmentsIn(allHosts()), 0);
}

// A real RakNet 4.081 client behind the small link, our server on the hub. Real RakNet on
// Linux probes without "don't fragment", so its first probe arrives in fragments and both
// sides use MTU 1492 on a smaller path: the kernel fragments its datagrams, and ours to it.
TEST_P(SmallMtu, AFiveThousandByteMessageCrossesBothWaysWithARealRakNetClient) {
    SKIP_WITHOUT_RAKNET_NATIVE();
    PeerPtr server = startPeerOn(*serverHost, 4);
    ChildProcess::Options o;
    o.pipeInput = true;
    ChildProcess real(NetBed::inHost(*player, {"node", REAL_PEER_SCRIPT, ADDON, "client", serverHost->address,
                                               std::to_string(GAME_PORT)}),
                      o);
    RakNet::SystemAddress clientAt;
    ASSERT_TRUE(nextWithId(*server, ID_NEW_INCOMING_CONNECTION, &clientAt));
    ASSERT_TRUE(real.waitForLine("event 16 96", 10s));  // ID_CONNECTION_REQUEST_ACCEPTED
    sendBig(*server, clientAt);
    real.writeInput("send " + std::to_string(BIG_MESSAGE) + " " + std::to_string(BIG_TAG) + "\n");
    EXPECT_TRUE(real.waitForLine("message " + std::to_string(BIG_MESSAGE) + " " + std::to_string(BIG_TAG) + " ok", 15s))
        << "the real client did not get the message";
    EXPECT_EQ(nextWithId(*server, BIG_TAG, nullptr), pattern(BIG_MESSAGE, BIG_TAG));
    // What real RakNet does here, for the record: fragments made and reassembled per host.
    for (const NetBed::Host* h : allHosts()) {
        RecordProperty(h->name + "_FragCreates", static_cast<int>(NetBed::ipCounter(*h, "FragCreates")));
        RecordProperty(h->name + "_ReasmReqds", static_cast<int>(NetBed::ipCounter(*h, "ReasmReqds")));
    }
    real.closeInput();
}

INSTANTIATE_TEST_SUITE_P(Links, SmallMtu, ::testing::Values(1280, 576));

// One player behind an MTU-1280 link, its opponent behind an MTU-576 link, each through a
// router of its own: both are seated and see the match go on, and no host fragments.
class SmallMtuMatch : public NetBedTest {};

TEST_F(SmallMtuMatch, BotsOn1280And576LinksAreSeatedAndPlayUnfragmented) {
    NetBed bed("mtumatch");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& router1 = bed.addRouter("r1", {}, NetBed::Nat::None);
    const NetBed::Host& router2 = bed.addRouter("r2", {}, NetBed::Nat::None);
    const NetBed::Host& a = bed.addHostBehind(router1, "a", {.mtu = 1280});
    const NetBed::Host& b = bed.addHostBehind(router2, "b", {.mtu = 576});
    auto server = startServerOn(serverHost);
    ASSERT_FALSE(headingAddresses(*server).empty()) << transcript(*server);
    auto first = startBotOn(a, serverHost.address, QUICK_SEED_A, 0);
    ASSERT_TRUE(waitForLine(*first, "Seated as player 1", {server.get()}, SEAT_DEADLINE)) << transcript(*first);
    auto second = startBotOn(b, serverHost.address, QUICK_SEED_B, 0);
    ASSERT_TRUE(waitForLine(*second, "Seated as player 2", {server.get(), first.get()}, SEAT_DEADLINE))
        << transcript(*second);
    // The record reaches both over every link: each sees the scores change.
    EXPECT_TRUE(waitForScoreLines(*first, 4, {server.get(), second.get()}, 60s)) << transcript(*first);
    EXPECT_TRUE(waitForScoreLines(*second, 4, {server.get(), first.get()}, 60s)) << transcript(*second);
    expectNoConnectionLost({first.get(), second.get(), server.get()});
    EXPECT_EQ(fragmentsIn({&serverHost, &router1, &router2, &a, &b}), 0);
}

}  // namespace
