// The server program against a real RakNet 4.081 client (the raknet-native addon, run by
// tests/server/interop/real_client.js): seated, fed states, moved and started; refused when
// the passwords differ (that client always presents an empty one); seated in a seat another
// player left when seats are reused; told at once when the server stops. And a real RakNet
// peer's unconnected ping (real_pinger.js) answered with the game's name and free seats.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "LanNamespaces.h"
#include "Process.h"
#include "RakNetNative.h"
#include "RakPeerInterface.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = TRAMBOLIX_SERVER_PROGRAM;
const std::string SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/server/interop/real_client.js";
const std::string PINGER = TRAMBOLIX_SOURCE_DIR "/tests/server/interop/real_pinger.js";
using raknetnative::ADDON;

struct RealClientRun {
    std::map<std::string, std::string> seen;  // the script's key=value lines
    ChildProcess::Result result;
};

class ServerInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PROGRAM.empty()) GTEST_SKIP() << "this build has no server program (no GUI)";
        SKIP_WITHOUT_RAKNET_NATIVE();
    }

    // Starts the server with the given password setting (none: the delivered default) and
    // runs the real client against it.
    RealClientRun runAgainstServer(std::optional<std::string> password) {
        startServer(password);
        return runRealClient();
    }

    void startServer(std::optional<std::string> password, std::vector<std::string> extraOptions = {}) {
        port = freeUdpPort();
        ChildProcess::Options options;
        options.environment = {{"TRAMBOLIX_PASSWORD", password}};
        std::vector<std::string> argv{PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(port)};
        argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
        server = std::make_unique<ChildProcess>(argv, options);
        EXPECT_TRUE(server->waitForLine("IP address for client to connect:", 10s));
    }

    RealClientRun runRealClient() {
        RealClientRun run;
        run.result = ChildProcess::run({"node", SCRIPT, ADDON, "127.0.0.1", std::to_string(port)}, 30s);
        std::istringstream lines(run.result.output);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) run.seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return run;
    }

    void TearDown() override {
        if (!server) return;
        server->sendSignal(SIGTERM);
        const std::optional<ExitStatus> status = server->waitForExit(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    }

    uint16_t port = 0;
    std::unique_ptr<ChildProcess> server;
};

// A player on a peer of our own, with the empty password the real client uses.
struct OwnPlayer {
    explicit OwnPlayer(uint16_t serverPort) : peer(RakNet::RakPeerInterface::GetInstance()) {
        RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
        started = peer->Startup(1, &descriptor, 1) == RakNet::RAKNET_STARTED &&
                  peer->Connect("127.0.0.1", serverPort, "", 0) == RakNet::CONNECTION_ATTEMPT_STARTED;
    }
    ~OwnPlayer() { RakNet::RakPeerInterface::DestroyInstance(peer); }
    OwnPlayer(const OwnPlayer&) = delete;
    OwnPlayer& operator=(const OwnPlayer&) = delete;

    // The seat's identifier (136 or 137) once it arrived.
    std::optional<uint8_t> seat() {
        for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
            if (p->length > 0 && (p->data[0] == 136 || p->data[0] == 137)) seated = p->data[0];
            peer->DeallocatePacket(p);
        }
        return seated;
    }

    RakNet::RakPeerInterface* peer;
    bool started = false;
    std::optional<uint8_t> seated;
};

TEST_F(ServerInteropTest, ARealClientIsSeatedFedStatesAndMovesAndStartsItsMatch) {
    const RealClientRun run = runAgainstServer("");
    ASSERT_TRUE(run.result.status && run.result.status->exitedWith(0))
        << (run.result.status ? run.result.status->describe() : "still running") << "\n" << run.result.output
        << run.result.errors;
    const std::map<std::string, std::string>& seen = run.seen;
    EXPECT_EQ(seen.count("timeout"), 0u) << "stuck in phase " << seen.at("timeout");
    EXPECT_EQ(seen.count("unexpected"), 0u) << "identifier " << seen.at("unexpected");
    EXPECT_EQ(seen.count("stateLength"), 0u) << "a state of " << seen.at("stateLength") << " bytes";
    ASSERT_EQ(seen.count("assigned"), 1u) << run.result.output;
    EXPECT_EQ(seen.at("assigned"), "136");
    EXPECT_EQ(seen.at("assignLength"), "383");
    EXPECT_EQ(seen.at("assignInPlay"), "0");
    ASSERT_EQ(seen.count("statesIn2s"), 1u) << run.result.output;
    // 30 a second; loose bounds, this is about the pacing, not about the machine's speed.
    const int states = std::stoi(seen.at("statesIn2s"));
    EXPECT_GE(states, 40);
    EXPECT_LE(states, 80);
    EXPECT_EQ(seen.count("positionApplied"), 1u) << run.result.output;
    EXPECT_EQ(seen.count("startApplied"), 1u) << run.result.output;
    EXPECT_TRUE(server->waitForLine("New connection from 127.0.0.1|", 5s));
}

