// The mapper's order of protocols, its lines, renewals and the removal, with stand-in
// protocols that answer as each case scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "PortMapper.h"
#include "PortMappingText.h"

namespace {

using namespace std::chrono_literals;
using R = MappingAttempt::Result;

constexpr uint32_t EXTERNAL = 0xC6120003;  // 198.18.0.3
constexpr uint16_t PORT = 5200;

// What each stand-in was asked, shared with the test after the mapper owns the stand-ins.
struct Calls {
    // Guards `log`, which the mapper's calls append to while the test reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;  // "UPnP map 5200 3600", "PCP unmap", ...

    void add(std::string entry) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(std::move(entry));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }
    // Returns a copy, so the test can compare it without holding the lock. Despite the name, the
    // log is not emptied.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // Waits (at most 5 s) until `entry` has been logged `times` times.
    bool waitFor(const std::string& entry, size_t times) {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives the predicate's last value, so false means that five seconds passed without enough
        // entries. Counting whole strings over the full log also finds entries added before the
        // wait began, so a quick mapper is not missed.
        return changed.wait_for(lock, 5s, [&] { return size_t(std::count(log.begin(), log.end(), entry)) >= times; });
    }
};

// Logs every map() and unmap() in the shared Calls and answers from a script. It holds Calls by
// reference, so a test must declare Calls before the mapper that owns the client.
class ScriptedClient : public MappingClient {
public:
    // Answers map() with the scripted attempts in turn, then with the last one again.
    ScriptedClient(MappingProtocol protocol, std::deque<MappingAttempt> script, Calls& calls)
        : protocol_(protocol), script_(std::move(script)), calls_(calls) {}
    MappingProtocol protocol() const override { return protocol_; }
    // The script must not be empty when this runs, since front() on an empty deque is undefined. A
    // test may pass {} only for a protocol that the mapper should never reach. The cancel flag is
    // ignored, as the answer is immediate.
    MappingAttempt map(uint16_t port, uint32_t lifetime, const std::atomic<bool>&) override {
        calls_.add(std::string(protocolName(protocol_)) + " map " + std::to_string(port) + " " + std::to_string(lifetime));
        const MappingAttempt attempt = script_.front();
        // Keeps the last attempt in place, so a script of one answers every later call the same
        // way.
        if (script_.size() > 1) script_.pop_front();
        return attempt;
    }
    void unmap() override { calls_.add(std::string(protocolName(protocol_)) + " unmap"); }

private:
    MappingProtocol protocol_;
    std::deque<MappingAttempt> script_;
    Calls& calls_;
};

MappingAttempt mapped(MappingProtocol protocol, uint32_t lifetime, uint16_t port = PORT) {
    return MappingAttempt::mapped({protocol, EXTERNAL, port, lifetime});
}

// The list order UPnP, NAT-PMP, PCP is the order in which the tests expect the mapper to ask. The
// scripts are moved in, while `calls` is shared by all three clients.
std::vector<std::unique_ptr<MappingClient>> clients(Calls& calls, std::deque<MappingAttempt> upnp,
                                                    std::deque<MappingAttempt> natPmp, std::deque<MappingAttempt> pcp) {
    std::vector<std::unique_ptr<MappingClient>> list;
    list.push_back(std::make_unique<ScriptedClient>(MappingProtocol::Upnp, std::move(upnp), calls));
    list.push_back(std::make_unique<ScriptedClient>(MappingProtocol::NatPmp, std::move(natPmp), calls));
    list.push_back(std::make_unique<ScriptedClient>(MappingProtocol::Pcp, std::move(pcp), calls));
    return list;
}

// Lines the mapper has posted, waiting (at most 5 s) until there are `count`.
std::vector<std::string> linesOf(PortMapper& mapper, size_t count) {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (lines.size() < count && std::chrono::steady_clock::now() < until) {
        // takeLines() hands lines over once, so they have to be gathered here across rounds.
        for (std::string& line : mapper.takeLines()) lines.push_back(std::move(line));
        std::this_thread::sleep_for(5ms);
    }
    return lines;
}

