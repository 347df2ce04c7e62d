// The child-process helper that the program tests stand on: lines, deadlines, statuses,
// signals, input and environment.

#include <gtest/gtest.h>

#include <csignal>

#include "Process.h"

namespace {

using namespace std::chrono_literals;

// The last line has no newline, so readLine can hand it over only once the output ends; the read
// after it then finds nothing. Exit status 3 can't be mistaken for a plain success or for the
// common failure status 1.
TEST(ChildProcess, ReadsOutputAndErrorLinesAndTheExitStatus) {
    ChildProcess child({"sh", "-c", "echo one; echo two >&2; printf 'three'; exit 3"});
    EXPECT_EQ(child.readLine(5s), std::optional<std::string>("one"));
    EXPECT_EQ(child.readErrorLine(5s), std::optional<std::string>("two"));
    EXPECT_EQ(child.readLine(5s), std::optional<std::string>("three")) << "a last line without a newline";
    EXPECT_EQ(child.readLine(1s), std::nullopt) << "end of output";
    const std::optional<ExitStatus> status = child.waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(3)) << status->describe();
}

TEST(ChildProcess, EveryWaitEndsAtItsDeadline) {
    // The child prints nothing and outlives the test, so the three 100 ms waits have to run out,
    // about 300 ms together. The 5 s bound leaves room for a slow machine yet stays far below the
    // 30 s sleep.
    ChildProcess child({"sleep", "30"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.readLine(100ms), std::nullopt);
    EXPECT_EQ(child.waitForLine("never", 100ms), std::nullopt);
    EXPECT_EQ(child.waitForExit(100ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A wait that timed out must leave the child waitable: the second waitForExit still collects
    // its status, which names the signal instead of an exit code.
    child.sendSignal(SIGTERM);
    const std::optional<ExitStatus> status = child.waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ChildProcess, RunKillsAProgramThatOutlivesItsDeadline) {
    // With exec, sleep takes the shell's place, so a single process holds the output pipe. Output
    // written before the deadline is kept although there is no status.
    const ChildProcess::Result result = ChildProcess::run({"sh", "-c", "echo started; exec sleep 30"}, 300ms);
    EXPECT_FALSE(result.status.has_value());
    EXPECT_EQ(result.output, "started\n");
}

TEST(ChildProcess, PassesInputAndChangesOnlyTheNamedVariables) {
    setenv("CHILD_PROCESS_TEST_KEPT", "kept", 1);
    setenv("CHILD_PROCESS_TEST_REMOVED", "present", 1);
    ChildProcess::Options options;
    options.pipeInput = true;
    // An empty optional removes the variable. The script's ${NAME-unset} prints "unset" only for a
    // variable that does not exist, so one merely set to an empty string would fail the check.
    options.environment = {{"CHILD_PROCESS_TEST_SET", "set value"}, {"CHILD_PROCESS_TEST_REMOVED", std::nullopt}};
    ChildProcess child({"sh", "-c",
                        "read line; echo \"got $line\"; echo \"$CHILD_PROCESS_TEST_SET|"
                        "${CHILD_PROCESS_TEST_REMOVED-unset}|$CHILD_PROCESS_TEST_KEPT\""},
                       options);
    // The shell's read waits for the newline; without it no output would come until the input
    // closed.
    child.writeInput("hello\n");
    EXPECT_EQ(child.readLine(5s), std::optional<std::string>("got hello"));
    EXPECT_EQ(child.readLine(5s), std::optional<std::string>("set value|unset|kept"));
    EXPECT_TRUE(child.waitForExit(5s).value_or(ExitStatus{}).exitedWith(0));
}

TEST(ChildProcess, AProgramThatCannotRunIsReportedAtOnce) {
    // The failure must come from the constructor itself, not later as the exit status of a child.
    EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

}  // namespace
