#pragma once

// A network namespace of this test's own, with nothing in it but a loopback interface, for
// tests whose traffic must not reach other tests' sockets: datagrams from forged 127.x.y.z
// sources draw answers to those addresses, and on the machine's own loopback a socket bound
// to every address (as RakNet peers are) takes what is sent to any 127.x.y.z at its port.
// Entered at the start of a test (CTest runs each test in a process of its own, and GoogleTest
// starts no thread), it holds for every peer thread and child process started afterwards.

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Moves this process into a fresh network namespace with loopback up. Needs root; false, and
// nothing changed, otherwise.
inline bool enterPrivateLoopback() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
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
