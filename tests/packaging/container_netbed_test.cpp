// The dedicated server's container image, run by podman inside a host of the network bed:
// two bots on another host play a whole match against it, its health check passes, and
// `podman stop` (SIGTERM) ends it with status 0 after telling the bots. The options come
// from the environment and the arguments. Root only; skipped where podman cannot run.

#include <unistd.h>

#include "NetBedSupport.h"

namespace {

using namespace netbed;

const std::string IMAGE = "trambolix-server:" TRAMBOLIX_VERSION;
// podman on this kind of host: runc (the default crun fails with hybrid cgroups), and ulimits
// of its own (the defaults are refused).
const std::vector<std::string> PODMAN = {"podman", "--runtime", "runc"};
const std::vector<std::string> LIMITS = {"--ulimit", "nofile=4096:4096", "--ulimit", "nproc=4096:4096"};
// The engine's default count of failed checks in a row before a container is unhealthy.
constexpr int HEALTH_CHECK_ATTEMPTS = 3;

std::vector<std::string> podman(std::vector<std::string> args) {
    std::vector<std::string> argv = PODMAN;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Removes the container whatever happened to the test.
struct Container {
    explicit Container(std::string n) : name(std::move(n)) {}
    ~Container() { ChildProcess::run(podman({"rm", "--force", "--time", "0", name}), 30s); }
    std::string name;
};

class ContainerNetbed : public NetBedTest {
protected:
    void SetUp() override {
        NetBedTest::SetUp();
        if (IsSkipped()) return;
        const auto info = ChildProcess::run(podman({"info"}), 60s);
        if (!info.status || !info.status->exitedWith(0)) GTEST_SKIP() << "podman cannot run here";
        const auto built = ChildProcess::run(
            {std::string(TRAMBOLIX_SOURCE_DIR) + "/packaging/container/build-image.sh", TRAMBOLIX_BINARY_DIR}, 3min);
        ASSERT_TRUE(built.status && built.status->exitedWith(0)) << built.output << built.errors;
    }
};

TEST_F(ContainerNetbed, TwoBotsPlayTheImageAndHearItsGoodbyeWhenStopped) {
    NetBed bed("image");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& players = bed.addHost("players");
    Container container("tbed-" + std::to_string(::getpid()) + "-server");
    std::vector<std::string> run = podman({"run", "--rm", "--name", container.name, "--network",
                                           "ns:/run/netns/" + serverHost.netns, "--env", "TRAMBOLIX_PASSWORD=carrot",
                                           "--env", "TRAMBOLIX_PORT=" + std::to_string(GAME_PORT)});
    run.insert(run.end(), LIMITS.begin(), LIMITS.end());
    run.insert(run.end(), {IMAGE, "--reuse-seats"});
    ChildProcess server(run);
    ASSERT_FALSE(headingAddresses(server).empty()) << transcript(server);
    EXPECT_TRUE(printed(server, serverHost.address)) << transcript(server);

    // As the engine counts a container unhealthy only after failures in a row (three by default),
    // a check that a busy machine slowed past its 3 s is tried again.
    std::string failures;
    bool healthy = false;
    for (int attempt = 0; attempt < HEALTH_CHECK_ATTEMPTS && !healthy; ++attempt) {
        const auto check = ChildProcess::run(podman({"healthcheck", "run", container.name}), 30s);
        healthy = check.status && check.status->exitedWith(0);
        if (!healthy) failures += check.output + check.errors;
    }
    EXPECT_TRUE(healthy) << failures;

    ChildProcess::Options password;
    password.environment = {{"TRAMBOLIX_PASSWORD", "carrot"}};
    // Two matches each: the bots are still there for the goodbye after the first.
    const auto bot = [&](uint64_t seed) {
        return std::make_unique<ChildProcess>(
            NetBed::inHost(players, {CLIENT_PROGRAM, serverHost.address, "--port", std::to_string(GAME_PORT), "--bot",
                                     "--headless", "--matches", "2", "--seed", std::to_string(seed)}),
            password);
    };
    auto first = bot(QUICK_SEED_A);
    ASSERT_TRUE(waitForLine(*first, "Seated as player 1", {&server}, SEAT_DEADLINE)) << transcript(*first);
    auto second = bot(QUICK_SEED_B);
    ASSERT_TRUE(waitForLine(*second, "WINS", {&server, first.get()}, MATCH_DEADLINE)) << transcript(*second);
    ASSERT_TRUE(waitForLine(*first, "WINS", {&server, second.get()}, 10s)) << transcript(*first);
    EXPECT_EQ(reportOf(*first).result, reportOf(*second).result);

    const auto stopped = ChildProcess::run(podman({"stop", "--time", "10", container.name}), 60s);
    EXPECT_TRUE(stopped.status && stopped.status->exitedWith(0)) << stopped.output << stopped.errors;
    for (ChildProcess* player : {first.get(), second.get()})
        EXPECT_TRUE(waitForLine(*player, "ID_DISCONNECTION_NOTIFICATION", {&server}, 5s)) << transcript(*player);
    const std::optional<ExitStatus> status = server.waitForExit(30s);
    ASSERT_TRUE(status) << transcript(server);
    EXPECT_TRUE(status->exitedWith(0)) << status->describe() << "\n" << transcript(server);
}

}  // namespace
