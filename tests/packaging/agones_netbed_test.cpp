// The server's --agones mode against a stand-in for the Agones SDK sidecar (agones_sidecar.js,
// made from the SDK's published service definition), as in a pod: the server, the sidecar and
// the players on one host of the network bed, talking over its loopback. Ready once the port
// answers, and not before the sidecar is up; the free seats as a label after every change,
// Allocate with the first player;
// health pings while it runs; service to players while the sidecar fails; Shutdown on
// SIGTERM, and with --exit-when-empty once the last player has left. And the manifests of
// deploy/agones, checked as far as that can be done without Kubernetes. Skipped without root
// (the bed), Node or the npm packages of tests/interop (./trambolix test installs both).

#include <csignal>
#include <filesystem>

#include "NetBedSupport.h"

namespace {

using namespace netbed;

const std::string SIDECAR = std::string(TRAMBOLIX_SOURCE_DIR) + "/tests/packaging/agones_sidecar.js";
const std::string NODE_MODULES = std::string(TRAMBOLIX_SOURCE_DIR) + "/tests/interop/node_modules";

std::string labelCall(int freeSeats) {
    return R"(CALL setLabel {"key":"free-seats","value":")" + std::to_string(freeSeats) + "\"}";
}

// Like waitForLine, but only lines printed from now on count.
bool waitForNewLine(ChildProcess& child, const std::string& text, const std::vector<ChildProcess*>& others,
                    Clock::duration timeout) {
    const size_t seen = child.outputLines().size();
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        drain(others);
        child.readLine(std::chrono::milliseconds(20));
        const auto& lines = child.outputLines();
        for (size_t i = seen; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
}

int countOf(const ChildProcess& child, const std::string& text) {
    int n = 0;
    for (const std::string& line : child.outputLines()) n += line.find(text) != std::string::npos;
    return n;
}

// Why the Node side of the tests cannot run here, or none.
std::optional<std::string> nodeMissing() {
    if (!ChildProcess::run({"sh", "-c", "command -v node"}, 5s).status->exitedWith(0))
        return "the Agones tests need Node (apt-get install nodejs)";
    for (const char* package : {"@google-cloud/agones-sdk/lib/sdk_grpc_pb.js", "yaml/package.json"})
        if (!std::filesystem::exists(NODE_MODULES + "/" + package))
            return "the Agones tests need the npm packages of tests/interop (cd tests/interop && npm ci --ignore-scripts)";
    return std::nullopt;
}

// The pod's own port for the sidecar's REST gateway: Agones's default.
constexpr uint16_t SIDECAR_PORT = 9358;

class AgonesMode : public NetBedTest {
protected:
    void SetUp() override {
        NetBedTest::SetUp();
        if (IsSkipped()) return;
        if (auto reason = nodeMissing()) GTEST_SKIP() << *reason;
    }

    // The pod: one host of a bed, made by each test that plays.
    const NetBed::Host& makePod() {
        bed = std::make_unique<NetBed>("agones");
        return bed->addHost("pod");
    }
    std::unique_ptr<ChildProcess> startServer(std::vector<std::string> options) {
        std::vector<std::string> argv{SERVER_PROGRAM, "--headless", "--port", std::to_string(GAME_PORT), "--agones"};
        argv.insert(argv.end(), options.begin(), options.end());
        ChildProcess::Options environment;
        environment.environment = {{"AGONES_SDK_HTTP_PORT", std::to_string(SIDECAR_PORT)}};
        return std::make_unique<ChildProcess>(NetBed::inHost(*pod, argv), environment);
    }
    std::unique_ptr<ChildProcess> startSidecar() {
        ChildProcess::Options control;
        control.pipeInput = true;
        return std::make_unique<ChildProcess>(
            NetBed::inHost(*pod, {"node", SIDECAR, std::to_string(SIDECAR_PORT), std::to_string(GAME_PORT)}), control);
    }
    std::unique_ptr<ChildProcess> startPlayer(uint64_t seed) {
        return std::make_unique<ChildProcess>(NetBed::inHost(
            *pod, {CLIENT_PROGRAM, "127.0.0.1", "--port", std::to_string(GAME_PORT), "--bot", "--headless", "--seed",
                   std::to_string(seed)}));
    }

    std::unique_ptr<NetBed> bed;
    const NetBed::Host* pod = nullptr;
};

TEST_F(AgonesMode, ReadyLabelsHealthAndShutdownInTheirOrderWhateverTheSidecarDoes) {
    pod = &makePod();
    // The sidecar comes up after the server, as it may in a pod: the server retries.
    auto server = startServer({"--reuse-seats"});
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);
    drainFor({server.get()}, 1s);
    auto sidecar = startSidecar();
    std::vector<ChildProcess*> both{server.get()};
    ASSERT_TRUE(waitForLine(*sidecar, "LISTENING", both, 10s)) << transcript(*sidecar);
    ASSERT_TRUE(waitForLine(*sidecar, "PROBE", both, 5s)) << transcript(*sidecar);
    const auto& calls = sidecar->outputLines();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "CALL ready {}") << "Ready must be the first call";
    EXPECT_TRUE(printed(*sidecar, "PROBE answered")) << "Ready came before the game port answered";
    ASSERT_TRUE(waitForLine(*sidecar, labelCall(8), both, 5s)) << transcript(*sidecar);

    // Health every 2 s: at least two more in 4.5 s.
    const int healthBefore = countOf(*sidecar, "CALL health");
    drainFor({server.get(), sidecar.get()}, 4500ms);
    EXPECT_GE(countOf(*sidecar, "CALL health") - healthBefore, 2) << transcript(*sidecar);

    auto first = startPlayer(11);
    ASSERT_TRUE(waitForLine(*sidecar, labelCall(7), {server.get(), first.get()}, 10s)) << transcript(*sidecar);
    // In use: a fleet that scales down must not take it.
    ASSERT_TRUE(waitForLine(*sidecar, "CALL allocate {}", {server.get(), first.get()}, 5s)) << transcript(*sidecar);
    auto second = startPlayer(12);
    std::vector<ChildProcess*> all{server.get(), first.get(), second.get()};
    ASSERT_TRUE(waitForLine(*sidecar, labelCall(6), all, 10s)) << transcript(*sidecar);
    second->sendSignal(SIGTERM);
    ASSERT_TRUE(waitForNewLine(*sidecar, labelCall(7), all, 10s)) << transcript(*sidecar);

    // A failing sidecar: players are still served, and the label catches up once it answers.
    sidecar->writeInput("fail\n");
    auto third = startPlayer(13);
    all.push_back(third.get());
    EXPECT_TRUE(waitForLine(*third, "Seated as player", all, 10s)) << transcript(*third);
    ASSERT_TRUE(waitForNewLine(*sidecar, "FAILED setLabel", all, 5s)) << transcript(*sidecar);
    sidecar->writeInput("ok\n");
    EXPECT_TRUE(waitForNewLine(*sidecar, labelCall(6), all, 5s)) << transcript(*sidecar);

    server->sendSignal(SIGTERM);
    EXPECT_TRUE(waitForLine(*sidecar, "CALL shutdown {}", all, 5s)) << transcript(*sidecar);
    const std::optional<ExitStatus> status = server->waitForExit(5s);
    ASSERT_TRUE(status) << transcript(*server);
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_TRUE(waitForLine(*first, "ID_DISCONNECTION_NOTIFICATION", {sidecar.get()}, 5s)) << transcript(*first);
    EXPECT_EQ(countOf(*sidecar, "CALL ready"), 1);
}

