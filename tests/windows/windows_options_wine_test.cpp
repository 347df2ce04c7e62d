// The Windows programs' options, password setting and failure lines are the Linux
// programs': the same command runs on both, and they must end alike with the same lines
// (Windows ending them with CR LF, as its consoles expect).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "E2eSupport.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

enum class Program { Server, Client };
enum class Compare { AllLines, LastLine };  // LastLine: the others name a random local port

struct OptionCase {
    const char* name;
    Program program;
    std::vector<std::string> args;  // "PORT": a free port; "SERVER_PORT": the test's server
    std::optional<std::string> password;
    int expectedStatus;
    Compare compare;
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

struct Ending {
    int status = -1;
    std::vector<std::string> lines;  // standard output, then standard error
    bool crlf = true;                // every line ended with CR LF
};

Ending endingOf(const ChildProcess::Result& result) {
    Ending ending;
    if (result.status && result.status->exited) ending.status = result.status->code;
    for (const std::string* stream : {&result.output, &result.errors}) {
        size_t start = 0;
        for (size_t end; (end = stream->find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = stream->substr(start, end - start);
            ending.crlf = ending.crlf && !line.empty() && line.back() == '\r';
            line = wine::withoutCarriageReturns(line);
            if (!line.empty()) ending.lines.push_back(line);
        }
    }
    return ending;
}

using WindowsOptionsTest = wine::SuiteWithPrefix<OptionCase>;

TEST_P(WindowsOptionsTest, EndsAsOnLinux) {
    SKIP_WITHOUT_WINE();
    const OptionCase& c = GetParam();
    // A Linux server with the password "secret", for the cases that connect.
    ChildProcess::Options serverOptions;
    serverOptions.environment = {{"TRAMBOLIX_PASSWORD", "secret"}};
    const std::string serverPort = std::to_string(freeUdpPort());
    ChildProcess server({SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", serverPort}, serverOptions);
    ASSERT_TRUE(server.waitForLine("IP address for client to connect", 10s));
    // A port held by a socket of the test, for the case that finds its port taken.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    socklen_t heldLength = sizeof held;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &heldLength), 0);

    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        if (a == "SERVER_PORT") a = serverPort;
        if (a == "HELD_PORT") a = std::to_string(ntohs(held.sin_port));
    }
    const std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
        {"TRAMBOLIX_PASSWORD", c.password}, {"DISPLAY", std::nullopt}};

    std::vector<std::string> linuxArgs = args;
    linuxArgs.insert(linuxArgs.begin(), c.program == Program::Server ? SERVER_PROGRAM : CLIENT_PROGRAM);
    ChildProcess::Options linuxOptions;
    linuxOptions.environment = environment;
    const Ending onLinux = endingOf(ChildProcess::run(linuxArgs, 30s, linuxOptions));
    const Ending onWindows = endingOf(ChildProcess::run(
        prefix->command(c.program == Program::Server ? wine::SERVER : wine::CLIENT, args), 30s,
        prefix->options(environment)));
    ::close(holder);

    EXPECT_EQ(onLinux.status, c.expectedStatus);
    EXPECT_EQ(onWindows.status, onLinux.status);
    ASSERT_FALSE(onLinux.lines.empty());
    if (c.compare == Compare::AllLines) {
        EXPECT_EQ(onWindows.lines, onLinux.lines);
    } else {
        ASSERT_FALSE(onWindows.lines.empty());
        EXPECT_EQ(onWindows.lines.back(), onLinux.lines.back());
    }
    EXPECT_TRUE(onWindows.crlf) << "a Windows console line without CR LF";
}

const std::string LONG_PASSWORD(256, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsOptionsTest,
    testing::Values(
        OptionCase{"ServerHelp", Program::Server, {"--help"}, std::nullopt, 0, Compare::AllLines},
        OptionCase{"ServerPortNotANumber", Program::Server, {"--port", "abc"}, std::nullopt, 2, Compare::AllLines},
        OptionCase{"ServerUnknownOption", Program::Server, {"--colour"}, std::nullopt, 2, Compare::AllLines},
        OptionCase{"ServerPasswordTooLong", Program::Server, {"--headless"}, LONG_PASSWORD, 2, Compare::AllLines},
        OptionCase{"ServerPortTaken", Program::Server, {"--headless", "--port", "HELD_PORT"}, std::nullopt, 1,
                   Compare::AllLines},
        OptionCase{"ClientHelp", Program::Client, {"--help"}, std::nullopt, 0, Compare::AllLines},
        OptionCase{"ClientPortOutOfRange", Program::Client, {"--port", "70000"}, std::nullopt, 2, Compare::AllLines},
        OptionCase{"ClientUnknownOption", Program::Client, {"--colour"}, std::nullopt, 2, Compare::AllLines},
        OptionCase{"ClientPasswordTooLong", Program::Client, {"localhost"}, LONG_PASSWORD, 2, Compare::AllLines},
        OptionCase{"BotWithTheWrongPassword", Program::Client,
                   {"localhost", "--port", "SERVER_PORT", "--bot", "--headless"}, "wrong", 1, Compare::LastLine}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
