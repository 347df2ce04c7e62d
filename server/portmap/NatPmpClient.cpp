#include "NatPmpClient.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#endif

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// As for PCP (PcpClient.cpp): libnatpmp sends at once and again after 250 ms; both answers
// must fit in the 3 s after which the server says what became of its port.
constexpr auto ANSWER_WAIT = std::chrono::milliseconds(750);
// A removal is asked for once the server is stopping: what it waits is added to the stop.
constexpr auto REMOVAL_WAIT = std::chrono::milliseconds(500);
// How often a wait looks at `cancel`.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(50);

// Closes libnatpmp's socket however the exchange ends.
struct NatPmpSession {
    natpmp_t natpmp{};
    bool open = false;
    NatPmpSession() { open = initnatpmp(&natpmp, 0, 0) == 0; }
    ~NatPmpSession() {
        if (open) closenatpmp(&natpmp);
    }
    NatPmpSession(const NatPmpSession&) = delete;
    NatPmpSession& operator=(const NatPmpSession&) = delete;
};

}  // namespace

std::optional<std::string> natPmpRefusal(int result) {
    switch (result) {
    case NATPMP_ERR_NOTAUTHORIZED: return "it does not allow it (not authorized)";
    case NATPMP_ERR_NETWORKFAILURE: return "it has no external address yet (network failure)";
    case NATPMP_ERR_OUTOFRESOURCES: return "it has no room for another mapping (out of resources)";
    case NATPMP_ERR_UNDEFINEDERROR: return "it answered with an error";
    default: return std::nullopt;
    }
}

std::optional<uint32_t> natPmpPublicAddress(int result, const natpmpresp_t& reply) {
    if (result < 0 || reply.type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
    return ntohl(reply.pnu.publicaddress.addr.s_addr);
}

std::optional<MappingAttempt> interpretNatPmpMappingReply(int result, const natpmpresp_t& reply, uint16_t port,
                                                          uint32_t externalAddress) {
    if (auto refusal = natPmpRefusal(result)) return MappingAttempt::refused(*refusal);
    if (result < 0 || reply.type != NATPMP_RESPTYPE_UDPPORTMAPPING || reply.pnu.newportmapping.privateport != port)
        return std::nullopt;
    const auto& granted = reply.pnu.newportmapping;
    if (granted.mappedpublicport == 0 || granted.lifetime == 0)
        return MappingAttempt::refused("it answered without an external port");
    return MappingAttempt::mapped({MappingProtocol::NatPmp, externalAddress, granted.mappedpublicport, granted.lifetime});
}

int awaitNatPmpReply(natpmp_t& natpmp, natpmpresp_t& reply, Clock::time_point until, const std::atomic<bool>& cancel) {
    while (!cancel.load()) {
        const int result = readnatpmpresponseorretry(&natpmp, &reply);
        // Not NAT-PMP (another version, an unknown opcode): wait on for a real answer.
        const bool passedOver = result == NATPMP_ERR_UNSUPPORTEDVERSION || result == NATPMP_ERR_UNSUPPORTEDOPCODE ||
                                result == NATPMP_ERR_WRONGPACKETSOURCE;
        if (result != NATPMP_TRYAGAIN && !passedOver) return result;
        const auto now = Clock::now();
        if (now >= until) break;
        timeval resend{};
        auto slice = std::min<Clock::duration>(until - now, CANCEL_CHECK);
        // libnatpmp's next resend, which is overdue (negative) once its time has passed.
        if (getnatpmprequesttimeout(&natpmp, &resend) == 0)
            slice = std::clamp<Clock::duration>(
                std::chrono::seconds(resend.tv_sec) + std::chrono::microseconds(resend.tv_usec), Clock::duration::zero(),
                slice);
        const int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
#ifdef _WIN32
        WSAPOLLFD ready{static_cast<SOCKET>(natpmp.s), POLLRDNORM, 0};
        ::WSAPoll(&ready, 1, waitMs);
#else
        pollfd ready{natpmp.s, POLLIN, 0};
        ::poll(&ready, 1, waitMs);
#endif
    }
    return NATPMP_TRYAGAIN;
}

MappingAttempt NatPmpClient::map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) {
    NatPmpSession session;
    if (!session.open) return MappingAttempt::noAnswer();
    natpmpresp_t reply{};
    // Once libnatpmp has read a reply it no longer waits, and a router that was slow to answer
    // the first request answers its repetition too: a reply to something else (a late copy)
    // means asking again, until the deadline.
    std::optional<uint32_t> external;
    for (const auto until = Clock::now() + ANSWER_WAIT; !external;) {
        if (sendpublicaddressrequest(&session.natpmp) < 0) return MappingAttempt::noAnswer();
        const int result = awaitNatPmpReply(session.natpmp, reply, until, cancel);
        if (auto refusal = natPmpRefusal(result)) return MappingAttempt::refused(*refusal);
        if (result < 0) return MappingAttempt::noAnswer();
        external = natPmpPublicAddress(result, reply);
    }
    // The same external port, or the one already granted (a renewal).
    const uint16_t suggested = mapped_ && internalPort_ == port ? mapped_->externalPort : port;
    for (const auto until = Clock::now() + ANSWER_WAIT;;) {
        if (sendnewportmappingrequest(&session.natpmp, NATPMP_PROTOCOL_UDP, port, suggested, lifetimeSeconds) < 0)
            return MappingAttempt::noAnswer();
        const int result = awaitNatPmpReply(session.natpmp, reply, until, cancel);
        if (const auto attempt = interpretNatPmpMappingReply(result, reply, port, *external)) {
            if (attempt->result == MappingAttempt::Result::Mapped) {
                mapped_ = attempt->mapping;
                internalPort_ = port;
            }
            return *attempt;
        }
        if (result < 0) return MappingAttempt::noAnswer();
    }
}

void NatPmpClient::unmap() {
    if (!mapped_) return;
    NatPmpSession session;
    // A lifetime of 0 removes the mapping (RFC 6886 §3.4).
    if (session.open && sendnewportmappingrequest(&session.natpmp, NATPMP_PROTOCOL_UDP, internalPort_, 0, 0) >= 0) {
        natpmpresp_t reply{};
        const std::atomic<bool> never{false};
        awaitNatPmpReply(session.natpmp, reply, Clock::now() + REMOVAL_WAIT, never);
    }
    mapped_.reset();
}
