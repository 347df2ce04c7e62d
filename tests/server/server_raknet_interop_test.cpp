// The server program against a real RakNet 4.081 client (the raknet-native addon, run by
// tests/server/interop/real_client.js): seated, fed states, moved and started; and refused
// when the passwords differ (that client always presents an empty one).

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "Process.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = TRAMBOLIX_SERVER_PROGRAM;
const std::string SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/server/interop/real_client.js";
const std::string ADDON = TRAMBOLIX_SOURCE_DIR "/tests/interop/node_modules/raknet-native/prebuilds/linux-5-x64/node-raknet.node";

struct RealClientRun {
    std::map<std::string, std::string> seen;  // the script's key=value lines
    ChildProcess::Result result;
};

class ServerInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PROGRAM.empty()) GTEST_SKIP() << "this build has no server program (no GUI)";
        ASSERT_EQ(::access(ADDON.c_str(), R_OK), 0) << "raknet-native is missing: run ./trambolix test, or npm ci "
                                                       "--ignore-scripts in tests/interop";
    }

    // Starts the server with the given password setting (none: the delivered default) and
    // runs the real client against it.
    RealClientRun runAgainstServer(std::optional<std::string> password) {
        const std::string port = std::to_string(freeUdpPort());
        ChildProcess::Options options;
        options.environment = {{"TRAMBOLIX_PASSWORD", password}};
        server = std::make_unique<ChildProcess>(std::vector<std::string>{PROGRAM, "--headless", "--port", port}, options);
        EXPECT_TRUE(server->waitForLine("IP address for client to connect:", 10s));

        RealClientRun run;
        run.result = ChildProcess::run({"node", SCRIPT, ADDON, "127.0.0.1", port}, 30s);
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

    std::unique_ptr<ChildProcess> server;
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

}  // namespace
