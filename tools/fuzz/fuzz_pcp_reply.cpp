// libFuzzer target for the PCP client's reader of the router's answers (untrusted bytes from
// the gateway, or from anyone on the home network forging its address): decoding, and what a
// decoded answer means for the request that is waiting.

#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzChecks.h"
#include "PcpClient.h"

using fuzzcheck::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto response = decodePcpResponse(bytes);
    if (!response) return 0;
    check(size >= PCP_HEADER_SIZE && size <= PCP_MAX_MESSAGE_SIZE && size % 4 == 0);
    check(response->opcode < 128);
    check(!response->hasMap || (response->opcode == PCP_OPCODE_MAP && size >= PCP_MAP_SIZE));

    // The request it would answer: the input's own nonce and port, so that answers that match
    // one are read to the end; a renewal and a removal alike.
    for (uint32_t lifetime : {3600u, 0u}) {
        PcpMapRequest request;
        request.lifetimeSeconds = lifetime;
        request.nonce = response->nonce;
        request.internalPort = response->internalPort;
        const auto attempt = interpretPcpResponse(*response, request);
        if (!attempt) continue;
        check(response->opcode == PCP_OPCODE_MAP);
        switch (attempt->result) {
        case MappingAttempt::Result::Mapped:
            check(lifetime == 0 || (attempt->mapping.externalPort != 0 && attempt->mapping.lifetimeSeconds != 0 &&
                                    attempt->mapping.protocol == MappingProtocol::Pcp));
            break;
        case MappingAttempt::Result::Refused: check(!attempt->reason.empty()); break;
        case MappingAttempt::Result::NoAnswer: break;
        }
    }
    return 0;
}
