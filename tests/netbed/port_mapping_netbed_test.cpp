// The server at home asks its router to forward its port, and players on the internet reach
// it: home routers running a real miniupnpd (UPnP IGD, NAT-PMP, PCP), a router that answers
// nothing, one behind a carrier-grade NAT, and two servers behind one router. One bed for
// every scenario; the three whole matches through a router play at the same time.
//
//     internet 198.18.0.0/24: bots out1, out2; each router's WAN
//     home networks 198.19.N.0/24 behind each router: the servers (and one bot)

#include <thread>

#include "FakePcpRouter.h"
#include "HomeRouters.h"
#include "NetBedSupport.h"
#include "TextMatch.h"

namespace {

using namespace netbed;

// Whatever the router does, the server says what became of its port within this of its start.
constexpr auto OUTCOME_DEADLINE = 3s;
// The shared address a carrier-grade NAT gives the router (RFC 6598); only in its answer.
constexpr uint32_t SHARED_ADDRESS = 0x64400007;  // 100.64.0.7
// PCP leases of the short-lease router, in seconds: renewed every 3 s.
constexpr int SHORT_LEASE = 6;
// PCP's server port and version (RFC 6887), for the stand-in router.
constexpr uint16_t PCP_PORT = 5351;
constexpr uint8_t PCP_VERSION = 2;
// Seating on the home network takes tens of milliseconds; far below the router's 3 s.
constexpr auto HOME_SEAT_DEADLINE = 1500ms;

const char* const MAPPED_LINE =
    R"(Players on the internet connect to (\d+\.\d+\.\d+\.\d+) port (\d+) \(forwarded by the router through ([A-Z-a-z]+)\)\.)";

struct MappedLine {
    std::string address;
    int port = 0;
    std::string protocol;
};

std::optional<MappedLine> mappedLineOf(const std::string& line) {
    const auto m = matchWhole(line, MAPPED_LINE);
    if (!m) return std::nullopt;
    return MappedLine{(*m)[1], std::stoi((*m)[2]), (*m)[3]};
}

std::unique_ptr<ChildProcess> startHomeServer(const NetBed::Host& host, std::optional<std::string> routerUrl) {
    ChildProcess::Options o;
    if (routerUrl) o.environment = {{"TRAMBOLIX_ROUTER_URL", *routerUrl}};
    return std::make_unique<ChildProcess>(
        NetBed::inHost(host, {SERVER_PROGRAM, "--headless", "--port", std::to_string(GAME_PORT)}), o);
}

// Stops the server as an operator does, with SIGTERM, and expects a clean end.
void stopServer(ChildProcess& server) {
    server.sendSignal(SIGTERM);
    const auto status = server.waitForExit(10s);
    ASSERT_TRUE(status) << transcript(server);
    EXPECT_TRUE(status->exitedWith(0)) << status->describe() << "\n" << transcript(server);
}

class PortMappingNetbed : public NetBedTest {
protected:
    void SetUp() override {
        NetBedTest::SetUp();
        if (IsSkipped()) return;
        if (auto reason = HomeRouter::unavailableReason()) GTEST_SKIP() << *reason;
    }
};

// One whole match through a home router with miniupnpd: the server maps its port, two bots on
// the internet play through it, SIGTERM removes the mapping.
struct MatchScenario {
    const char* name;
    HomeRouterSettings router;
    const char* protocol;  // as the server's line names it
    // Before the bots connect: past the lease, so that only a renewed mapping lets them in.
    std::chrono::seconds waitBeforePlaying;
};

struct MatchThroughRouter {
    const MatchScenario* scenario = nullptr;
    const NetBed::Host* router = nullptr;
    const NetBed::Host* serverHost = nullptr;
    std::unique_ptr<HomeRouter> daemon;
    std::unique_ptr<ChildProcess> server;
    Clock::duration timeToMapped{};
    std::atomic<bool> mapped{false};
};

void playThroughRouter(MatchThroughRouter& run, const NetBed::Host& out1, const NetBed::Host& out2) {
    SCOPED_TRACE(run.scenario->name);
    const auto start = Clock::now();
    run.server = startHomeServer(*run.serverHost, run.daemon->descriptionUrl());
    ChildProcess& server = *run.server;
    const auto line = waitForLine(server, "Players on the internet connect to", {}, OUTCOME_DEADLINE + 2s);
    ASSERT_TRUE(line) << transcript(server) << run.daemon->log();
    run.timeToMapped = Clock::now() - start;
    run.mapped.store(true);
    const auto mapped = mappedLineOf(*line);
    ASSERT_TRUE(mapped) << *line;
    EXPECT_EQ(mapped->protocol, run.scenario->protocol);
    EXPECT_EQ(mapped->address, run.router->address);
    EXPECT_EQ(mapped->port, GAME_PORT);
    EXPECT_TRUE(run.daemon->forwards(*run.serverHost, GAME_PORT, GAME_PORT)) << run.daemon->log();
    server.sendSignal(SIGUSR1);
    const auto status = waitForLine(server, "Status: ", {}, 5s);
    ASSERT_TRUE(status) << transcript(server);
    EXPECT_NE(status->find("; port mapping: " + run.router->address + " port 5200 through " + run.scenario->protocol),
              std::string::npos)
        << *status;

    drainFor({&server}, run.scenario->waitBeforePlaying);
    auto first = startBotOn(out1, run.router->address, QUICK_SEED_A);
    ASSERT_TRUE(waitForLine(*first, "Seated as player 1", {&server}, SEAT_DEADLINE)) << transcript(*first);
    auto second = startBotOn(out2, run.router->address, QUICK_SEED_B);
    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {&server}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    expectOneAgreedMatch(*first, *second);
    expectNoConnectionLost({first.get(), second.get(), &server});
    // Still mapped after the match, however short the lease.
    EXPECT_TRUE(run.daemon->forwards(*run.serverHost, GAME_PORT, GAME_PORT)) << run.daemon->log();

    stopServer(server);
    EXPECT_FALSE(run.daemon->forwardsNow(*run.serverHost, GAME_PORT, GAME_PORT)) << "removed at the end\n"
                                                                              << run.daemon->log();
}

TEST_F(PortMappingNetbed, EveryKindOfHomeRouter) {
    NetBed bed("portmap");
    const NetBed::Host& out1 = bed.addHost("out1");
    const NetBed::Host& out2 = bed.addHost("out2");

    const MatchScenario matchScenarios[] = {
        {"UPnP", {}, "UPnP", 0s},
        {"NAT-PMP only", {.upnp = false, .natPmp = true, .pcpLifetimes = std::nullopt}, "NAT-PMP", 0s},
        {"PCP only, with a short lease", {.upnp = false, .natPmp = false, .pcpLifetimes = {{2, SHORT_LEASE}}}, "PCP",
         std::chrono::seconds(SHORT_LEASE + 1)},
    };
    std::vector<std::unique_ptr<MatchThroughRouter>> runs;
    for (const MatchScenario& scenario : matchScenarios) {
        auto run = std::make_unique<MatchThroughRouter>();
        run->scenario = &scenario;
        run->router = &bed.addRouter(std::string("r") + std::to_string(runs.size()));
        run->serverHost = &bed.addHostBehind(*run->router, "s" + std::to_string(runs.size()));
        run->daemon = std::make_unique<HomeRouter>(*run->router, scenario.router);
        runs.push_back(std::move(run));
    }
    const NetBed::Host& secondServerHost = bed.addHostBehind(*runs[0]->router, "s0b");
    const NetBed::Host& silent = bed.addRouter("silent");
    const NetBed::Host& silentServerHost = bed.addHostBehind(silent, "ss");
    const NetBed::Host& homeBotHost = bed.addHostBehind(silent, "sb");
    silenceRouter(silent);
    const NetBed::Host& cgnat = bed.addRouter("cgnat");
    const NetBed::Host& cgnatServerHost = bed.addHostBehind(cgnat, "cs");
    NetBed::nft(cgnat.netns, homeRouterRules(true));
    std::unique_ptr<FakePcpRouter> sharedAddressRouter;
    {
        // A PCP server on the router's LAN address that maps on the shared address.
        NetBed::Inside inside(cgnat);
        in_addr gateway{};
        ::inet_pton(AF_INET, cgnat.gateway.c_str(), &gateway);
        sharedAddressRouter = std::make_unique<FakePcpRouter>(
            ntohl(gateway.s_addr), PCP_PORT, [](const std::vector<uint8_t>& request, size_t) {
                if (request.empty() || request[0] != PCP_VERSION) return std::optional<std::vector<uint8_t>>();
                const PcpRequestSeen seen{request};
                return std::optional(pcpMapAnswer(request, 0, seen.lifetime() ? 120 : 0, SHARED_ADDRESS,
                                                  seen.internalPort()));
            });
    }

    // The three matches, each on a thread of its own.
    std::vector<std::thread> players;
    for (auto& run : runs)
        players.emplace_back([&run, &out1, &out2] { playThroughRouter(*run, out1, out2); });

    {
        SCOPED_TRACE("a router that answers nothing");
        const auto start = Clock::now();
        auto server = startHomeServer(silentServerHost, std::nullopt);
        ASSERT_FALSE(headingAddresses(*server).empty()) << transcript(*server);
        auto homeBot = startBotOn(homeBotHost, silentServerHost.address, QUICK_SEED_A, 0);
        EXPECT_TRUE(waitForLine(*homeBot, "Seated as player 1", {server.get()}, HOME_SEAT_DEADLINE))
            << transcript(*homeBot);
        EXPECT_FALSE(printed(*server, "No router answered")) << "seated before the router's time is up\n"
                                                            << transcript(*server);
        EXPECT_TRUE(waitForLine(*server,
                                "No router answered UPnP, NAT-PMP or PCP: players on the internet can connect only if "
                                "UDP port 5200 is forwarded to this machine by hand.",
                                {homeBot.get()}, OUTCOME_DEADLINE - (Clock::now() - start)))
            << transcript(*server);
        std::cout << "no router: its line after " << std::chrono::duration<double>(Clock::now() - start).count()
                  << " s\n";
        ASSERT_NO_FATAL_FAILURE(stopServer(*server));
    }

    {
        SCOPED_TRACE("a router behind a carrier-grade NAT");
        auto server = startHomeServer(cgnatServerHost, std::nullopt);
        EXPECT_TRUE(waitForLine(*server,
                                "The router forwards UDP port 5200 through PCP, but its own address 100.64.0.7 is "
                                "private or shared: it sits behind another NAT, so the mapping does not reach the "
                                "internet.",
                                {}, OUTCOME_DEADLINE))
            << transcript(*server);
        ASSERT_NO_FATAL_FAILURE(stopServer(*server));
        std::vector<PcpRequestSeen> requests;  // PCP's: NAT-PMP's came first, unanswered
        for (const PcpRequestSeen& r : sharedAddressRouter->requests())
            if (r.bytes.size() == 60 && r.bytes[0] == PCP_VERSION) requests.push_back(r);
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests.back().lifetime(), 0u) << "removed at the end";
        EXPECT_EQ(requests.back().nonce(), requests.front().nonce());
    }

