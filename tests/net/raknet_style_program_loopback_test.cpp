// A program written for RakNet 4.081, compiled unchanged against the peer library's headers
// (raknet_style_program.cpp), runs its exchange on loopback.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Process.h"

namespace {

const std::string PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/tests/net/raknet_style_program";

// The program's exit statuses: the first step of its exchange that did not happen.
const std::map<int, std::string> STEPS = {
    {10, "the server peer did not start"},
    {11, "the client peer did not start"},
    {12, "Connect did not start an attempt"},
    {13, "the client got no ID_CONNECTION_REQUEST_ACCEPTED"},
    {14, "the server got no ID_NEW_INCOMING_CONNECTION"},
    {15, "the server did not get the client's message"},
    {16, "the client did not get the server's answer"},
    {17, "the server got no ID_DISCONNECTION_NOTIFICATION"},
    {18, "the client got ID_CONNECTION_ATTEMPT_FAILED"},
};

TEST(RaknetStyleProgram, ConnectsExchangesMessagesAndLeaves) {
    ChildProcess::Result run = ChildProcess::run({PROGRAM}, std::chrono::milliseconds(20'000));
    ASSERT_TRUE(run.status) << "still running after 20 s";
    const auto step = STEPS.find(run.status->code);
    EXPECT_TRUE(run.status->exitedWith(0))
        << run.status->describe() << ": " << (step != STEPS.end() ? step->second : "unknown status") << "\n"
        << run.errors;
}

}  // namespace
