// The server program as a process: its start-up lines, its exit statuses, its command line,
// and a player served through its headless frame loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "LoopbackPlayers.h"
#include "Process.h"
#include "TestPorts.h"
#include "TextMatch.h"

namespace {

// The build passes the path in as a macro. An empty one means that no server was built, and SetUp
// then skips the test.
const std::string PROGRAM = TRAMBOLIX_SERVER_PROGRAM;
const std::string HEADING = "IP address for client to connect:";
// Goes to standard output, while the reason for the failure goes to standard error; the tests
// compare the two streams separately.
const std::string START_FAILURE = "Server failed to start.  Terminating.";

// Common ground of the tests that start the real program. Each test makes its own child process
// and normally reads it in the order the server prints: readsHeading first, then the lines after
// it. The fixture holds no process or port, so nothing carries over from one test to the next.
class ServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test tries to start an
        // empty path.
        if (PROGRAM.empty()) GTEST_SKIP() << "this build has no server program (no GUI)";
    }

    // A variable paired with std::nullopt is to be absent from the child's environment, which
    // differs from one set to an empty string.
    static ChildProcess::Options withEnvironment(
        std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
        ChildProcess::Options options;
        options.environment = std::move(environment);
        return options;
    }

    // Reads the start-up lines up to the heading; false if they do not come as expected.
    static ::testing::AssertionResult readsHeading(ChildProcess& server) {
        // Takes exactly two lines, a blank one and the heading, so the next readLine gives the
        // first address. The blank line is compared as an optional because a line that never came
        // (no value) must not pass for an empty one.
        const std::optional<std::string> empty = server.readLine(5s);
        const std::optional<std::string> heading = server.readLine(5s);
        if (empty == std::optional<std::string>("") && heading == HEADING) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "start-up lines: '" << empty.value_or("(none)") << "', '"
                                             << heading.value_or("(none)") << "'";
    }
};

TEST_F(ServerProgramTest, HeadlessServerPrintsItsAddressesAndEndsWithStatus0OnASignal) {
    struct Case {
        const char* name;
        int signal;
        std::string password;
    };
    // 255 bytes is the most a password may have; the command line test below shows 256 refused.
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "secret-horse"},
        {"SIGINT, with the longest password", SIGINT, std::string(255, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port = std::to_string(freeUdpPort());
        ChildProcess server({PROGRAM, "--headless", "--no-port-mapping", "--port", port}, withEnvironment({{"TRAMBOLIX_PASSWORD", c.password}}));
        ASSERT_TRUE(readsHeading(server));
        // One dotted address per line follows, then the port.
        std::optional<std::string> line;
        // Ends on the port line, which stays in `line`, or when no line comes for 5 s. In the
        // second case `line` has no value and the comparison after the loop fails. rfind with
        // position 0 looks only at the start of the line.
        while ((line = server.readLine(5s)) && line->rfind("Listening", 0) != 0) {
            EXPECT_EQ(line->find_first_not_of("0123456789."), std::string::npos) << *line;
        }
        EXPECT_EQ(line, "Listening on UDP port " + port + ".");
        server.sendSignal(c.signal);
        const std::optional<ExitStatus> status = server.waitForExit(5s);
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        // Reads what is left until a second passes without a line, so that the checks below cover
        // the output to its end and back() is really the last line.
        while (server.readLine(1s)) {
        }
        // Its last line tells what it did before it stopped.
        EXPECT_EQ(server.outputLines().back(), "Server stopped: 0 players told, 0 matches played.");
        for (const std::string& line : server.outputLines()) {
            EXPECT_EQ(line.find(c.password), std::string::npos) << "the password was printed";
        }
    }
}

