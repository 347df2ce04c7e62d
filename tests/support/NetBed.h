#pragma once

// A small network of hosts made of Linux network namespaces, for tests that run the programs
// across the kernel's real IP stack:
//
//     hub namespace: bridge br0 (198.18.0.0/24)
//       ├── veth ── host "server" 198.18.0.1
//       ├── [brN ── tap ── vde_switch ── wirefilter (delay, jitter) ── tap ──] veth ── host "a"
//       └── veth ── router "nat" 198.18.0.N ── its own bridge (198.19.N.0/24) ── hosts behind it
//
// Each host is one namespace with one interface (eth0) and a default route. Loss is nftables
// drops where datagrams arrive at either end of a link, a cut is a drop-everything table in
// the host, NAT is nftables masquerade in a router.
// Addresses come from 198.18.0.0/15 only, and nothing is made outside the bed's namespaces.
// Every name carries "tbed-<pid>-<tag>", so parallel tests cannot collide; the destructor
// stops every process left in the bed's namespaces and removes them, also after a failed
// assertion, and a new bed first removes the namespaces of beds whose process is gone.
//
//     NetBed bed("three");
//     const NetBed::Host& server = bed.addHost("server");
//     const NetBed::Host& a = bed.addHost("a", {.delayMs = 40, .jitterMs = 10, .lossPercent = 3});
//     ChildProcess p(bed.inHost(a, {CLIENT, server.address, ...}));

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"

// What the link between a host and its bridge does to every datagram, both ways.
struct NetBedLink {
    int mtu = 1500;
    int delayMs = 0;      // each way, through VDE's wirefilter
    int jitterMs = 0;     // delay varies by up to this much either side
    int lossPercent = 0;  // dropped each way by nftables
};

class NetBed {
public:
    using Link = NetBedLink;

    struct Host {
        std::string name;       // the bed's own short name
        std::string netns;      // the namespace: for `ip netns exec`
        std::string address;    // its address on its LAN
        std::string gateway;    // routers: its address on the LAN behind it
        bool router = false;
        int lanIndex = 0;       // routers: the third byte of the LAN behind it
        int nextInnerHost = 2;  // routers: the last byte of the next host behind it
    };

    // Why no bed can be made here (not root, no `ip netns`, no nft, no VDE), or none.
    static std::optional<std::string> unavailableReason() {
        if (::geteuid() != 0) return "network namespace tests need root";
        for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"})
            if (!onPath(tool)) return std::string("network namespace tests need ") + tool;
        const std::string probe = "tbed-" + std::to_string(::getpid()) + "-probe";
        if (!quiet({"ip", "netns", "add", probe})) return "network namespaces cannot be made here (ip netns add)";
        quiet({"ip", "netns", "del", probe});
        return std::nullopt;
    }