TEST_F(ServerInteropTest, ARealClientWithTheWrongPasswordIsRefused) {
    const RealClientRun run = runAgainstServer(std::nullopt);
    ASSERT_TRUE(run.result.status && run.result.status->exitedWith(0))
        << (run.result.status ? run.result.status->describe() : "still running") << "\n" << run.result.output;
    EXPECT_EQ(run.seen.count("refused"), 1u) << run.result.output;
    EXPECT_EQ(run.seen.count("assigned"), 0u);
}

TEST_F(ServerInteropTest, ARealClientTakesTheSeatAnotherPlayerLeftWhenSeatsAreReused) {
    startServer("", {"--reuse-seats", "--max-per-address", "16"});  // the players share 127.0.0.1
    std::vector<std::unique_ptr<OwnPlayer>> players;
    for (int i = 0; i < 8; ++i) {
        players.push_back(std::make_unique<OwnPlayer>(port));
        ASSERT_TRUE(players.back()->started);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto allSeated = [&] {
        bool all = true;
        for (auto& p : players) all = p->seat().has_value() && all;
        return all;
    };
    while (!allSeated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(allSeated()) << "the eight players were not all seated";

    // One player 1 leaves (the script reads player 1's paddle); the real client, the ninth,
    // gets that seat.
    auto leaver = std::find_if(players.begin(), players.end(), [](auto& p) { return p->seated == 136; });
    ASSERT_NE(leaver, players.end());
    (*leaver)->peer->CloseConnection(RakNet::SystemAddress("127.0.0.1", port), true);
    const std::optional<std::string> freed = server->waitForLine("is free", 5s);
    ASSERT_TRUE(freed);
    EXPECT_NE(freed->find("Seat of player 1 in match "), std::string::npos) << *freed;

    const RealClientRun run = runRealClient();
    ASSERT_TRUE(run.result.status && run.result.status->exitedWith(0)) << run.result.output << run.result.errors;
    ASSERT_EQ(run.seen.count("assigned"), 1u) << run.result.output;
    EXPECT_EQ(run.seen.at("assigned"), "136");
    EXPECT_EQ(run.seen.at("assignInPlay"), "0") << "the pair's match starts afresh";
    EXPECT_EQ(run.seen.count("startApplied"), 1u) << run.result.output;
}

TEST_F(ServerInteropTest, ARealClientHearsAtOnceThatTheServerStopped) {
    startServer("");
    ChildProcess client({"node", SCRIPT, ADDON, "127.0.0.1", std::to_string(port), "stay"});
    ASSERT_TRUE(client.waitForLine("assigned=", 15s)) << "not seated";
    server->sendSignal(SIGTERM);
    // The client's time-out is 10 s; the notification comes long before it.
    const std::optional<std::string> ended = client.waitForLine("ended=", 5s);
    ASSERT_TRUE(ended) << "no notification";
    EXPECT_EQ(*ended, "ended=21") << "ID_DISCONNECTION_NOTIFICATION";
}

TEST_F(ServerInteropTest, ARealPeersPingOnTheLocalNetworkIsAnsweredWithTheFreeSeats) {
    LanNamespaces lan(2);  // 0: the server, 1: the real peer
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    ChildProcess lanServer(lan.inHost(0, {PROGRAM, "--headless", "--no-port-mapping", "--port", "5200"}));
    ASSERT_TRUE(lanServer.waitForLine("IP address for client to connect:", 10s));
    const ChildProcess::Result pinged =
        ChildProcess::run(lan.inHost(1, {"node", PINGER, ADDON, LanNamespaces::address(0), "5200"}), 20s);
    ASSERT_TRUE(pinged.status && pinged.status->exitedWith(0)) << pinged.output << pinged.errors;
    EXPECT_NE(pinged.output.find("pong=TRAMBOLIX, 8 of 8 seats free\n"), std::string::npos) << pinged.output;
    EXPECT_TRUE(lanServer.waitForLine("Ping from " + LanNamespaces::address(1) + "|", 5s));
}

}  // namespace