TEST_F(ServerProgramTest, ServesAPlayerThroughItsFrameLoopOnAPortTheSystemChose) {
    // Port 0: the system chooses, and the server says which.
    ChildProcess server({PROGRAM, "--headless", "--no-port-mapping", "--port", "0"},
                        withEnvironment({{"TRAMBOLIX_PASSWORD", std::string(ServerWithPlayers::PASSWORD)}}));
    ASSERT_TRUE(readsHeading(server));
    const std::string prefix = "Listening on UDP port ";
    // Passes over the address lines, whose number depends on the machine.
    const std::optional<std::string> chosen = server.waitForLine(prefix, 5s);
    ASSERT_TRUE(chosen.has_value());
    // The rest after the prefix still has the full stop: from "40123." stoul reads 40123 and stops
    // at the dot.
    const unsigned short port = static_cast<unsigned short>(std::stoul(chosen->substr(prefix.size())));
    LoopbackPlayer player;
    ASSERT_TRUE(player.connect(port, ServerWithPlayers::PASSWORD));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Running out of time is no failure here; the size check after the loop reports it.
    while (player.count(ID_MATCH_STATE) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        player.drain();
    }
    const std::vector<Bytes> game = player.gameMessages();
    // One seat assignment and at least three states. It has to be an ASSERT, since game[0] is read
    // next.
    ASSERT_GE(game.size(), 4u);
    EXPECT_EQ(game[0][0], ID_ASSIGN_PLAYER1);
    // The assignment is in this loop too: it has the same length as a state.
    for (const Bytes& m : game) EXPECT_EQ(m.size(), MATCH_STATE_LENGTH);
    EXPECT_TRUE(server.waitForLine("New connection from " + player.addressText(), 5s));
    // The player is still connected at this point, so stopping with somebody seated must also give
    // status 0.
    server.sendSignal(SIGTERM);
    const std::optional<ExitStatus> status = server.waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
}

TEST_F(ServerProgramTest, Sigusr1PrintsOneStatusLineWithoutThePasswordAndKeepsServing) {
    const std::string password = "status-secret";
    const uint16_t port = freeUdpPort();
    ChildProcess server({PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(port)},
                        withEnvironment({{"TRAMBOLIX_PASSWORD", password}}));
    ASSERT_TRUE(readsHeading(server));
    LoopbackPlayer player;
    ASSERT_TRUE(player.connect(port, password));
    // Waited for before any status is asked, because the expected line counts one connected
    // player.
    ASSERT_TRUE(server.waitForLine("New connection from " + player.addressText(), 5s));
    std::optional<std::string> line;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Asked until a start request has been applied: then the match is in play.
    while (std::chrono::steady_clock::now() < deadline) {
        player.send(START_MESSAGE);
        // Gives the server time to take in the start request before the signal; if that was too
        // short, the next round asks again.
        std::this_thread::sleep_for(50ms);
        server.sendSignal(SIGUSR1);
        line = server.waitForLine("Status: ", 2s);
        // No line at all ends the loop and fails the ASSERT below. If the match never gets into
        // play, the deadline ends the loop and the last status line fails the pattern instead.
        if (!line || line->find("in play: match 0 ") != std::string::npos) break;
        player.drain();
    }
    ASSERT_TRUE(line) << "no status line";
    // The counts start with [1-9], so traffic must have gone both ways; the score may be anything,
    // such as 0-0, as the match is running.
    const char* status =
        R"(Status: 1 connected, 1 of 8 seats taken; in play: match 0 \d+-\d+; peer: sent [1-9]\d* datagrams \([1-9]\d* bytes\), received [1-9]\d* datagrams \([1-9]\d* bytes\), dropped: none; port mapping: off)";
    EXPECT_TRUE(matchWhole(*line, status)) << *line;
    EXPECT_EQ(line->find(password), std::string::npos);
    // SIGUSR1 ends a process that does not handle it, so this must be checked before SIGTERM is
    // sent.
    EXPECT_TRUE(server.running()) << "the status signal does not stop the server";
    server.sendSignal(SIGTERM);
    const std::optional<ExitStatus> exited = server.waitForExit(5s);
    ASSERT_TRUE(exited.has_value());
    EXPECT_TRUE(exited->exitedWith(0)) << exited->describe();
}

