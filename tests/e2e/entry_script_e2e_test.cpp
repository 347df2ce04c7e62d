// The entry script on a fresh clone of the committed sources, the way a new user meets it:
// the README's bot lines, typed one after the other while the first call is still building,
// give a finished match. The calls share one build tree and take turns at it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "E2eSupport.h"

namespace {

using namespace e2e;

constexpr const char* WAITING_LINE = "waiting for another ./trambolix build to finish";
// Configuring and building the server, or the client, from nothing on a busy machine.
constexpr auto BUILD_DEADLINE = 240s;
// The port the README's lines name; the test puts a free one in its place.
constexpr const char* README_PORT = "5200";

// The shell lines of one README section: its indented lines that start with ./trambolix,
// without a trailing comment.
std::vector<std::string> commandLines(const std::filesystem::path& readme, const std::string& heading) {
    std::ifstream in(readme);
    std::vector<std::string> lines;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## " + heading;
        if (!inSection || line.rfind("    ./trambolix ", 0) != 0) continue;
        const size_t comment = line.find('#');
        lines.push_back(line.substr(4, comment == std::string::npos ? std::string::npos : comment - 4));
    }
    return lines;
}

struct Command {
    std::vector<std::string> argv;
    bool background = false;  // ended by &
};

// One line's words, with the README's port replaced by `port`.
Command parseLine(const std::string& line, uint16_t port) {
    Command command;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word == "&") {
            command.background = true;
            continue;
        }
        command.argv.push_back(word == README_PORT ? std::to_string(port) : word);
    }
    return command;
}

bool has(const Command& command, const std::string& word) {
    return std::find(command.argv.begin(), command.argv.end(), word) != command.argv.end();
}

int linesContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Holds or probes the lock the entry script takes on a build tree.
class BuildLock {
public:
    explicit BuildLock(const std::filesystem::path& file)
        : fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {}
    ~BuildLock() {
        if (fd >= 0) ::close(fd);
    }
    bool take() { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
    void release() { ::flock(fd, LOCK_UN); }
    // True when another process holds it (we take it for a moment when nobody does).
    bool heldByOther() {
        if (!take()) return true;
        release();
        return false;
    }

    int fd;
};

class EntryScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trambolix-fresh-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        checkout = folder / "trambolix";
        ChildProcess::Result clone = ChildProcess::run(
            {"git", "clone", "--quiet", TRAMBOLIX_SOURCE_DIR, checkout.string()}, std::chrono::milliseconds(60'000));
        if (!clone.status || !clone.status->exitedWith(0))
            GTEST_SKIP() << "the sources are not a git checkout that can be cloned: " << clone.errors;
    }
    void TearDown() override {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    std::unique_ptr<ChildProcess> start(const Command& command) {
        ChildProcessOptions options;
        options.workingDirectory = checkout.string();
        options.ownProcessGroup = true;
        // The default compiler, and a share of the machine that leaves room for other tests.
        options.environment = {{"CC", std::nullopt}, {"CXX", std::nullopt}, {"TRAMBOLIX_JOBS", "2"}};
        return std::make_unique<ChildProcess>(command.argv, options);
    }

    std::filesystem::path folder;
    std::filesystem::path checkout;
};

TEST_F(EntryScriptTest, TheReadmeBotLinesPlayAMatchOnAFreshClone) {
    const uint16_t port = freeUdpPort();
    Command server;
    std::vector<Command> bots;
    for (const std::string& line : commandLines(checkout / "README.md", "Play against the bot")) {
        Command command = parseLine(line, port);
        if (!has(command, "--headless")) continue;
        if (command.argv[1] == "server") server = command;
        if (command.argv[1] == "client" && has(command, "--bot")) bots.push_back(command);
    }
    // The server has a terminal of its own, the two bots share one (the first in the background).
    ASSERT_FALSE(server.argv.empty()) << "no headless server line in the README's bot section";
    // The test's server asks no router of the machine's network to forward its port.
    server.argv.push_back("--no-port-mapping");
    ASSERT_EQ(bots.size(), 2u) << "the README's bot section shows two headless bots";
    ASSERT_TRUE(has(bots[0], "--matches") && has(bots[1], "--matches"));
    ASSERT_TRUE(bots[0].background) << "the first bot's line does not leave the terminal to the second";

    // While someone else builds, the server's call says so once and waits.
    std::filesystem::create_directories(checkout / "build");
    BuildLock lock(checkout / "build" / ".trambolix-lock");
    ASSERT_TRUE(lock.take());
    auto serverCall = start(server);
    std::optional<std::string> waiting;
    for (auto deadline = Clock::now() + 60s; !waiting && serverCall->running() && Clock::now() < deadline;)
        waiting = serverCall->readErrorLine(std::chrono::milliseconds(100));
    ASSERT_TRUE(waiting) << "the server call did not say it waits for the build tree the test holds";
    EXPECT_EQ(*waiting, std::string("trambolix: ") + WAITING_LINE);
    lock.release();

    // The next lines are typed once the server's call has the build tree: both bots start
    // together while it builds.
    bool serverBuilding = false;
    for (int probe = 0; probe < 600 && !serverBuilding && serverCall->running(); ++probe) {
        serverBuilding = lock.heldByOther();
        if (!serverBuilding) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(serverBuilding) << transcript(*serverCall);
    auto firstBot = start(bots[0]);
    auto secondBot = start(bots[1]);
    std::vector<ChildProcess*> botCalls{firstBot.get(), secondBot.get()};

    ASSERT_TRUE(waitForLine(*serverCall, "IP address for client to connect", botCalls, BUILD_DEADLINE))
        << transcript(*serverCall);
    ASSERT_TRUE(waitForExits(botCalls, {serverCall.get()}, BUILD_DEADLINE + MATCH_DEADLINE))
        << transcript(*firstBot) << transcript(*secondBot);

    std::vector<int> seats;
    for (ChildProcess* bot : botCalls) {
        std::optional<ExitStatus> status = bot->waitForExit(0ms);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe() << "\n" << transcript(*bot);
        BotReport report = reportOf(*bot);
        EXPECT_TRUE(report.result) << transcript(*bot);
        if (report.seat) seats.push_back(*report.seat);
        // Each call prints the waiting line at most once, however long it waits.
        while (bot->readErrorLine(0ms)) {
        }
        EXPECT_LE(linesContaining(bot->errorLines(), WAITING_LINE), 1);
    }
    std::sort(seats.begin(), seats.end());
    EXPECT_EQ(seats, (std::vector<int>{1, 2}));
    EXPECT_EQ(reportOf(*firstBot).result, reportOf(*secondBot).result);

    // The server's call ran the server itself (no shell left around it): it stops on SIGTERM.
    ASSERT_TRUE(serverCall->running()) << transcript(*serverCall);
    serverCall->sendSignal(SIGTERM);
    std::optional<ExitStatus> serverStatus = serverCall->waitForExit(10'000ms);
    ASSERT_TRUE(serverStatus);
    EXPECT_TRUE(serverStatus->exitedWith(0)) << serverStatus->describe();
    while (serverCall->readErrorLine(0ms)) {
    }
    EXPECT_EQ(linesContaining(serverCall->errorLines(), WAITING_LINE), 1);

    // Only the two programs were built: none of the tests.
    EXPECT_FALSE(std::filesystem::exists(checkout / "build" / "tests" / "shared" / "match_state_test"));
}

// A command that takes no arguments (fuzz: one) refuses more in one line and status 2, before
// it does anything.
TEST(EntryScriptArguments, CommandsRefuseArgumentsTheyWouldDrop) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"test", "--verbose"}, "trambolix: test takes no arguments, not '--verbose' (see ./trambolix --help)"},
        {{"bench", "bench_net_peer"},
         "trambolix: bench takes no arguments, not 'bench_net_peer' (see ./trambolix --help)"},
        {{"build", "client", "server"},
         "trambolix: build takes no arguments, not 'client server' (see ./trambolix --help)"},
        {{"windows", "--clean"}, "trambolix: windows takes no arguments, not '--clean' (see ./trambolix --help)"},
        {{"fuzz", "10", "20"}, "trambolix: fuzz takes one number of seconds, not '10 20' (see ./trambolix --help)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{std::string(TRAMBOLIX_SOURCE_DIR) + "/trambolix"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcessOptions options;
        options.ownProcessGroup = true;  // whatever it started goes with it
        const ChildProcess::Result result = ChildProcess::run(argv, 10s, options);
        ASSERT_TRUE(result.status) << c.args[0] << ": still running, the arguments were not refused";
        EXPECT_TRUE(result.status->exitedWith(2)) << c.args[0] << ": " << result.status->describe();
        EXPECT_EQ(result.errors, c.line + "\n");
        EXPECT_EQ(result.output, "") << c.args[0];
    }
}

}  // namespace
