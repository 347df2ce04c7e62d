#pragma once

// A network namespace of this process's own, with nothing in it but a loopback interface, for
// tests and benchmarks whose traffic must not reach other programs' sockets: datagrams from
// forged 127.x.y.z sources draw answers to those addresses, and on the machine's own loopback
// a socket bound to every address (as RakNet peers are) takes what is sent to any 127.x.y.z at
// its port. A benchmark's own namespace also keeps the kernel's UDP counters its own.
// Entered at the start of a test (CTest runs each test in a process of its own, and GoogleTest
// starts no thread) or of a benchmark's main, it holds for every peer thread and child
// process started afterwards.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves this process into a fresh network namespace with loopback up. Needs root; false, and
// nothing changed, otherwise.
inline bool enterPrivateLoopback() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

// Drops `percent` of the UDP datagrams from port `fromPort` to port `toPort` on the private
// loopback (an nftables rule, until clearDropsOnPrivateLoopback or the namespace's end); false
// when nft could not load it.
inline bool dropOnPrivateLoopback(uint16_t fromPort, uint16_t toPort, int percent) {
    FILE* nft = ::popen("nft -f -", "w");
    if (nft == nullptr) return false;
    std::fprintf(nft,
                 "table inet privateloss {\n"
                 "  chain out { type filter hook output priority 0;\n"
                 "    udp sport %u udp dport %u numgen random mod 100 < %d drop; }\n"
                 "}\n",
                 unsigned(fromPort), unsigned(toPort), percent);
    return ::pclose(nft) == 0;
}

inline bool clearDropsOnPrivateLoopback() { return std::system("nft delete table inet privateloss") == 0; }