TEST_F(ServerProgramTest, WithoutADisplayItSaysSoAndRunsHeadless) {
    // No --headless here: the server has to find out by itself. Both variables are taken away, or
    // a desktop session running the tests would give it a window.
    ChildProcess server({PROGRAM, "--no-port-mapping", "--port", std::to_string(freeUdpPort())},
                        withEnvironment({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
    // Comes before the blank line and the heading, so it must be read before readsHeading.
    EXPECT_EQ(server.readLine(5s), "No X display; running without a window (stop with Ctrl+C).");
    ASSERT_TRUE(readsHeading(server));
    server.sendSignal(SIGTERM);
    const std::optional<ExitStatus> status = server.waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
}

TEST_F(ServerProgramTest, APortInUseEndsItWithStatus1AndTheFailureLine) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    // Zeroed, so the port is 0 and bind lets the system pick a free one; getsockname then writes
    // the chosen port into the same struct, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Holds the port on every local address, so the server's own bind collides whichever one it
    // uses.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The holder socket is closed only after this returns; closed earlier, the port would be free
    // and the server would start.
    const ChildProcess::Result result = ChildProcess::run({PROGRAM, "--headless", "--no-port-mapping", "--port", port}, 10s);
    ::close(holder);
    ASSERT_TRUE(result.status.has_value()) << "still running";
    EXPECT_TRUE(result.status->exitedWith(1)) << result.status->describe();
    // The whole output is compared, so neither the heading nor an address may be printed when the
    // start fails.
    EXPECT_EQ(result.output, START_FAILURE + "\n");
    EXPECT_EQ(result.errors, "trambolix-server: UDP port " + port +
                                 " is already in use (another server running?); stop it or choose another port "
                                 "with --port\n");
}

TEST_F(ServerProgramTest, APrivilegedPortForANormalUserGetsAHint) {
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    // Stays 1024, the kernel's usual value, if the file cannot be opened: reading from a stream
    // that failed to open leaves the variable alone.
    int firstUnprivileged = 1024;
    setting >> firstUnprivileged;
    // With a lower limit, such as 0, port 200 would be open to everybody and the server would
    // simply start.
    if (firstUnprivileged != 1024) GTEST_SKIP() << "this system lets normal users bind from port " << firstUnprivileged;
    // As root, run it as nobody: root may bind any port.
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        // A trial run with --help shows whether setpriv exists and that user may execute the
        // program. Without it, a failure of setpriv itself would look like a wrong answer from the
        // server.
        if (!ChildProcess::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PROGRAM, "--help"}, 10s)
                 .status.value_or(ExitStatus{})
                 .exitedWith(0)) {
            GTEST_SKIP() << "running as root and cannot run the program as nobody";
        }
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // For a normal user argv is still empty and the program comes first. For root it follows the
    // setpriv options, and setpriv replaces itself with it, so the exit status is the server's
    // own.
    argv.insert(argv.end(), {PROGRAM, "--headless", "--no-port-mapping", "--port", "200"});
    const ChildProcess::Result result = ChildProcess::run(argv, 10s);
    ASSERT_TRUE(result.status.has_value());
    EXPECT_TRUE(result.status->exitedWith(1)) << result.status->describe();
    EXPECT_EQ(result.output, START_FAILURE + "\n");
    EXPECT_EQ(result.errors, "trambolix-server: port 200 is below 1024, which only root may use; choose a port "
                             "above 1023 (--port 5200)\n");
}

TEST_F(ServerProgramTest, HelpListsTheOptionsAndEndsWithStatus0) {
    const ChildProcess::Result result = ChildProcess::run({PROGRAM, "--help"}, 10s);
    ASSERT_TRUE(result.status.has_value());
    EXPECT_TRUE(result.status->exitedWith(0)) << result.status->describe();
    // Equal to 0 means that the output starts with this text.
    EXPECT_EQ(result.output.rfind("Usage: trambolix-server", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("TRAMBOLIX_PASSWORD"), std::string::npos);
    EXPECT_EQ(result.errors, "");
}

TEST_F(ServerProgramTest, AWrongCommandLineOrPasswordGetsOneLineAndStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> password;
        // Without the program's name and the line end, which the comparison below adds.
        std::string error;
    };
    const Case cases[] = {
        {{"--bogus"}, std::nullopt, "Unknown option '--bogus' (see --help)."},
        {{"--port", "70000"}, std::nullopt, "--port takes a port number from 0 to 65535, not '70000'."},
        {{"--headless", "--port"}, std::nullopt, "--port needs a port number from 0 to 65535."},
        {{"--headless"}, std::string(256, 'p'),
         "TRAMBOLIX_PASSWORD holds more than 255 bytes; a password may have at most 255."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> argv = {PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess::Options options;
        // Without a password in the case, no entry for the variable is passed at all.
        if (c.password) options.environment.emplace_back("TRAMBOLIX_PASSWORD", c.password);
        const ChildProcess::Result result = ChildProcess::run(argv, 10s, options);
        ASSERT_TRUE(result.status.has_value());
        EXPECT_TRUE(result.status->exitedWith(2)) << result.status->describe();
        // Comparing all of standard error proves that there is one line and no more.
        EXPECT_EQ(result.errors, "trambolix-server: " + c.error + "\n");
        // Not even START_FAILURE appears: a wrong command line (status 2) is told apart from a
        // failed start (status 1) by its output too.
        EXPECT_EQ(result.output, "");
    }
}

}  // namespace
