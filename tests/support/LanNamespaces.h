#pragma once

// A small local network for tests: hosts in network namespaces of their own, each with one
// veth link to a bridge in a further namespace, on 198.18.0.0/24 (host i at 198.18.0.(i+1),
// broadcast 198.18.0.255). Needs root. Programs run in a host with inHost(), through
// ChildProcess.
//
// Names carry this process's id, so parallel test runs never meet. Deleting a namespace
// deletes its end of every veth; the destructor deletes them all, and set-up first deletes
// what a crashed run left behind (namespaces named for a process that no longer runs).
//
//     LanNamespaces lan(2);
//     if (!lan.ready()) GTEST_SKIP() << lan.problem();
//     ChildProcess server(lan.inHost(0, {SERVER_PROGRAM, "--headless", "--port", "5200"}));

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

class LanNamespaces {
public:
    static constexpr const char* NAME_PREFIX = "tbxlan-";
    static constexpr const char* SUBNET_PREFIX = "198.18.0.";
    static constexpr int MAX_HOSTS = 50;

    explicit LanNamespaces(int hosts) {
        if (::geteuid() != 0) {
            problem_ = "network namespaces need root; not running as root";
            return;
        }
        if (hosts < 1 || hosts > MAX_HOSTS) {
            problem_ = "between 1 and " + std::to_string(MAX_HOSTS) + " hosts";
            return;
        }
        static int networks = 0;
        if (networks == 0) removeLeftovers();
        base_ = std::string(NAME_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(networks++) + "-";
        bridge_ = base_ + "br";
        if (!ip({"netns", "add", bridge_})) return;
        created_.push_back(bridge_);
        if (!ip({"-n", bridge_, "link", "add", "br0", "type", "bridge"}) ||
            !ip({"-n", bridge_, "link", "set", "br0", "up"}))
            return;
        for (int i = 0; i < hosts; ++i) {
            const std::string host = base_ + std::to_string(i);
            const std::string port = "p" + std::to_string(i);
            if (!ip({"netns", "add", host})) return;
            created_.push_back(host);
            if (!ip({"-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", bridge_}) ||
                !ip({"-n", bridge_, "link", "set", port, "master", "br0", "up"}) ||
                !ip({"-n", host, "addr", "add", address(i) + "/24", "broadcast", std::string(SUBNET_PREFIX) + "255",
                     "dev", "eth0"}) ||
                !ip({"-n", host, "link", "set", "eth0", "up"}) || !ip({"-n", host, "link", "set", "lo", "up"}))
                return;
            hosts_.push_back(host);
        }
    }

    ~LanNamespaces() {
        for (auto name = created_.rbegin(); name != created_.rend(); ++name) {
            ip({"netns", "delete", *name});
            std::error_code ignored;
            std::filesystem::remove_all(resolverFolder(*name), ignored);
        }
    }

    // Programs run in host i ask the name server at `address` (one of this network's, which
    // need not exist), and give up on it after a second: `ip netns exec` puts the namespace's
    // own /etc/netns/NAME/resolv.conf in place of the machine's. Nothing reaches the real one.
    bool useNameServer(int i, const std::string& address) {
        const std::string folder = resolverFolder(host(i));
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::ofstream conf(folder + "/resolv.conf");
        conf << "nameserver " << address << "\noptions timeout:1 attempts:1\n";
        return !error && conf.good();
    }
    LanNamespaces(const LanNamespaces&) = delete;
    LanNamespaces& operator=(const LanNamespaces&) = delete;

    bool ready() const { return problem_.empty(); }
    // Why the network could not be made (one line), empty when it was.
    const std::string& problem() const { return problem_; }

    const std::string& host(int i) const { return hosts_.at(static_cast<size_t>(i)); }
    static std::string address(int i) { return std::string(SUBNET_PREFIX) + std::to_string(i + 1); }

    // A command line that runs `argv` in host i.
    std::vector<std::string> inHost(int i, std::vector<std::string> argv) const {
        std::vector<std::string> command = {"ip", "netns", "exec", host(i)};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

private:
    // Runs ip with the arguments; on failure keeps the first problem and returns false.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        const ChildProcess::Result result = ChildProcess::run(args, std::chrono::seconds(10));
        if (result.status && result.status->exitedWith(0)) return true;
        if (problem_.empty()) {
            std::string command;
            for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
            std::string why = result.errors.substr(0, result.errors.find('\n'));
            problem_ = "cannot make the test network ('" + command + "': " + (why.empty() ? "failed" : why) + ")";
        }
        return false;
    }

    static std::string resolverFolder(const std::string& name) { return "/etc/netns/" + name; }

    // Namespaces of earlier runs whose process is gone, and any named for this process's id
    // (called before this process has made one: those are from a gone process of the same id).
    static void removeLeftovers() {
        const ChildProcess::Result list = ChildProcess::run({"ip", "netns", "list"}, std::chrono::seconds(10));
        std::istringstream lines(list.output);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind(NAME_PREFIX, 0) != 0) continue;
            const std::string rest = name.substr(std::string(NAME_PREFIX).size());
            const pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
            if (owner > 0 && owner != ::getpid() && (::kill(owner, 0) == 0 || errno == EPERM)) continue;
            ChildProcess::run({"ip", "netns", "delete", name}, std::chrono::seconds(10));
            std::error_code ignored;
            std::filesystem::remove_all(resolverFolder(name), ignored);
        }
    }

    std::string problem_;
    std::string base_;
    std::string bridge_;
    std::vector<std::string> created_;
    std::vector<std::string> hosts_;
};