    {
        SCOPED_TRACE("a second server behind the UPnP router asks for the same port");
        const MatchThroughRouter& first = *runs[0];
        const auto until = Clock::now() + OUTCOME_DEADLINE + 2s;
        while (!first.mapped.load() && Clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(first.mapped.load());
        auto second = startHomeServer(secondServerHost, first.daemon->descriptionUrl());
        EXPECT_TRUE(waitForLine(*second,
                                "The router refused to forward UDP port 5200 through UPnP: it forwards that port to "
                                "another machine (ConflictInMappingEntry).",
                                {}, OUTCOME_DEADLINE))
            << transcript(*second);
        // Then NAT-PMP or PCP, which may grant another external port, or nothing: either says so.
        std::optional<std::string> outcome;
        for (const auto until = Clock::now() + OUTCOME_DEADLINE; !outcome && Clock::now() < until;) {
            second->readLine(20ms);
            for (const std::string& line : second->outputLines())
                if (line.rfind("Players on the internet", 0) == 0 || line.rfind("No router forwards", 0) == 0)
                    outcome = line;
        }
        ASSERT_TRUE(outcome) << transcript(*second);
        std::cout << "the second server: " << *outcome << "\n";
        const auto other = mappedLineOf(*outcome);
        if (other) {
            EXPECT_NE(other->port, GAME_PORT) << *outcome;
            EXPECT_TRUE(first.daemon->forwards(secondServerHost, other->port, GAME_PORT)) << first.daemon->log();
        } else {
            EXPECT_EQ(outcome->rfind("No router forwards UDP port 5200", 0), 0u) << *outcome;
        }
        EXPECT_TRUE(first.daemon->forwards(*first.serverHost, GAME_PORT, GAME_PORT)) << "the first keeps its mapping";
        ASSERT_NO_FATAL_FAILURE(stopServer(*second));
        if (other) {
            EXPECT_FALSE(first.daemon->forwardsNow(secondServerHost, other->port, GAME_PORT));
        }
    }

    for (std::thread& player : players) player.join();
    for (const auto& run : runs)
        std::cout << run->scenario->name << ": mapped "
                  << std::chrono::duration<double>(run->timeToMapped).count() << " s after the start\n";
}

}  // namespace
