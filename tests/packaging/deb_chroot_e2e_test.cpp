// The Debian package in a fresh Debian 12 chroot made with debootstrap: apt installs it with
// what it depends on, the installed server and two installed headless bots play a whole
// match there (in a host of the network bed, so nothing they send reaches the machine's own
// network), and `dpkg --purge` leaves no file behind. The chroot is made once and cached
// in the build tree (package-chroot/); it comes back from every run as it went in, with the
// package's dependencies installed. Root only; skipped where debootstrap, help2man or
// Debian's archive cannot be had.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "E2eSupport.h"
#include "NetBed.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const fs::path BUILD = TRAMBOLIX_BINARY_DIR;
const fs::path CHROOT = BUILD / "package-chroot/bookworm";
const fs::path READY_MARK = BUILD / "package-chroot/bookworm.ready";
const std::string DEB_NAME = "trambolix_" TRAMBOLIX_VERSION "_amd64.deb";

// debootstrap fetches about 60 packages, apt the package's dependencies: minutes on a slow mirror.
constexpr auto FETCH_DEADLINE = std::chrono::minutes(8);

bool onPath(const std::string& tool) {
    return ChildProcess::run({"sh", "-c", "command -v " + tool}, 5s).status->exitedWith(0);
}

// A command inside the chroot, with its own /proc in a mount namespace of its own (gone with
// the command), a plain environment, and killed with it when the test ends.
std::vector<std::string> inChroot(std::vector<std::string> command) {
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "--fork", "--kill-child",
                                  "sh", "-c", R"(mount -t proc proc "$0/proc" && exec chroot "$0" "$@")",
                                  CHROOT.string(), "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin:/usr/games",
                                  "HOME=/root", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

ChildProcess::Result runInChroot(std::vector<std::string> command, std::chrono::milliseconds timeout = 2min) {
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    return ChildProcess::run(inChroot(std::move(command)), timeout, options);
}

std::string describe(const ChildProcess::Result& result) {
    return (result.status ? result.status->describe() : std::string("still running at the deadline")) + "\n" +
           result.output + result.errors;
}

// Every file, link and folder of the chroot but those that change by themselves (logs, apt's
// caches and lists, dpkg's backups, temporary files).
std::set<std::string> chrootFiles() {
    const std::vector<std::string> changing = {"/proc", "/dev", "/tmp", "/run", "/var/log", "/var/cache",
                                               "/var/lib/apt/lists", "/root"};
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(CHROOT); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = "/" + fs::relative(it->path(), CHROOT).string();
        if (std::any_of(changing.begin(), changing.end(), [&](const std::string& c) { return path.rfind(c, 0) == 0; })) {
            it.disable_recursion_pending();
            continue;
        }
        if (path.ends_with("-old")) continue;
        files.insert(path);
    }
    return files;
}

class DebChroot : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NetBed::unavailableReason()) GTEST_SKIP() << *reason;
        for (const char* tool : {"debootstrap", "dpkg-shlibdeps", "unshare"})
            if (!onPath(tool)) GTEST_SKIP() << "the package chroot test needs " << tool;
        if (!fs::exists(BUILD / "packaging/trambolix-server.6.gz"))
            GTEST_SKIP() << "the package chroot test needs the manual pages (install help2man and build again)";
        ASSERT_NO_FATAL_FAILURE(packTheDeb());
        ASSERT_NO_FATAL_FAILURE(makeTheChroot());
    }

    void packTheDeb() {
        const auto packed = ChildProcess::run({std::string(TRAMBOLIX_SOURCE_DIR) + "/packaging/build-deb.sh", BUILD.string()}, 2min);
        ASSERT_TRUE(packed.status && packed.status->exitedWith(0)) << describe(packed);
        ASSERT_TRUE(fs::exists(BUILD / DEB_NAME));
    }

    void makeTheChroot() {
        if (!fs::exists(READY_MARK)) {
            fs::remove_all(CHROOT);
            fs::create_directories(CHROOT.parent_path());
            const auto made = ChildProcess::run({"debootstrap", "--variant=minbase", "bookworm", CHROOT.string()},
                                                FETCH_DEADLINE);
            if (!made.status || !made.status->exitedWith(0)) {
                fs::remove_all(CHROOT);
                GTEST_SKIP() << "debootstrap could not make a Debian 12 chroot (is Debian's archive reachable?)";
            }
            // No service starts inside the chroot, whatever a package's scripts ask for.
            std::ofstream(CHROOT / "usr/sbin/policy-rc.d") << "#!/bin/sh\nexit 101\n";
            fs::permissions(CHROOT / "usr/sbin/policy-rc.d", fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
            std::ofstream(READY_MARK) << "made by debootstrap --variant=minbase bookworm\n";
        }
        // A run that failed half way may have left the package installed.
        runInChroot({"dpkg", "--purge", "trambolix"});
        // The package's dependencies, installed once: later runs need no archive.
        const auto dependencies = ChildProcess::run({"dpkg-deb", "--field", (BUILD / DEB_NAME).string(), "Depends"}, 10s);
        std::vector<std::string> install{"apt-get", "install", "-y", "-q", "--no-install-recommends"};
        std::istringstream names(dependencies.output);
        for (std::string name; std::getline(names, name, ',');) {
            name = name.substr(0, name.find('(') == std::string::npos ? name.size() : name.find('('));
            name.erase(std::remove_if(name.begin(), name.end(), ::isspace), name.end());
            if (!name.empty()) install.push_back(name);
        }
        ASSERT_GT(install.size(), 5u) << dependencies.output;
        // apt's lists come once, with the chroot; after that the installed packages need none.
        bool listed = false;
        for (const auto& entry : fs::directory_iterator(CHROOT / "var/lib/apt/lists"))
            listed = listed || entry.path().filename().string().ends_with("_Packages");
        if (!listed) {
            const auto updated = runInChroot({"apt-get", "update", "-q"}, FETCH_DEADLINE);
            if (!updated.status || !updated.status->exitedWith(0))
                GTEST_SKIP() << "apt-get update in the chroot failed (is Debian's archive reachable?)";
        }
        const auto installed = runInChroot(install, FETCH_DEADLINE);
        ASSERT_TRUE(installed.status && installed.status->exitedWith(0)) << describe(installed);
    }
};

