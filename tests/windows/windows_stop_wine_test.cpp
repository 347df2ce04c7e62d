// Stopping the Windows programs: Ctrl+C, Ctrl+Break and closing the console end the headless
// server and the headless bot under Wine as SIGINT ends them on Linux: in order (the other
// side hears the goodbye at once), with the same lines and the same exit status.
//
// Ctrl+C is a SIGINT to the program's Wine process, as a terminal sends it: Wine turns it into
// CTRL_C_EVENT for the program's handlers. The other events come from console-event.exe
// (console_event.cpp): it delivers them as the Windows console host does, ends the program
// once its close handlers have returned, as Windows does, and reports the program's Windows
// exit code.

#include <gtest/gtest.h>

#include <csignal>

#include "E2eSupport.h"
#include "TextMatch.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

const std::string CONSOLE_EVENT_PROGRAM = TRAMBOLIX_CONSOLE_EVENT_PROGRAM;

// Far beyond an orderly end, whose goodbyes wait at most 300 ms.
constexpr auto STOP_DEADLINE = 5s;
// Far below both connection time-outs (the server's 30 s, the client's 10 s), far above any
// notification's way over loopback.
constexpr auto NOTICE_DEADLINE = 5s;
// A Windows program's start under Wine, with the prefix made, takes about a second.
constexpr auto START_DEADLINE = 30s;
// How long the output is read after the end, and before the stop for lines still on the way.
constexpr auto QUIET_SPELL = 300ms;

enum class Program { Server, Bot };

struct StopCase {
    const char* name;
    Program stopped;
    const char* event;  // console-event.exe's event; none: a SIGINT, as a terminal's Ctrl+C
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

struct Ending {
    std::optional<ExitStatus> status;     // none: still running STOP_DEADLINE after the stop
    std::string reportedEnd;              // console-event.exe's line: "exit code N" (Windows')
    std::vector<std::string> lines;       // the output, then any errors: numbers as '#', no CR
    bool goodbyeHeard = false;            // the other program heard the disconnection notice
    bool crlf = true;                     // every output line ended with CR LF
};

class WindowsStopTest : public wine::SuiteWithPrefix<StopCase> {
protected:

    // A server and a seated bot, the stopped one of `c` on Windows or on Linux; stops it with
    // the case's event (on Linux always SIGINT) and reports how it ended.
    static Ending stopOnce(const StopCase& c, bool onWindows) {
        auto start = [&](Program program, std::vector<std::string> args) {
            const bool windows = onWindows && program == c.stopped;
            const std::string& linuxProgram = program == Program::Server ? SERVER_PROGRAM : CLIENT_PROGRAM;
            const std::string& windowsProgram = program == Program::Server ? wine::SERVER : wine::CLIENT;
            if (windows) return std::make_unique<ChildProcess>(prefix->command(windowsProgram, args), prefix->options());
            args.insert(args.begin(), linuxProgram);
            return std::make_unique<ChildProcess>(args);
        };
        Ending ending;
        const std::string port = std::to_string(freeUdpPort());
        std::unique_ptr<ChildProcess> server = start(Program::Server, {"--headless", "--no-port-mapping", "--port", port});
        if (!waitForLine(*server, "IP address for client to connect", {}, START_DEADLINE)) {
            ADD_FAILURE() << "the server did not start" << transcript(*server);
            return ending;
        }
        std::unique_ptr<ChildProcess> bot = start(Program::Bot, {"localhost", "--port", port, "--bot", "--headless"});
        if (!waitForLine(*bot, "Seated as player", {server.get()}, START_DEADLINE)) {
            ADD_FAILURE() << "the bot was not seated" << transcript(*bot) << transcript(*server);
            return ending;
        }
        ChildProcess& stopped = c.stopped == Program::Server ? *server : *bot;
        ChildProcess& other = c.stopped == Program::Server ? *bot : *server;
        drainFor({server.get(), bot.get()}, QUIET_SPELL);

        if (c.event == nullptr || !onWindows) {
            stopped.sendSignal(SIGINT);
        } else {
            const std::string exe = std::filesystem::path(c.stopped == Program::Server ? wine::SERVER : wine::CLIENT)
                                        .filename()
                                        .string();
            const ChildProcess::Result delivered = ChildProcess::run(
                prefix->command(CONSOLE_EVENT_PROGRAM, {c.event, exe}), START_DEADLINE, prefix->options());
            EXPECT_TRUE(delivered.status && delivered.status->exitedWith(0))
                << "console-event " << c.event << ": " << delivered.errors;
            ending.reportedEnd = wine::withoutCarriageReturns(delivered.output);
            if (!ending.reportedEnd.empty() && ending.reportedEnd.back() == '\n') ending.reportedEnd.pop_back();
        }
        if (waitForExits({&stopped}, {&other}, STOP_DEADLINE)) ending.status = stopped.waitForExit(0s);
        const std::string goodbye = c.stopped == Program::Server ? "ID_DISCONNECTION_NOTIFICATION"
                                                                 : "ID_DISCONNECTION_NOTIFICATION from 127.0.0.1|";
        ending.goodbyeHeard = waitForLine(other, goodbye, {&stopped}, NOTICE_DEADLINE).has_value();

        // Wine's own processes may hold the output pipes open after the program has ended.
        while (stopped.readLine(QUIET_SPELL)) {
        }
        while (stopped.readErrorLine(QUIET_SPELL)) {
        }
        for (const std::string& line : stopped.outputLines()) ending.crlf = ending.crlf && !line.empty() && line.back() == '\r';
        // Ports and addresses differ from run to run.
        for (const auto* lines : {&stopped.outputLines(), &stopped.errorLines()})
            for (const std::string& line : *lines)
                ending.lines.push_back(replaceAll(wine::withoutCarriageReturns(line), "[0-9]+", "#"));
        return ending;
    }
};

TEST_P(WindowsStopTest, EndsAsSigintEndsItOnLinux) {
    SKIP_WITHOUT_WINE();
    const StopCase& c = GetParam();
    if (c.event != nullptr && CONSOLE_EVENT_PROGRAM.empty())
        GTEST_SKIP() << "console-event.exe is not built (no x86_64-w64-mingw32-g++-posix)";

    const Ending onLinux = stopOnce(c, false);
    ASSERT_TRUE(onLinux.status) << "the Linux program still runs after SIGINT";
    EXPECT_TRUE(onLinux.status->exitedWith(0)) << onLinux.status->describe();
    EXPECT_TRUE(onLinux.goodbyeHeard);

    const Ending onWindows = stopOnce(c, true);
    ASSERT_TRUE(onWindows.status) << "still running " << STOP_DEADLINE.count() << " s after the stop";
    EXPECT_EQ(onWindows.status->describe(), onLinux.status->describe());
    // Wine's Unix process ends with status 0 also when Windows ended the program from outside.
    if (c.event != nullptr) {
        EXPECT_EQ(onWindows.reportedEnd, "exit code " + std::to_string(onLinux.status->code));
    }
    EXPECT_EQ(onWindows.lines, onLinux.lines);
    EXPECT_TRUE(onWindows.goodbyeHeard) << "the other program did not hear the goodbye";
    EXPECT_TRUE(onWindows.crlf) << "a Windows console line without CR LF";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsStopTest,
    testing::Values(StopCase{"ServerCtrlC", Program::Server, nullptr},
                    StopCase{"ServerCtrlBreak", Program::Server, "ctrl-break"},
                    StopCase{"ServerConsoleClosed", Program::Server, "close"},
                    StopCase{"BotCtrlC", Program::Bot, nullptr},
                    StopCase{"BotConsoleClosed", Program::Bot, "close"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
