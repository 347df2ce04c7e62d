#pragma once

// Home routers for the port mapping tests: a NetBed router (masquerading for its LAN) whose
// firewall lets in from the internet only what its miniupnpd maps, running the test build of
// Debian's miniupnpd (tests/netbed/build-test-miniupnpd, made by ./trambolix test into the
// build tree). SSDP's multicast stays inside the bed: the routers drop it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "NetBed.h"
#include "Process.h"

namespace netbed {

inline const std::string TEST_MINIUPNPD = std::string(TRAMBOLIX_BINARY_DIR) + "/test-miniupnpd/miniupnpd";
// miniupnpd's HTTP port for UPnP (its description and control URLs).
constexpr int ROUTER_HTTP_PORT = 2189;

struct HomeRouterSettings {
    bool upnp = true;
    // miniupnpd answers NAT-PMP and PCP on one port; this drops NAT-PMP's requests (version
    // 0) on their way in, so that only PCP is answered.
    bool natPmp = true;
    // PCP's lifetimes are held to this range (miniupnpd's min_lifetime, max_lifetime).
    std::optional<std::pair<int, int>> pcpLifetimes;
};

// The firewall of a router whose WAN is eth0 and LAN the bridge "lan", with the chains
// miniupnpd fills (its default names). Debian's own nft_init.sh cannot be used: it sources
// the iptables helper.
inline std::string homeRouterRules(bool natPmp) {
    std::string rules =
        "table inet filter {\n"
        "chain forward {\ntype filter hook forward priority 0; policy drop;\n"
        "ct state established,related accept\n"
        "iifname \"lan\" oifname \"eth0\" accept\n"
        "jump miniupnpd\n}\n"
        "chain miniupnpd {\n}\n"
        "chain prerouting {\ntype nat hook prerouting priority -100; policy accept;\n"
        "jump prerouting_miniupnpd\n}\n"
        "chain prerouting_miniupnpd {\n}\n"
        "chain postrouting {\ntype nat hook postrouting priority 99; policy accept;\n"
        "jump postrouting_miniupnpd\n}\n"
        "chain postrouting_miniupnpd {\n}\n"
        "chain input {\ntype filter hook input priority 0; policy accept;\n"
        "ip daddr 224.0.0.0/4 drop\n";
    if (!natPmp) rules += "udp dport 5351 @th,64,8 0 drop\n";
    rules += "}\n"
             "chain output {\ntype filter hook output priority 0; policy accept;\n"
             "ip daddr 224.0.0.0/4 drop\n}\n"
             "}\n";
    return rules;
}

// A router of the bed that answers nothing the server asks: everything from its LAN to the
// router itself is dropped (what crosses it is not).
inline void silenceRouter(const NetBed::Host& router) {
    NetBed::nft(router.netns, "table inet silent {\n"
                              "chain input {\ntype filter hook input priority -10; policy accept;\n"
                              "iifname \"lan\" drop\n}\n"
                              "}\n");
}

class HomeRouter {
public:
    // Why the routers cannot run here, or none.
    static std::optional<std::string> unavailableReason() {
        if (::access(TEST_MINIUPNPD.c_str(), X_OK) != 0)
            return "no test build of miniupnpd at " + TEST_MINIUPNPD +
                   " (./trambolix test makes it with tests/netbed/build-test-miniupnpd)";
        return std::nullopt;
    }

    HomeRouter(const NetBed::Host& router, const HomeRouterSettings& settings) : router_(router) {
        NetBed::nft(router.netns, homeRouterRules(settings.natPmp));
        dir_ = std::filesystem::temp_directory_path() / (router.netns + "-miniupnpd");
        std::filesystem::create_directories(dir_);
        const std::string lan = router.gateway.substr(0, router.gateway.rfind('.')) + ".0/24";
        std::ofstream conf(dir_ / "miniupnpd.conf");
        conf << "ext_ifname=eth0\nlistening_ip=lan\nhttp_port=" << ROUTER_HTTP_PORT << "\n"
             << "enable_natpmp=yes\nenable_upnp=" << (settings.upnp ? "yes" : "no") << "\n"
             << "secure_mode=yes\nsystem_uptime=yes\n"
             << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
             << "lease_file=" << (dir_ / "leases").string() << "\n";
        if (settings.pcpLifetimes)
            conf << "min_lifetime=" << settings.pcpLifetimes->first << "\nmax_lifetime=" << settings.pcpLifetimes->second
                 << "\n";
        conf << "allow 1024-65535 " << lan << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        conf.close();
        log_ = (dir_ / "miniupnpd.log").string();
        daemon_ = std::make_unique<ChildProcess>(NetBed::inHost(
            router, {"sh", "-c", "exec \"$0\" -d -f \"$1\" -P \"$2\" >\"$3\" 2>&1", TEST_MINIUPNPD,
                     (dir_ / "miniupnpd.conf").string(), (dir_ / "miniupnpd.pid").string(), log_}));
        const auto until = std::chrono::steady_clock::now() + STARTUP_WAIT;
        while (log().find("Listening for NAT-PMP/PCP traffic") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !daemon_->running())
                throw std::runtime_error("miniupnpd did not start in " + router.netns + ":\n" + log());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~HomeRouter() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    HomeRouter(const HomeRouter&) = delete;
    HomeRouter& operator=(const HomeRouter&) = delete;

    std::string descriptionUrl() const {
        return "http://" + router_.gateway + ":" + std::to_string(ROUTER_HTTP_PORT) + "/rootDesc.xml";
    }

    // Whether the router's ruleset forwards its external `port` to `host`'s `port`.
    // Whether the router forwards the port within a few seconds: renewing a mapping, miniupnpd
    // takes its rule out and puts it back, so one look can fall between the two (and among a
    // full run looks for a whole second have: the renewals of a short lease came twice then).
    bool forwards(const NetBed::Host& host, int externalPort, int port) const {
        const auto deadline = std::chrono::steady_clock::now() + RENEWAL_GAP;
        while (!forwardsNow(host, externalPort, port)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    bool forwardsNow(const NetBed::Host& host, int externalPort, int port) const {
        const auto listed = ChildProcess::run(
            NetBed::inHost(router_, {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}),
            std::chrono::seconds(10));
        std::istringstream lines(listed.output);
        const std::string to = "dnat ip to " + host.address + ":" + std::to_string(port);
        const std::string from = "dport " + std::to_string(externalPort) + " ";
        for (std::string line; std::getline(lines, line);)
            if (line.find(to) != std::string::npos && line.find(from) != std::string::npos) return true;
        lastListing_ = listed.output;
        return false;
    }

    // miniupnpd's log, and what the last look that found no forward listed.
    std::string log() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) +
               "\nthe router's rules at the last look without the forward:\n" + lastListing_;
    }

private:
    static constexpr auto RENEWAL_GAP = std::chrono::seconds(3);
    // miniupnpd starts in milliseconds; this is far beyond it.
    static constexpr auto STARTUP_WAIT = std::chrono::seconds(10);

    const NetBed::Host& router_;
    std::filesystem::path dir_;
    std::string log_;
    mutable std::string lastListing_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace netbed