TEST_F(DebChroot, InstallsPlaysAMatchAndPurgesWithoutATrace) {
    const std::set<std::string> before = chrootFiles();
    fs::copy_file(BUILD / DEB_NAME, CHROOT / "tmp" / DEB_NAME, fs::copy_options::overwrite_existing);
    const auto installed = runInChroot({"apt-get", "install", "-y", "-q", "--no-install-recommends", "/tmp/" + DEB_NAME});
    ASSERT_TRUE(installed.status && installed.status->exitedWith(0)) << describe(installed);

    // Laid out as Debian lays out games, the font found through the link the package ships.
    for (const char* file : {"usr/games/trambolix-server", "usr/games/trambolix-client",
                             "usr/lib/systemd/system/trambolix-server.service", "etc/default/trambolix-server",
                             "usr/share/applications/trambolix.desktop", "usr/share/man/man6/trambolix-server.6.gz"})
        EXPECT_TRUE(fs::exists(CHROOT / file)) << file;
    const auto font = runInChroot({"readlink", "-e", "/usr/share/trambolix/font.otf"});
    EXPECT_EQ(font.output, "/usr/share/fonts/opentype/freefont/FreeSans.otf\n") << describe(font);

    NetBed bed("deb");
    const NetBed::Host& host = bed.addHost("chroot");
    const std::string port = "5200";
    ChildProcess::Options group;
    group.ownProcessGroup = true;
    ChildProcess server(NetBed::inHost(host, inChroot({"trambolix-server", "--headless", "--port", port})), group);
    ASSERT_TRUE(waitForLine(server, "IP address for client to connect", {}, 10s)) << transcript(server);
    const auto bot = [&](const char* seed) {
        return std::make_unique<ChildProcess>(
            NetBed::inHost(host, inChroot({"trambolix-client", "127.0.0.1", "--port", port, "--bot", "--headless",
                                           "--matches", "1", "--seed", seed})),
            group);
    };
    // Seeds with which a match ends quickly (about 45 s), as in the network bed's tests.
    auto first = bot("1");
    ASSERT_TRUE(waitForLine(*first, "Seated as player", {&server}, 15s)) << transcript(*first);
    auto second = bot("2");
    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {&server}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    const BotReport a = reportOf(*first);
    const BotReport b = reportOf(*second);
    ASSERT_TRUE(a.result && b.result) << transcript(*first) << transcript(*second);
    EXPECT_EQ(*a.result, *b.result);
    EXPECT_EQ(a.seat, 1);
    EXPECT_EQ(b.seat, 2);
    server.sendSignal(SIGKILL);
    server.waitForExit(5s);

    const auto purged = runInChroot({"dpkg", "--purge", "trambolix"});
    ASSERT_TRUE(purged.status && purged.status->exitedWith(0)) << describe(purged);
    const std::set<std::string> after = chrootFiles();
    std::vector<std::string> leftBehind, lost;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(leftBehind));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    EXPECT_EQ(leftBehind, std::vector<std::string>{}) << "files the purged package left behind";
    EXPECT_EQ(lost, std::vector<std::string>{}) << "files that went with the package but were not its own";
}

}  // namespace