    explicit NetBed(const std::string& tag) : prefix_("tbed-" + std::to_string(::getpid()) + "-" + tag) {
        removeStaleBeds();
        hub_ = prefix_ + "-hub";
        try {
            must({"ip", "netns", "add", hub_});
            namespaces_.push_back(hub_);
            must({"ip", "-n", hub_, "link", "set", "lo", "up"});
            must({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"});
            must({"ip", "-n", hub_, "link", "set", "br0", "up"});
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~NetBed() { tearDown(); }
    NetBed(const NetBed&) = delete;
    NetBed& operator=(const NetBed&) = delete;

private:
    void tearDown() {
        for (const std::string& ns : namespaces_) stopProcessesIn(ns);
        for (const std::string& ns : namespaces_) quiet({"ip", "netns", "del", ns});
        for (const std::string& dir : directories_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        namespaces_.clear();
        directories_.clear();
    }

public:

    // A host on the hub's bridge, 198.18.0.N.
    const Host& addHost(const std::string& name, Link link = {}) {
        Host& host = newHost(name);
        host.address = "198.18.0." + std::to_string(nextHubHost_++);
        attachToHub(host, link);
        must({"ip", "-n", host.netns, "route", "add", "default", "dev", "eth0"});
        return host;
    }

    enum class Nat { Masquerade, None };
    // The source ports a masquerading router's mappings take, before and after rebindRouter.
    struct PortRange {
        int first, last;
    };
    static constexpr PortRange NAT_PORTS{20000, 29999};
    static constexpr PortRange NAT_PORTS_AFTER_REBINDING{30000, 39999};

    // A router on the hub's bridge with a LAN 198.19.N.0/24 behind it; hosts behind it come
    // from addHostBehind. Masquerading, its mappings use source ports NAT_PORTS; without
    // NAT it answers the hub's ARP requests for its LAN, so hub hosts reach it unchanged.
    const Host& addRouter(const std::string& name, Link link = {}, Nat nat = Nat::Masquerade) {
        Host& router = newHost(name);
        router.router = true;
        router.lanIndex = nextLan_++;
        router.address = "198.18.0." + std::to_string(nextHubHost_++);
        router.gateway = "198.19." + std::to_string(router.lanIndex) + ".1";
        attachToHub(router, link);
        must({"ip", "-n", router.netns, "link", "add", "lan", "type", "bridge"});
        must({"ip", "-n", router.netns, "addr", "add", router.gateway + "/24", "dev", "lan"});
        must({"ip", "-n", router.netns, "link", "set", "lan", "up"});
        must({"ip", "netns", "exec", router.netns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        if (nat == Nat::Masquerade) {
            setMasquerade(router, NAT_PORTS);
        } else {
            must({"ip", "netns", "exec", router.netns, "sysctl", "-q", "-w", "net.ipv4.conf.eth0.proxy_arp=1"});
        }
        return router;
    }

    // A host on a router's LAN, 198.19.N.M, routed through the router. Its link may have its
    // own MTU and loss (no delay: VDE sits on the hub).
    const Host& addHostBehind(const Host& routerRef, const std::string& name, Link link = {}) {
        Host& router = find(routerRef.name);
        Host& host = newHost(name);
        host.address = "198.19." + std::to_string(router.lanIndex) + "." + std::to_string(router.nextInnerHost++);
        const std::string routerSide = "l" + std::to_string(hosts_.size());
        must({"ip", "-n", router.netns, "link", "add", routerSide, "type", "veth", "peer", "name", "eth0", "netns",
              host.netns});
        must({"ip", "-n", router.netns, "link", "set", routerSide, "master", "lan"});
        must({"ip", "-n", router.netns, "link", "set", routerSide, "mtu", std::to_string(link.mtu)});
        must({"ip", "-n", router.netns, "link", "set", routerSide, "up"});
        // The LAN bridge takes the smallest MTU of its ports, so the router fragments for it.
        must({"ip", "-n", host.netns, "addr", "add", host.address + "/24", "dev", "eth0"});
        must({"ip", "-n", host.netns, "link", "set", "eth0", "mtu", std::to_string(link.mtu)});
        must({"ip", "-n", host.netns, "link", "set", "eth0", "up"});
        must({"ip", "-n", host.netns, "route", "add", "default", "via", router.gateway});
        addLoss(host, router.netns, routerSide, link);
        return host;
    }

    // The router's mappings change: every mapping it holds is forgotten (its public interface
    // goes down and up, which drops masqueraded connections) and new ones take ports from
    // another range, so each host behind it appears from a new public port.
    void rebindRouter(const Host& routerRef) {
        Host& router = find(routerRef.name);
        setMasquerade(router, NAT_PORTS_AFTER_REBINDING);
        must({"ip", "-n", router.netns, "link", "set", "eth0", "down"});
        must({"ip", "-n", router.netns, "link", "set", "eth0", "up"});
        must({"ip", "-n", router.netns, "route", "replace", "default", "dev", "eth0"});
    }

    // Cuts every datagram to and from the host, or lets them through again.
    void cut(const Host& host) {
        nft(host.netns, "table inet tbedcut {\n"
                        "chain in {\ntype filter hook input priority -10; policy drop;\n}\n"
                        "chain out {\ntype filter hook output priority -10; policy drop;\n}\n"
                        "}\n");
    }
    void restore(const Host& host) { must({"nft", "-n", "delete", "table", "inet", "tbedcut"}, host.netns); }

    // Loads an nftables ruleset (nft -f syntax) into the namespace; a failure ends the test.
    static void nft(const std::string& netns, const std::string& rules) {
        ChildProcess::Options o;
        o.pipeInput = true;
        ChildProcess child({"ip", "netns", "exec", netns, "nft", "-f", "-"}, o);
        child.writeInput(rules);
        child.closeInput();
        const auto status = child.waitForExit(COMMAND_TIMEOUT);
        std::string errors;
        while (auto line = child.readErrorLine(std::chrono::milliseconds(0))) errors += *line + "\n";
        if (!status || !status->exitedWith(0)) throw std::runtime_error("nft in " + netns + " failed: " + errors);
    }

    // argv run inside the host's namespace.
    static std::vector<std::string> inHost(const Host& host, std::vector<std::string> argv) {
        std::vector<std::string> full{"ip", "netns", "exec", host.netns};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // While alive, sockets the calling thread makes belong to the host's namespace.
    class Inside {
    public:
        explicit Inside(const Host& host) : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
            const int target = ::open(("/run/netns/" + host.netns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = target >= 0 && previous_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
            if (target >= 0) ::close(target);
            if (!entered) throw std::runtime_error("cannot enter namespace " + host.netns);
        }
        ~Inside() {
            ::setns(previous_, CLONE_NEWNET);
            ::close(previous_);
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int previous_;
    };

    // The kernel's IPv4 counter NAME (e.g. "FragCreates", "ReasmReqds") in the host's namespace.
    static long ipCounter(const Host& host, const std::string& name) {
        const auto result = ChildProcess::run(inHost(host, {"cat", "/proc/net/snmp"}), COMMAND_TIMEOUT);
        std::istringstream lines(result.output);
        std::string header, values;
        while (std::getline(lines, header) && std::getline(lines, values)) {
            if (header.rfind("Ip:", 0) != 0) continue;
            std::istringstream names(header), numbers(values);
            std::string n, v;
            while (names >> n && numbers >> v)
                if (n == name) return std::stol(v);
        }
        throw std::runtime_error("no IP counter " + name + " in " + host.netns);
    }

private:
    // Far beyond what any ip, nft or sysctl command takes.
    static constexpr std::chrono::milliseconds COMMAND_TIMEOUT{10'000};
    // How long a delaying link's taps may take to appear once VDE has started.
    static constexpr std::chrono::milliseconds TAP_WAIT{5'000};

    static bool onPath(const std::string& tool) {
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
            if (::access((dir + tool).c_str(), X_OK) == 0) return true;
        return false;
    }

    static bool quiet(const std::vector<std::string>& argv) {
        const auto result = ChildProcess::run(argv, COMMAND_TIMEOUT);
        return result.status && result.status->exitedWith(0);
    }

    // Runs a set-up command (inside `netns` if given); a failure ends the test with its error.
    static void must(std::vector<std::string> argv, const std::string& netns = "") {
        if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
        const auto result = ChildProcess::run(argv, COMMAND_TIMEOUT);
        if (result.status && result.status->exitedWith(0)) return;
        std::string command;
        for (const auto& a : argv) command += a + " ";
        throw std::runtime_error("bed set-up failed: " + command + ": " + result.errors);
    }

    // Kills what is still running in the namespace: programs a test started there, VDE.
    static void stopProcessesIn(const std::string& ns) {
        for (int round = 0; round < 3; ++round) {
            const auto result = ChildProcess::run({"ip", "netns", "pids", ns}, COMMAND_TIMEOUT);
            std::istringstream pids(result.output);
            bool any = false;
            for (pid_t pid; pids >> pid;) {
                ::kill(pid, SIGKILL);
                any = true;
            }
            if (!any) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Whether the test process that made a bed still runs (a zombie has ended).
    static bool stillRunning(pid_t pid) {
        if (pid <= 0 || ::kill(pid, 0) != 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t afterName = text.rfind(')');
        return afterName == std::string::npos || afterName + 2 >= text.size() || text[afterName + 2] != 'Z';
    }

    // Beds left by a test process that died without its destructor (a crash, a kill).
    static void removeStaleBeds() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
            const std::string name = entry.path().filename();
            if (name.rfind("tbed-", 0) != 0) continue;
            if (stillRunning(static_cast<pid_t>(std::atol(name.c_str() + 5)))) continue;
            stopProcessesIn(name);
            quiet({"ip", "netns", "del", name});
        }
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
            const std::string name = entry.path().filename();
            if (name.rfind("tbed-", 0) != 0) continue;
            std::error_code ignored;
            if (!stillRunning(static_cast<pid_t>(std::atol(name.c_str() + 5))))
                std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    Host& newHost(const std::string& name) {
        Host host;
        host.name = name;
        host.netns = prefix_ + "-" + name;
        must({"ip", "netns", "add", host.netns});
        namespaces_.push_back(host.netns);
        must({"ip", "-n", host.netns, "link", "set", "lo", "up"});
        hosts_.push_back(std::make_unique<Host>(host));
        return *hosts_.back();
    }

    Host& find(const std::string& name) {
        for (auto& h : hosts_)
            if (h->name == name) return *h;
        throw std::logic_error("no host " + name + " in the bed");
    }

    // eth0 in the host, its other end on br0 (directly, or through VDE for a delay).
    void attachToHub(Host& host, const Link& link) {
        const std::string index = std::to_string(hosts_.size());
        const std::string hubSide = "h" + index;
        must({"ip", "-n", hub_, "link", "add", hubSide, "type", "veth", "peer", "name", "eth0", "netns", host.netns});
        must({"ip", "-n", host.netns, "addr", "add", host.address + "/24", "dev", "eth0"});
        for (const std::string& ns : {hub_, host.netns}) {
            const std::string dev = ns == hub_ ? hubSide : "eth0";
            must({"ip", "-n", ns, "link", "set", dev, "mtu", std::to_string(link.mtu)});
            must({"ip", "-n", ns, "link", "set", dev, "up"});
        }
        if (link.delayMs > 0 || link.jitterMs > 0) {
            addDelay(index, hubSide, link);
        } else {
            must({"ip", "-n", hub_, "link", "set", hubSide, "master", "br0"});
        }
        addLoss(host, hub_, hubSide, link);
    }

    // Drops on arrival at either end of the link, as a lossy wire would: a drop in the sender's
    // own output hook would fail its sendto, which no real loss does.
    void addLoss(const Host& host, const std::string& peerNetns, const std::string& peerDevice, const Link& link) {
        if (link.lossPercent <= 0) return;
        const std::pair<std::string, std::string> ends[] = {{host.netns, "eth0"}, {peerNetns, peerDevice}};
        for (const auto& [ns, device] : ends) {
            nft(ns, "table netdev tbedloss" + device + " {\n"
                    "chain in {\ntype filter hook ingress device \"" + device + "\" priority 0; policy accept;\n"
                    "ip protocol udp numgen random mod 100 < " + std::to_string(link.lossPercent) + " counter drop\n"
                    "}\n}\n");
        }
    }

    // hubSide ── bridge bN ── tap aN ── vde_switch ── wirefilter ── tap bN ── br0
    void addDelay(const std::string& index, const std::string& hubSide, const Link& link) {
        const std::string dir = std::filesystem::temp_directory_path() / (prefix_ + "-vde" + index);
        std::filesystem::create_directories(dir);
        directories_.push_back(dir);
        const std::string bridge = "b" + index, tapA = "ta" + index, tapB = "tb" + index;
        must({"ip", "-n", hub_, "link", "add", bridge, "type", "bridge"});
        must({"ip", "-n", hub_, "link", "set", bridge, "up"});
        must({"ip", "-n", hub_, "link", "set", hubSide, "master", bridge});
        must({"sh", "-c",
              "vde_switch --daemon --hub --tap " + tapA + " --sock " + dir + "/sw </dev/null >" + dir +
                  "/switch.log 2>&1"},
             hub_);
        const std::string delay = std::to_string(link.delayMs) + "+" + std::to_string(link.jitterMs);
        must({"sh", "-c",
              "setsid -f sh -c 'sleep infinity | wirefilter -v " + dir + "/sw:tap://" + tapB + " -d " + delay +
                  "' </dev/null >" + dir + "/wirefilter.log 2>&1"},
             hub_);
        for (const std::string& tap : {tapA, tapB}) {
            waitForLink(tap);
            must({"ip", "-n", hub_, "link", "set", tap, "mtu", std::to_string(link.mtu)});
            must({"ip", "-n", hub_, "link", "set", tap, "master", tap == tapA ? bridge : "br0"});
            must({"ip", "-n", hub_, "link", "set", tap, "up"});
        }
    }

    void waitForLink(const std::string& dev) {
        const auto deadline = std::chrono::steady_clock::now() + TAP_WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            if (quiet({"ip", "-n", hub_, "link", "show", dev})) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("VDE made no " + dev + " in " + hub_);
    }

    void setMasquerade(const Host& router, PortRange ports) {
        quiet({"ip", "netns", "exec", router.netns, "nft", "delete", "table", "ip", "tbednat"});
        nft(router.netns, "table ip tbednat {\n"
                          "chain post {\ntype nat hook postrouting priority 100; policy accept;\n"
                          "oifname \"eth0\" meta l4proto udp masquerade to :" + std::to_string(ports.first) + "-" +
                              std::to_string(ports.last) + "\n"
                          "}\n}\n");
    }

    std::string prefix_;
    std::string hub_;
    int nextHubHost_ = 1;
    int nextLan_ = 1;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> directories_;
};
