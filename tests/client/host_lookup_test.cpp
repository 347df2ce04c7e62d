// The server's name looked up on a thread, and the prompt's answer read on one: neither ever
// holds up the caller, and each gives its one result. No name here reaches a resolver.

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "ConsoleAnswer.h"
#include "HostLookup.h"

namespace {

// Polls at once, then about every millisecond for up to five seconds. If nothing arrives it
// returns the last empty result, so the caller's ASSERT_TRUE fails instead of the test hanging.
template <typename Poll>
auto waitFor(Poll poll) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto result = poll();
    while (!result && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = poll();
    }
    return result;
}

TEST(HostLookup, AnAddressIsFoundAndNoAddressIsNot) {
    HostLookup address("198.18.0.7");
    std::optional<HostLookup::Result> found = waitFor([&] { return address.poll(); });
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->found);
    EXPECT_EQ(found->address, "198.18.0.7");
    // An octet out of range, a part too few and an empty name must still yield a result, with
    // `found` false, rather than leave poll() empty.
    for (const char* none : {"999.1.1.1", "1.2.3", ""}) {
        HostLookup lookup(none);
        std::optional<HostLookup::Result> result = waitFor([&] { return lookup.poll(); });
        ASSERT_TRUE(result) << none;
        EXPECT_FALSE(result->found) << none;
    }
}

TEST(HostLookup, AResolverThatDoesNotAnswerInTimeCountsAsNotFound) {
    std::promise<void> answer;
    // The lambda keeps its own copy of the shared future, so the lookup's thread does not depend
    // on this test's locals.
    std::shared_future<void> answered = answer.get_future().share();
    const auto start = std::chrono::steady_clock::now();
    HostLookup slow("game.example", start, [answered](const std::string&) {
        answered.wait();
        return HostLookup::Result{true, "198.18.0.7"};
    });
    // The time is passed in, so the timeout is tested without waiting for it: one millisecond
    // before the limit there is no result, exactly at it there is one.
    EXPECT_FALSE(slow.poll(start + LOOKUP_TIMEOUT - std::chrono::milliseconds(1))) << "still waiting";
    const std::optional<HostLookup::Result> result = slow.poll(start + LOOKUP_TIMEOUT);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->found);
    answer.set_value();  // the thread ends on its own; its late answer goes nowhere
}

TEST(ConsoleAnswer, OneWordOrTheEndOfTheInput) {
    std::istringstream typed("  198.18.0.2 second-word\n");
    ConsoleAnswer answer(typed);
    std::optional<ConsoleAnswer::Answer> word = waitFor([&] { return answer.poll(); });
    ASSERT_TRUE(word);
    EXPECT_TRUE(word->given);
    EXPECT_EQ(word->word, "198.18.0.2");
    std::string rest;
    // Read only after the answer has come, since until then the other thread may be using the same
    // stream.
    typed >> rest;
    EXPECT_EQ(rest, "second-word") << "the rest stays unread";

    // Blanks and then the end of input still give a result, with `given` false, which a caller can
    // tell from an answer not yet typed.
    std::istringstream empty("  \n");
    ConsoleAnswer none(empty);
    std::optional<ConsoleAnswer::Answer> ended = waitFor([&] { return none.poll(); });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->given);
}

}  // namespace
