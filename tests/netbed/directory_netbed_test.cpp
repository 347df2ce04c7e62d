// The directory of servers on the bed's internet side (198.18.0.0/24), servers and players
// at homes behind routers (198.19.N.0/24): a server behind NAT is found by its code and
// played through the routers, or relayed where the routers defeat that; a public server is
// listed direct; servers leave the list and
// come back after a directory restart; an address that never answers is never listed; the
// client's lines for no directory and for a wrong code.

#include "NetBedSupport.h"

namespace {

using namespace netbed;

const std::string DIRECTORY_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/directory/trambolix-directory";
constexpr uint16_t DIRECTORY_PORT = 5300;
// Short heartbeats keep the waits for a departure or a restart to seconds.
constexpr int HEARTBEAT_SECONDS = 5;
constexpr auto HEARTBEAT = std::chrono::seconds(HEARTBEAT_SECONDS);
// Registration: a handshake, a proof and the reachability check's 1.5 s, on a fast bed.
constexpr auto LISTED_DEADLINE = 10s;

class DirectoryNetbed : public NetBedTest {};

std::unique_ptr<ChildProcess> startDirectoryOn(const NetBed::Host& host) {
    return std::make_unique<ChildProcess>(NetBed::inHost(
        host, {DIRECTORY_PROGRAM, "--port", std::to_string(DIRECTORY_PORT), "--heartbeat",
               std::to_string(HEARTBEAT_SECONDS)}));
}

std::string directoryOption(const NetBed::Host& directory) {
    return "--directory=" + directory.address + ":" + std::to_string(DIRECTORY_PORT);
}

std::unique_ptr<ChildProcess> startListedServerOn(const NetBed::Host& host, const NetBed::Host& directory,
                                                  const std::string& name) {
    return std::make_unique<ChildProcess>(NetBed::inHost(
        host, {SERVER_PROGRAM, "--headless", "--port", std::to_string(GAME_PORT), directoryOption(directory), "--name",
               name}));
}

// The code the server printed ("Invite code: K7QM-2XTA"), once it has.
std::optional<std::string> inviteCode(ChildProcess& server, const std::vector<ChildProcess*>& others) {
    const auto line = waitForLine(server, "Invite code: ", others, LISTED_DEADLINE);
    if (!line) return std::nullopt;
    return line->substr(line->find(": ") + 2);
}

std::unique_ptr<ChildProcess> startBotByCode(const NetBed::Host& host, const NetBed::Host& directory,
                                             const std::string& code, uint64_t seed) {
    return std::make_unique<ChildProcess>(NetBed::inHost(
        host, {CLIENT_PROGRAM, code, directoryOption(directory), "--bot", "--headless", "--matches", "1", "--seed",
               std::to_string(seed)}));
}

ChildProcess::Result runClient(const NetBed::Host& host, std::vector<std::string> args) {
    std::vector<std::string> argv{CLIENT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::run(NetBed::inHost(host, argv), 30s);
}

// The line of `--list` for the server named `name`, or nothing.
std::optional<std::string> listedLine(const NetBed::Host& from, const NetBed::Host& directory, const std::string& name) {
    const auto result = runClient(from, {"--list", directoryOption(directory)});
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        if (line.find("  " + name + "  ") != std::string::npos) return line;
    return std::nullopt;
}

// A server at one home and two players at another, both homes' routers of the kind `nat`,
// in a bed shared with other such homes.
struct HomeMatch {
    std::string wayLine;  // what both players say
    std::unique_ptr<ChildProcess> server, first, second;
};

// The server is listed behind NAT with its code; the first player joins by it.
void startHomeMatch(NetBed& bed, const NetBed::Host& directoryHost, NetBed::Nat nat, const std::string& tag,
                    ChildProcess& directory, HomeMatch& match) {
    const NetBed::Host& serverHome = bed.addRouter(tag + "s", {}, nat);
    const NetBed::Host& playerHome = bed.addRouter(tag + "p", {}, nat);
    const NetBed::Host& serverHost = bed.addHostBehind(serverHome, tag + "server");
    const NetBed::Host& b1 = bed.addHostBehind(playerHome, tag + "b1");
    const NetBed::Host& b2 = bed.addHostBehind(playerHome, tag + "b2");
    match.server = startListedServerOn(serverHost, directoryHost, tag + " game");
    const auto code = inviteCode(*match.server, {&directory});
    ASSERT_TRUE(code) << transcript(*match.server) << transcript(directory);
    EXPECT_TRUE(waitForLine(*match.server, "Listed by the directory " + directoryHost.address + ":5300 as behind NAT.",
                            {&directory}, 5s))
        << transcript(*match.server);
    const auto line = listedLine(b1, directoryHost, tag + " game");
    ASSERT_TRUE(line) << transcript(directory);
    EXPECT_EQ(line->rfind(*code + "  " + tag + " game  behind NAT  8 of 8 seats free  password no  about ", 0), 0u)
        << *line;
    match.first = startBotByCode(b1, directoryHost, *code, QUICK_SEED_A);
    ASSERT_TRUE(waitForLine(*match.first, "Seated as player 1", {match.server.get(), &directory}, SEAT_DEADLINE))
        << transcript(*match.first) << transcript(*match.server);
    match.second = startBotByCode(b2, directoryHost, *code, QUICK_SEED_B);
}

// Two homes whose routers keep ports play through the routers; two whose routers give a new
// port for every destination, which defeats that, are relayed by the directory. Both matches
// at once, each whole.
TEST_F(DirectoryNetbed, PlayersAtOneHomeJoinAServerAtAnotherThroughTheRoutersOrRelayed) {
    NetBed bed("dirhomes");
    const NetBed::Host& directoryHost = bed.addHost("directory");
    auto directory = startDirectoryOn(directoryHost);
    ASSERT_TRUE(waitForLine(*directory, "Directory listening", {}, 10s)) << transcript(*directory);
    HomeMatch punched, relayed;
    punched.wayLine = "Connected through the routers.";
    relayed.wayLine = "Connected relayed by the directory.";
    ASSERT_NO_FATAL_FAILURE(startHomeMatch(bed, directoryHost, NetBed::Nat::Home, "home", *directory, punched));
    ASSERT_NO_FATAL_FAILURE(startHomeMatch(bed, directoryHost, NetBed::Nat::RandomPorts, "random", *directory, relayed));
    std::vector<ChildProcess*> bots, others{directory.get(), punched.server.get(), relayed.server.get()};
    for (HomeMatch* m : {&punched, &relayed}) bots.insert(bots.end(), {m->first.get(), m->second.get()});
    ASSERT_TRUE(waitForExits(bots, others, MATCH_DEADLINE)) << transcript(*bots[0]) << transcript(*bots[2]);
    for (HomeMatch* m : {&punched, &relayed}) {
        SCOPED_TRACE(m->wayLine);
        expectOneAgreedMatch(*m->first, *m->second);
        for (ChildProcess* bot : {m->first.get(), m->second.get()})
            EXPECT_TRUE(printed(*bot, m->wayLine)) << transcript(*bot);
        expectNoConnectionLost({m->first.get(), m->second.get(), m->server.get()});
    }
    EXPECT_TRUE(printed(*relayed.server, "is relayed by the directory.")) << transcript(*relayed.server);
    EXPECT_FALSE(printed(*punched.server, "is relayed by the directory.")) << transcript(*punched.server);
}

TEST_F(DirectoryNetbed, ListingsComeAndGoAndTheClientSaysWhatIsWrong) {
    NetBed bed("dirlist");
    const NetBed::Host& directoryHost = bed.addHost("directory");
    const NetBed::Host& publicHost = bed.addHost("public");
    const NetBed::Host& deafHost = bed.addHost("deaf");
    const NetBed::Host& home = bed.addRouter("home", {}, NetBed::Nat::Home);
    const NetBed::Host& player = bed.addHostBehind(home, "player");
    auto directory = startDirectoryOn(directoryHost);
    ASSERT_TRUE(waitForLine(*directory, "Directory listening", {}, 10s)) << transcript(*directory);

    {
        SCOPED_TRACE("no directory at the address, and a wrong code");
        const auto none = runClient(player, {"--list", "--directory=198.18.0.250:5300"});
        ASSERT_TRUE(none.status);
        EXPECT_TRUE(none.status->exitedWith(1)) << none.status->describe();
        EXPECT_EQ(none.errors, "trambolix-client: the directory 198.18.0.250:5300 cannot be reached\n");
        const auto wrong = runClient(player, {"ZZZZ-ZZZZ", directoryOption(directoryHost), "--bot", "--headless"});
        ASSERT_TRUE(wrong.status);
        EXPECT_TRUE(wrong.status->exitedWith(1)) << wrong.status->describe();
        EXPECT_EQ(wrong.errors, "trambolix-client: no server has the invite code ZZZZ-ZZZZ\n");
    }

    // A server that sends but never receives: its registration is never listed.
    bed.deafen(deafHost);
    auto deaf = startListedServerOn(deafHost, directoryHost, "deaf one");

    {
        SCOPED_TRACE("a public server is listed direct and joined directly");
        auto server = startListedServerOn(publicHost, directoryHost, "public game");
        const auto code = inviteCode(*server, {directory.get()});
        ASSERT_TRUE(code) << transcript(*server);
        EXPECT_TRUE(waitForLine(*server, "as direct.", {directory.get()}, 5s)) << transcript(*server);
        const auto line = listedLine(player, directoryHost, "public game");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind(*code + "  public game  " + publicHost.address + " 5200  8 of 8 seats free  password no  ", 0),
                  0u)
            << *line;
        auto bot = startBotByCode(player, directoryHost, *code, QUICK_SEED_A);
        EXPECT_TRUE(waitForLine(*bot, "Seated as player 1", {server.get(), directory.get()}, SEAT_DEADLINE))
            << transcript(*bot);
        EXPECT_TRUE(printed(*bot, "Connected direct.")) << transcript(*bot);
        bot->sendSignal(SIGTERM);
        ASSERT_TRUE(bot->waitForExit(5s));

        SCOPED_TRACE("a stopped server leaves the list within two heartbeats");
        server->sendSignal(SIGKILL);
        ASSERT_TRUE(server->waitForExit(5s));
        const auto stopped = Clock::now();
        // The directory's own line says when (a poll of the list would add its own delay).
        EXPECT_TRUE(waitForLine(*directory, "Unlisted a server at " + publicHost.address + "|", {}, 2 * HEARTBEAT + 1s))
            << transcript(*directory);
        EXPECT_FALSE(listedLine(player, directoryHost, "public game"));
        std::cout << "a killed server left the list after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count() << " ms\n";
    }
    {
        SCOPED_TRACE("after a directory restart the server is listed again within a heartbeat, same code");
        auto server = startListedServerOn(publicHost, directoryHost, "public game");
        const auto code = inviteCode(*server, {directory.get()});
        ASSERT_TRUE(code) << transcript(*server);
        directory->sendSignal(SIGKILL);
        ASSERT_TRUE(directory->waitForExit(5s));
        directory = startDirectoryOn(directoryHost);
        const auto restarted = Clock::now();
        ASSERT_TRUE(waitForLine(*directory, "Listed " + *code + " at " + publicHost.address, {server.get()},
                                HEARTBEAT))
            << transcript(*directory) << transcript(*server);
        std::cout << "listed again "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()
                  << " ms after the restart\n";
    }
    EXPECT_FALSE(printed(*directory, "deaf one")) << transcript(*directory);
    EXPECT_FALSE(listedLine(player, directoryHost, "deaf one"));
    EXPECT_FALSE(printed(*deaf, "Invite code")) << transcript(*deaf);
}

}  // namespace