TEST_F(AgonesMode, ExitWhenEmptyShutsDownOnceTheLastPlayerHasLeft) {
    pod = &makePod();
    auto sidecar = startSidecar();
    ASSERT_TRUE(waitForLine(*sidecar, "LISTENING", {}, 10s)) << transcript(*sidecar);
    auto server = startServer({"--reuse-seats", "--exit-when-empty"});
    ASSERT_TRUE(waitForLine(*sidecar, labelCall(8), {server.get()}, 10s)) << transcript(*sidecar);
    // Empty from the start is not empty at the end: the server waits for players.
    drainFor({server.get(), sidecar.get()}, 1s);
    ASSERT_TRUE(server->running()) << transcript(*server);

    auto player = startPlayer(21);
    ASSERT_TRUE(waitForLine(*sidecar, "CALL allocate {}", {server.get(), player.get()}, 10s)) << transcript(*sidecar);
    player->sendSignal(SIGTERM);
    EXPECT_TRUE(waitForLine(*server, "Every player has left", {sidecar.get(), player.get()}, 10s)) << transcript(*server);
    EXPECT_TRUE(waitForLine(*sidecar, "CALL shutdown {}", {server.get()}, 5s)) << transcript(*sidecar);
    const std::optional<ExitStatus> status = server->waitForExit(5s);
    ASSERT_TRUE(status) << transcript(*server);
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
}

// Without a bed: the manifests need only Node.
TEST(AgonesManifests, TheFleetMatchesTheImageAndTheMode) {
    if (auto reason = nodeMissing()) GTEST_SKIP() << *reason;
    const auto checked = ChildProcess::run({"node", std::string(TRAMBOLIX_SOURCE_DIR) + "/tests/packaging/check_manifests.js",
                                            std::string(TRAMBOLIX_SOURCE_DIR) + "/deploy/agones", TRAMBOLIX_VERSION},
                                           30s);
    ASSERT_TRUE(checked.status) << "the check did not end";
    EXPECT_TRUE(checked.status->exitedWith(0)) << checked.output << checked.errors;
}

}  // namespace
