// libFuzzer target for the NAT-PMP client's reading of the router's replies: each input is one
// datagram from the gateway, read by libnatpmp itself (from a socket, as in the program) for a
// pending mapping request and for a pending public address request, then interpreted as the
// client does. libnatpmp is Debian's, not instrumented: ASan sees its reads through the socket
// calls it intercepts, coverage only the client's side.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzChecks.h"
#include "NatPmpClient.h"
#include "NatPmpLoopback.h"

using fuzzcheck::check;

namespace {

constexpr uint16_t PORT = 5200;
constexpr size_t MAX_DATAGRAM = 65507;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NatPmpLoopback bed;
    if (size > MAX_DATAGRAM) return 0;
    const std::atomic<bool> notCancelled{false};
    const auto now = std::chrono::steady_clock::now();

    natpmpresp_t reply{};
    if (sendnewportmappingrequest(&bed.natpmp, NATPMP_PROTOCOL_UDP, PORT, PORT, 3600) < 0) std::abort();
    bed.takeRequests();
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
    bed.takeRequests();
    bed.answer(data, size);
    result = awaitNatPmpReply(bed.natpmp, reply, now, notCancelled);
    if (natPmpPublicAddress(result, reply)) check(result >= 0 && reply.type == NATPMP_RESPTYPE_PUBLICADDRESS);
    return 0;
}
