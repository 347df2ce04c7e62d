// What the NAT-PMP client makes of the replies libnatpmp reads.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "NatPmpClient.h"

namespace {

using R = MappingAttempt::Result;
// Held in host byte order, 0xC6 = 198 in the top byte, so a test that fills a raw network field
// with it has to go through htonl first.
constexpr uint32_t EXTERNAL = 0xC6120003;  // 198.18.0.3

// Value-initialised, so whatever is not set here is zero. Tests that need another kind of reply
// overwrite the type afterwards.
natpmpresp_t mappingReply(uint16_t privatePort, uint16_t publicPort, uint32_t lifetime) {
    natpmpresp_t reply{};
    reply.type = NATPMP_RESPTYPE_UDPPORTMAPPING;
    reply.pnu.newportmapping.privateport = privatePort;
    reply.pnu.newportmapping.mappedpublicport = publicPort;
    reply.pnu.newportmapping.lifetime = lifetime;
    return reply;
}

// The first argument is libnatpmp's result code, with 0 for a reply that was read. An empty
// optional means the reply does not settle the request for port 5200; a filled one carries the
// router's decision.
TEST(NatPmpReply, AMappingReplyCountsOnlyForThePortAskedFor) {
    const auto mapped = interpretNatPmpMappingReply(0, mappingReply(5200, 5201, 7200), 5200, EXTERNAL);
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->result, R::Mapped);
    EXPECT_EQ(mapped->mapping.protocol, MappingProtocol::NatPmp);
    EXPECT_EQ(mapped->mapping.externalAddress, EXTERNAL);
    EXPECT_EQ(mapped->mapping.externalPort, 5201);
    EXPECT_EQ(mapped->mapping.lifetimeSeconds, 7200u);

    EXPECT_FALSE(interpretNatPmpMappingReply(0, mappingReply(5300, 5300, 7200), 5200, EXTERNAL)) << "another port";
    // Same ports and lifetime as a good reply, so the type alone has to rule it out.
    natpmpresp_t tcp = mappingReply(5200, 5200, 7200);
    tcp.type = NATPMP_RESPTYPE_TCPPORTMAPPING;
    EXPECT_FALSE(interpretNatPmpMappingReply(0, tcp, 5200, EXTERNAL));
    natpmpresp_t address{};
    address.type = NATPMP_RESPTYPE_PUBLICADDRESS;
    EXPECT_FALSE(interpretNatPmpMappingReply(0, address, 5200, EXTERNAL));
    // The error code decides before the body does: this body would pass as a mapping for 5200.
    EXPECT_FALSE(interpretNatPmpMappingReply(NATPMP_ERR_NOGATEWAYSUPPORT, mappingReply(5200, 5200, 1), 5200, EXTERNAL));

    // These do answer the request, since private port 5200 matches, but a public port of 0 or a
    // lifetime of 0 leaves nothing usable. They must therefore give a filled Refused and not an
    // empty optional.
    for (const natpmpresp_t& empty : {mappingReply(5200, 0, 7200), mappingReply(5200, 5200, 0)}) {
        const auto attempt = interpretNatPmpMappingReply(0, empty, 5200, EXTERNAL);
        ASSERT_TRUE(attempt);
        EXPECT_EQ(attempt->result, R::Refused);
    }
}

TEST(NatPmpReply, TheRoutersErrorsAreRefusalsAndTheRestNoAnswer) {
    struct Case {
        int result;
        const char* refusal;  // nullptr: not a refusal
    };
    // The first four come with text that ends up in the console lines, so the wording is compared
    // exactly. The last four, among them 0 for success and the try-again code, must give no
    // refusal.
    const Case cases[] = {
        {NATPMP_ERR_NOTAUTHORIZED, "it does not allow it (not authorized)"},
        {NATPMP_ERR_NETWORKFAILURE, "it has no external address yet (network failure)"},
        {NATPMP_ERR_OUTOFRESOURCES, "it has no room for another mapping (out of resources)"},
        {NATPMP_ERR_UNDEFINEDERROR, "it answered with an error"},
        {NATPMP_ERR_NOGATEWAYSUPPORT, nullptr},
        {NATPMP_ERR_RECVFROM, nullptr},
        {NATPMP_TRYAGAIN, nullptr},
        {0, nullptr},
    };
    for (const Case& c : cases) {
        const auto refusal = natPmpRefusal(c.result);
        EXPECT_EQ(refusal.has_value(), c.refusal != nullptr) << c.result;
        // Both are tested because the expectation above does not stop the loop: a mismatch there
        // would otherwise dereference an empty optional or compare with a null pointer.
        if (refusal && c.refusal) {
            EXPECT_EQ(*refusal, c.refusal);
        }
    }
}

TEST(NatPmpReply, ThePublicAddressComesOnlyFromItsOwnReply) {
    natpmpresp_t address{};
    address.type = NATPMP_RESPTYPE_PUBLICADDRESS;
    // The reply keeps the address in network order, while the function is expected to hand it back
    // in host order.
    address.pnu.publicaddress.addr.s_addr = htonl(EXTERNAL);
    EXPECT_EQ(natPmpPublicAddress(0, address), EXTERNAL);
    EXPECT_FALSE(natPmpPublicAddress(NATPMP_ERR_NETWORKFAILURE, address));
    // Result 0 is not enough: in a mapping reply the same union holds ports and a lifetime, which
    // must not be read as an address.
    EXPECT_FALSE(natPmpPublicAddress(0, mappingReply(5200, 5200, 60)));
}

}  // namespace