TEST(PortMapper, TheFirstProtocolThatMapsWinsAndItsMappingIsRemovedAtTheEnd) {
    struct Case {
        const char* what;
        std::deque<MappingAttempt> upnp, natPmp, pcp;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
        std::string status;
    };
    // The lifetime is 0 here and in the mapped attempts of the cases below. Each protocol is
    // expected to be asked once, so a lifetime of 0 must not lead to a renewal while the case
    // runs.
    const Mapping viaNatPmp{MappingProtocol::NatPmp, EXTERNAL, PORT, 0};
    // The expected calls show the rules: asking stops at the first protocol that maps, only that
    // one gets an unmap, and with no mapping there is no unmap at all. An earlier refusal is told
    // even when a later protocol succeeds; silence is not. If all fail, one refusal is enough to
    // make the status "none (refused)".
    const Case cases[] = {
        {"UPnP maps", {mapped(MappingProtocol::Upnp, 0)}, {}, {},
         {"Players on the internet connect to 198.18.0.3 port 5200 (forwarded by the router through UPnP)."},
         {"UPnP map 5200 3600", "UPnP unmap"}, "198.18.0.3 port 5200 through UPnP"},
        {"no UPnP router: NAT-PMP maps", {MappingAttempt::noAnswer()}, {mapped(MappingProtocol::NatPmp, 0)}, {},
         {mappedLine(PORT, viaNatPmp)},
         {"UPnP map 5200 3600", "NAT-PMP map 5200 3600", "NAT-PMP unmap"}, "198.18.0.3 port 5200 through NAT-PMP"},
        {"UPnP refuses: PCP maps another port, and both are said",
         {MappingAttempt::refused("it forwards that port to another machine")}, {MappingAttempt::noAnswer()},
         {mapped(MappingProtocol::Pcp, 0, 5201)},
         {"The router refused to forward UDP port 5200 through UPnP: it forwards that port to another machine.",
          "Players on the internet connect to 198.18.0.3 port 5201 (forwarded by the router through PCP)."},
         {"UPnP map 5200 3600", "NAT-PMP map 5200 3600", "PCP map 5200 3600", "PCP unmap"},
         "198.18.0.3 port 5201 through PCP"},
        {"nobody answers", {MappingAttempt::noAnswer()}, {MappingAttempt::noAnswer()}, {MappingAttempt::noAnswer()},
         unmappedLines(PORT, {}), {"UPnP map 5200 3600", "NAT-PMP map 5200 3600", "PCP map 5200 3600"},
         "none (no router answered)"},
        {"one refuses, the others are silent", {MappingAttempt::noAnswer()},
         {MappingAttempt::refused("it does not allow it (not authorized)")}, {MappingAttempt::noAnswer()},
         unmappedLines(PORT, {{MappingProtocol::NatPmp, "it does not allow it (not authorized)"}}),
         {"UPnP map 5200 3600", "NAT-PMP map 5200 3600", "PCP map 5200 3600"}, "none (refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        PortMapper mapper(PORT, clients(calls, c.upnp, c.natPmp, c.pcp));
        // Read before start(), so this is the initial state and no client has been asked yet.
        EXPECT_EQ(mapper.status(), "asking the router");
        mapper.start();
        // Waiting for the lines also lines up the threads: the status below is read after the last
        // expected line, so the mapper must have set it by the time it posts that line.
        EXPECT_EQ(linesOf(mapper, c.lines.size()), c.lines);
        EXPECT_EQ(mapper.status(), c.status);
        // The unmap belongs to stopping, so the log is compared only afterwards. The last check
        // then shows that stopping posts no line of its own.
        mapper.stop();
        EXPECT_EQ(calls.taken(), c.calls);
        EXPECT_TRUE(mapper.takeLines().empty());
    }
}

TEST(PortMapper, RenewsAtHalfTheGrantedLifetimeAndAsksAgainAfterALoss) {
    Calls calls;
    PortMapper::Timing timing;
    // Far below the 500 ms at which a one-second lifetime is due for renewal, so this lower limit
    // cannot be what delays it.
    timing.shortestRenewal = 1ms;
    // The next round starts without a pause; the same 0 appears as "0 s" in the line about the
    // loss.
    timing.retryAfterLoss = 0s;
    // NAT-PMP grants one second, renews once, then stops answering; asked again, PCP maps.
    PortMapper mapper(PORT,
                      clients(calls, {MappingAttempt::noAnswer()},
                              {mapped(MappingProtocol::NatPmp, 1), mapped(MappingProtocol::NatPmp, 1),
                               MappingAttempt::noAnswer()},
                              {mapped(MappingProtocol::Pcp, 0)}),
                      timing);
    // Taken before start(), so a slow thread can only make the measured time longer and cannot
    // fail the check for at least 500 ms.
    const auto start = std::chrono::steady_clock::now();
    mapper.start();
    // The first such entry is the original request, the second is the renewal.
    ASSERT_TRUE(calls.waitFor("NAT-PMP map 5200 3600", 2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "not before half the lifetime";
    // The lines are the first mapping, its loss and the new mapping. The successful renewal in
    // between posts none, or the indexes below would be off.
    const std::vector<std::string> lines = linesOf(mapper, 3);
    ASSERT_TRUE(calls.waitFor("PCP map 5200 3600", 1));
    mapper.stop();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "The router stopped forwarding UDP port 5200 (NAT-PMP: no answer); asking it again in 0 s.");
    EXPECT_EQ(lines[2], "Players on the internet connect to 198.18.0.3 port 5200 (forwarded by the router through PCP).");
    // Round one: UPnP is silent and NAT-PMP grants 1 s. It renews after half a second, then the
    // next renewal gets no answer. The lost mapping is still unmapped before the round starts over
    // at UPnP; NAT-PMP repeats its last scripted silence, PCP maps, and stop() removes that
    // mapping.
    const std::vector<std::string> expected = {
        "UPnP map 5200 3600", "NAT-PMP map 5200 3600", "NAT-PMP map 5200 3600", "NAT-PMP map 5200 3600",
        "NAT-PMP unmap",      "UPnP map 5200 3600",    "NAT-PMP map 5200 3600", "PCP map 5200 3600",
        "PCP unmap",
    };
    EXPECT_EQ(calls.taken(), expected);
}

}  // namespace
