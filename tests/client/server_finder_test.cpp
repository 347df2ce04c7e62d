// What client --find makes of the answers to its pings, and where it sends them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MessageIdentifiers.h"
#include "ServerFinder.h"

namespace {

std::vector<uint8_t> pong(const std::string& answer) {
    // The identifier and the echoed time, then the answer (copied with memcpy: GCC 12 warns
    // falsely about insert here).
    std::vector<uint8_t> bytes(5 + answer.size());
    const uint8_t header[5] = {ID_UNCONNECTED_PONG, 0, 0, 1, 2};
    std::memcpy(bytes.data(), header, sizeof header);
    if (!answer.empty()) std::memcpy(bytes.data() + sizeof header, answer.data(), answer.size());
    return bytes;
}

TEST(ServerFinder, OnlyATrambolixServersPongIsListedAndItsTextIsMadeSafe) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<std::string> line;
    };
    const RakNet::SystemAddress from("198.18.0.7", 5200);
    const Case cases[] = {
        {"ours", pong("TRAMBOLIX, 3 of 8 seats free"), "198.18.0.7 5200 TRAMBOLIX, 3 of 8 seats free"},
        {"another game", pong("MINECRAFT;PE"), std::nullopt},
        {"no answer data", pong(""), std::nullopt},
        {"a name cut short", pong("TRAMBOL"), std::nullopt},
        {"not a pong", {ID_UNCONNECTED_PING, 0, 0, 0, 0, 'T', 'R', 'A', 'M', 'B', 'O', 'L', 'I', 'X'}, std::nullopt},
        {"control bytes", pong("TRAMBOLIX\x1b[2J"), "198.18.0.7 5200 TRAMBOLIX\\x1b[2J"},
        {"too long", pong("TRAMBOLIX" + std::string(100, 'x')),
         "198.18.0.7 5200 TRAMBOLIX" + std::string(MAX_SHOWN_ANSWER_BYTES - 9, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A buffer of exactly the message's length, so a read past it shows under ASan.
        std::vector<uint8_t> exact(c.bytes);
        const std::optional<FoundServer> found =
            serverFromPong(exact.data(), exact.size(), from, RakNet::RakNetGUID(7));
        ASSERT_EQ(found.has_value(), c.line.has_value());
        if (found) {
            EXPECT_EQ(foundServerLine(*found), *c.line);
        }
    }
    EXPECT_FALSE(serverFromPong(nullptr, 0, from, RakNet::RakNetGUID(7)));
}

TEST(ServerFinder, PingsEveryBroadcastAddressOnceAndTheLimitedBroadcastLast) {
    const std::vector<uint32_t> targets = broadcastAddresses();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), 0xFFFFFFFFu);
    std::vector<uint32_t> sorted = targets;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each address once";
}

}  // namespace
