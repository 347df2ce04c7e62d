// The directory and game servers in one process on loopback: a server registers through
// its DirectoryLink and is listed with its code after proving its address; a registration
// that proves nothing is never listed; lookups are rate-limited; a full list gives way to
// the newest server; a silent or departed server is unlisted; a restarted directory lists
// the server again under the same code.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "Directory.h"
#include "GameServer.h"
#include "InviteCode.h"
#include "MessageIdentifiers.h"
#include "OwnedPeer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testpeer::PeerPtr;

uint64_t steadyMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The directory and any game servers, updated on a thread of their own; `skippedMs` moves the
// directory's clock ahead, as if that much time had passed.
class World {
public:
    explicit World(DirectoryConfig config) : directory(config, &directoryConsole) {
        if (!directory.start()) throw std::runtime_error("the directory did not start");
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard lock(mutex);
                    directory.update(steadyMs() + skippedMs);
                    for (auto& server : servers) server->update();
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~World() {
        stop_.store(true);
        thread_.join();
        std::lock_guard lock(mutex);
        for (auto& server : servers) server->shutDown();
        if (announceStop) directory.shutDown();
        else directory.peer->Shutdown(0);
    }

    unsigned short port() { return directory.peer->GetMyBoundAddress().GetPort(); }

    // What a console the world's thread writes to holds now.
    std::string read(const std::ostringstream& console) {
        std::lock_guard lock(mutex);
        return console.str();
    }

    GameServer& addServer(const std::string& name, std::ostream* console = nullptr) {
        auto server = std::make_unique<GameServer>("0", DEFAULT_PASSWORD, console ? console : &serverConsole);
        server->registerWith({"127.0.0.1", port()}, name);
        std::lock_guard lock(mutex);
        servers.push_back(std::move(server));
        return *servers.back();
    }

    // Waits for `done` (checked under the world's lock).
    bool waitFor(const std::function<bool()>& done, Clock::duration timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::mutex mutex;
    std::ostringstream directoryConsole;
    std::ostringstream serverConsole;
    Directory directory;
    std::vector<std::unique_ptr<GameServer>> servers;
    std::atomic<uint64_t> skippedMs{0};
    bool announceStop = true;  // the directory's shutdown notifies its connections

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

DirectoryConfig smallDirectory(size_t maxServers = 10) {
    DirectoryConfig c;
    c.port = 0;
    c.maxServers = maxServers;
    c.heartbeatSeconds = 1;
    return c;
}

// A bare peer connected to the directory: a player, or a forger speaking the messages itself.
class Visitor {
public:
    explicit Visitor(unsigned short directoryPort) : peer_(RakNet::RakPeerInterface::GetInstance()) {
        RakNet::SocketDescriptor any(0, "");
        peer_->Startup(2, &any, 1);
        directory_ = RakNet::SystemAddress("127.0.0.1", directoryPort);
        peer_->Connect("127.0.0.1", directoryPort, DIRECTORY_PASSWORD, int(std::strlen(DIRECTORY_PASSWORD)));
        connected = next(5s).value_or(Bytes{0}).at(0) == ID_CONNECTION_REQUEST_ACCEPTED;
    }
    void send(const Bytes& b) {
        peer_->Send(reinterpret_cast<const char*>(b.data()), int(b.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                    directory_, false);
    }
    // The next message from the directory.
    std::optional<Bytes> next(Clock::duration timeout = 3s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (RakNet::Packet* p = peer_->Receive()) {
                std::optional<Bytes> m;
                if (p->systemAddress == directory_ && p->length > 0) m = Bytes(p->data, p->data + p->length);
                peer_->DeallocatePacket(p);
                if (m) return m;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return std::nullopt;
    }
    std::optional<ServerListing> lookUp(const std::string& code, std::optional<Refusal>* refusal = nullptr) {
        send(encodeLookup(code));
        const auto answer = next();
        if (!answer) return std::nullopt;
        if (refusal) *refusal = decodeRefused(*answer);
        return decodeFound(*answer);
    }
    std::vector<ServerListing> list() {
        send(encodeListRequest());
        std::vector<ServerListing> all;
        while (auto m = next()) {
            auto page = decodeListPage(*m);
            if (!page) break;
            all.insert(all.end(), page->listings.begin(), page->listings.end());
            if (page->last) break;
        }
        return all;
    }
    bool connected = false;

private:
    PeerPtr peer_;
    RakNet::SystemAddress directory_;
};

TEST(DirectoryLoopback, AServerIsListedWithItsCodeAndFoundByIt) {
    World world(smallDirectory());
    GameServer& server = world.addServer("first");
    ASSERT_TRUE(world.waitFor([&] { return !server.directory->code.empty(); })) << world.read(world.serverConsole);
    const std::string code = server.directory->code;
    std::string consoleText;
    {
        std::lock_guard lock(world.mutex);
        consoleText = world.serverConsole.str();
        EXPECT_EQ(server.directory->reach, Reach::Direct) << "it answers pings from anywhere";
    }
    EXPECT_NE(consoleText.find("Invite code: " + formatInviteCode(code) + "\n"), std::string::npos) << consoleText;
    EXPECT_NE(consoleText.find("as direct."), std::string::npos) << consoleText;

    Visitor player(world.port());
    ASSERT_TRUE(player.connected);
    const auto found = player.lookUp(code);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "first");
    EXPECT_EQ(found->freeSeats, 8);
    EXPECT_EQ(found->address.GetPort(), server.peer->GetMyBoundAddress().GetPort());
    EXPECT_FALSE(found->password) << "the delivered password keeps nobody out";
    std::optional<Refusal> refusal;
    EXPECT_FALSE(player.lookUp("AAAAAAAA", &refusal));
    EXPECT_EQ(refusal, Refusal::UnknownCode);
    const auto all = player.list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, code);
}

// Both sides hear of an introduction and of a relay, each with the other's address as the
// directory sees it; the relay's tag is the same for both, and a code nobody has gets neither.
TEST(DirectoryLoopback, IntroductionsAndRelaysGoToBothSides) {
    World world(smallDirectory());
    GameServer& server = world.addServer("behind");
    ASSERT_TRUE(world.waitFor([&] { return !server.directory->code.empty(); }));
    const std::string code = server.directory->code;
    const RakNet::SystemAddress serverAt("127.0.0.1", server.peer->GetMyBoundAddress().GetPort());
    Visitor player(world.port());
    ASSERT_TRUE(player.connected);

    player.send(encodeIntroduce(code));
    const auto introduction = decodeIntroduction(player.next().value_or(Bytes{}));
    ASSERT_TRUE(introduction);
    EXPECT_EQ(introduction->peer, serverAt);
    EXPECT_GE(introduction->startInMs, Directory::INTRODUCTION_MARGIN_MS);
    EXPECT_TRUE(world.waitFor([&] { return world.serverConsole.str().find("is introduced") != std::string::npos; }));

    player.send(encodeRelayRequest(code));
    const auto relayed = decodeRelayed(player.next().value_or(Bytes{}));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->peer, serverAt);
    EXPECT_TRUE(world.waitFor([&] { return world.serverConsole.str().find("is relayed by the directory") != std::string::npos; }));

    for (const Bytes& request : {encodeIntroduce("AAAAAAAA"), encodeRelayRequest("AAAAAAAA")}) {
        player.send(request);
        EXPECT_EQ(decodeRefused(player.next().value_or(Bytes{})), Refusal::UnknownCode);
    }
}

TEST(DirectoryLoopback, ARegistrationWithoutItsProofIsNeverListed) {
    World world(smallDirectory());
    Visitor forger(world.port());
    ASSERT_TRUE(forger.connected);
    Registration r;
    r.version = "1.0";
    r.seats = 8;
    r.name = "forged";
    forger.send(encodeRegistration(r));
    const auto challenge = forger.next();
    ASSERT_TRUE(challenge && decodeChallenge(*challenge));
    // A blind sender cannot know the number: any other is refused and nothing is listed.
    forger.send(encodeProof(*decodeChallenge(*challenge) + 1));
    const auto answer = forger.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(decodeRefused(*answer), Refusal::Unproven);
    // A proof nobody asked for is refused too.
    forger.send(encodeProof(*decodeChallenge(*challenge)));
    EXPECT_EQ(decodeRefused(forger.next().value_or(Bytes{})), Refusal::Unproven);
    // A registration left unproven past the wait is forgotten, its connection closed.
    forger.send(encodeRegistration(r));
    ASSERT_TRUE(forger.next());
    world.skippedMs += Directory::IDLE_CONNECTION_MS + Directory::PROOF_WAIT_MS;
    const auto closed = forger.next(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at(0), ID_DISCONNECTION_NOTIFICATION);
    Visitor player(world.port());
    EXPECT_TRUE(player.list().empty());
    std::lock_guard lock(world.mutex);
    EXPECT_EQ(world.directory.list.size(), 0u);
}

TEST(DirectoryLoopback, LookupsPastTheBurstAreRefused) {
    World world(smallDirectory());
    Visitor guesser(world.port());
    ASSERT_TRUE(guesser.connected);
    int unknown = 0, tooMany = 0;
    for (int i = 0; i < int(Directory::REQUEST_BURST) + 3; ++i) {
        std::optional<Refusal> refusal;
        guesser.lookUp("AAAAAAAA", &refusal);
        unknown += refusal == Refusal::UnknownCode;
        tooMany += refusal == Refusal::TooManyRequests;
    }
    // A token or two may come back while the requests go round.
    EXPECT_GE(unknown, int(Directory::REQUEST_BURST));
    EXPECT_LE(unknown, int(Directory::REQUEST_BURST) + 1);
    EXPECT_EQ(unknown + tooMany, int(Directory::REQUEST_BURST) + 3);
}

TEST(DirectoryLoopback, ServersLeaveTheListWhenFullSilentOrGone) {
    World world(smallDirectory(2));
    GameServer& a = world.addServer("a");
    ASSERT_TRUE(world.waitFor([&] { return !a.directory->code.empty(); }));
    GameServer& b = world.addServer("b");
    ASSERT_TRUE(world.waitFor([&] { return !b.directory->code.empty(); }));
    GameServer& c = world.addServer("c");
    ASSERT_TRUE(world.waitFor([&] { return !c.directory->code.empty(); }));
    // The list holds two: the oldest heartbeat gave way, and its server registers again on
    // its own, pushing out the next oldest.
    ASSERT_TRUE(world.waitFor([&] { return world.directory.list.size() == 2; }));

    // Servers gone silent (their updates stopped) are unlisted after two heartbeats.
    {
        std::lock_guard lock(world.mutex);
        for (auto& s : world.servers) s->peer->Shutdown(0);
        world.skippedMs += 3 * 1000;
    }
    EXPECT_TRUE(world.waitFor([&] { return world.directory.list.size() == 0; }));
    const std::string console = world.read(world.directoryConsole);
    EXPECT_NE(console.find("missed two heartbeats"), std::string::npos) << console;
}

TEST(DirectoryLoopback, ARestartedDirectoryListsTheServerUnderItsCodeAndOneThatLeavesGoesAtOnce) {
    std::ostringstream serverConsole;
    std::unique_ptr<GameServer> server;
    std::string code;
    unsigned short port = 0;
    {
        World first(smallDirectory());
        port = first.port();
        GameServer& s = first.addServer("keeps its code", &serverConsole);
        ASSERT_TRUE(first.waitFor([&] { return !s.directory->code.empty(); }));
        std::lock_guard lock(first.mutex);
        code = s.directory->code;
        server = std::move(first.servers.back());
        first.servers.clear();
        first.announceStop = false;  // it ends as a crash would: the server hears nothing
    }
    DirectoryConfig again = smallDirectory();
    again.port = port;
    World second(again);
    {
        std::lock_guard lock(second.mutex);
        second.servers.push_back(std::move(server));
    }
    ASSERT_TRUE(second.waitFor([&] { return second.directory.list.findByCode(code) != nullptr; }))
        << second.read(serverConsole) << second.read(second.directoryConsole);
    const std::string serverLines = second.read(serverConsole);
    EXPECT_NE(serverLines.find("Lost the directory"), std::string::npos) << serverLines;

    std::unique_ptr<GameServer> leaving;
    {
        std::lock_guard lock(second.mutex);
        leaving = std::move(second.servers.back());
        second.servers.clear();
    }
    leaving->shutDown();
    EXPECT_TRUE(second.waitFor([&] { return second.directory.list.size() == 0; }, 2s));
    const std::string directoryLines = second.read(second.directoryConsole);
    EXPECT_NE(directoryLines.find("Unlisted " + formatInviteCode(code)), std::string::npos) << directoryLines;
}

}  // namespace
