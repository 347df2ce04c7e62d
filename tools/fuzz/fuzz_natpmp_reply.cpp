// libFuzzer target for the NAT-PMP client's reading of the router's replies: each input is one
// datagram from the gateway, read by libnatpmp itself (from a socket, as in the program) for a
// pending mapping request and for a pending public address request, then interpreted as the
// client does. libnatpmp is Debian's, not instrumented: ASan sees its reads through the socket
// calls it intercepts, coverage only the client's side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzChecks.h"
#include "NatPmpClient.h"

using fuzzcheck::check;

namespace {

constexpr uint16_t PORT = 5200;
constexpr size_t MAX_DATAGRAM = 65507;

// libnatpmp's state with its socket connected to a stand-in gateway on loopback.
struct Bed {
    natpmp_t natpmp{};
    int gateway = -1;

    Bed() {
        const in_addr_t loopback = htonl(INADDR_LOOPBACK);
        if (initnatpmp(&natpmp, 1, loopback) != 0) std::abort();
        ::close(natpmp.s);
        natpmp.s = boundSocket();
        gateway = boundSocket();
        connectTo(natpmp.s, gateway);
        connectTo(gateway, natpmp.s);
    }
    static int boundSocket() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
        return s;
    }
    static void connectTo(int s, int peer) {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        if (::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            std::abort();
    }
    // The request libnatpmp sent is swallowed; `reply` comes back and has arrived when this returns.
    void answer(const uint8_t* reply, size_t size) {
        uint8_t request[16];
        while (::recv(gateway, request, sizeof request, 0) > 0) {
        }
        if (::send(gateway, reply, size, 0) != static_cast<ssize_t>(size)) std::abort();
        pollfd ready{natpmp.s, POLLIN, 0};
        ::poll(&ready, 1, 1000);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bed bed;
    if (size > MAX_DATAGRAM) return 0;
    const std::atomic<bool> notCancelled{false};
    const auto now = std::chrono::steady_clock::now();

    natpmpresp_t reply{};
    if (sendnewportmappingrequest(&bed.natpmp, NATPMP_PROTOCOL_UDP, PORT, PORT, 3600) < 0) std::abort();
    bed.answer(data, size);
    int result = awaitNatPmpReply(bed.natpmp, reply, now, notCancelled);
    if (const auto attempt = interpretNatPmpMappingReply(result, reply, PORT, 0xC6120003)) {
        if (attempt->result == MappingAttempt::Result::Mapped)
            check(attempt->mapping.externalPort != 0 && attempt->mapping.lifetimeSeconds != 0);
        if (attempt->result == MappingAttempt::Result::Refused) check(!attempt->reason.empty());
        check(attempt->result != MappingAttempt::Result::NoAnswer);
    }

    reply = {};
    if (sendpublicaddressrequest(&bed.natpmp) < 0) std::abort();
    bed.answer(data, size);
    result = awaitNatPmpReply(bed.natpmp, reply, now, notCancelled);
    if (natPmpPublicAddress(result, reply)) check(result >= 0 && reply.type == NATPMP_RESPTYPE_PUBLICADDRESS);
    return 0;
}
