// What the server says about its port mapping.

#include <gtest/gtest.h>

#include "PortMappingText.h"

namespace {

// Packs four parts into host order, so 198, 18, 0, 3 gives 0xC6120003. Each part must be below 256
// or it spills into its neighbour. The unsigned type keeps a << 24 well defined for parts from 128
// up.
constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(PortMappingText, AddressesBehindAnotherNatAreThePrivateTheSharedAndTheUnspecified) {
    struct Case {
        uint32_t address;
        bool behind;
    };
    const Case cases[] = {
        {address(0, 0, 0, 0), true},          {address(10, 0, 0, 1), true},
        {address(10, 255, 255, 255), true},   {address(11, 0, 0, 0), false},
        {address(100, 63, 255, 255), false},  {address(100, 64, 0, 0), true},
        {address(100, 127, 255, 255), true},  {address(100, 128, 0, 0), false},
        {address(172, 15, 255, 255), false},  {address(172, 16, 0, 1), true},
        {address(172, 31, 255, 255), true},   {address(172, 32, 0, 0), false},
        {address(192, 168, 1, 1), true},      {address(192, 169, 0, 0), false},
        {address(203, 0, 113, 7), false},     {address(198, 18, 0, 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isBehindAnotherNat(c.address), c.behind) << dottedAddress(c.address);
}

TEST(PortMappingText, TheLinesOfEachOutcome) {
    // The fields are protocol, external address, external port and lifetime in seconds. The
    // lifetime does not appear in the text.
    const Mapping upnp{MappingProtocol::Upnp, address(203, 0, 113, 7), 5200, 3600};
    EXPECT_EQ(mappedLine(5200, upnp),
              "Players on the internet connect to 203.0.113.7 port 5200 (forwarded by the router through UPnP).");
    // The external port is the one granted, which may differ from the server's.
    const Mapping pcp{MappingProtocol::Pcp, address(198, 18, 0, 3), 5201, 120};
    EXPECT_EQ(mappedLine(5200, pcp),
              "Players on the internet connect to 198.18.0.3 port 5201 (forwarded by the router through PCP).");
    const Mapping shared{MappingProtocol::NatPmp, address(100, 64, 0, 7), 5200, 7200};
    EXPECT_EQ(mappedLine(5200, shared),
              "The router forwards UDP port 5200 through NAT-PMP, but its own address 100.64.0.7 is private or "
              "shared: it sits behind another NAT, so the mapping does not reach the internet.");
    const Mapping none{MappingProtocol::Upnp, 0, 5200, 0};
    EXPECT_EQ(mappedLine(5200, none),
              "The router forwards UDP port 5200 through UPnP, but it has no public address of its own: it sits "
              "behind another NAT, so the mapping does not reach the internet.");
    // The status keeps address and port even when the mapping is of no use from outside, and adds
    // the reason at the end.
    EXPECT_EQ(mappingStatus(shared), "100.64.0.7 port 5200 through NAT-PMP, behind another NAT");

    // An empty list of refusals means that nobody answered, which gives a single line naming all
    // three protocols.
    EXPECT_EQ(unmappedLines(5200, {}),
              std::vector<std::string>{"No router answered UPnP, NAT-PMP or PCP: players on the internet can connect "
                                       "only if UDP port 5200 is forwarded to this machine by hand."});
    // One line per refusal in the order given, then a closing line with the advice. The extra
    // parentheses around the expected vector are needed because the macro would split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(unmappedLines(200, {{MappingProtocol::Upnp, "it forwards that port to another machine"},
                                  {MappingProtocol::Pcp, "it does not allow it (NOT_AUTHORIZED)"}}),
              (std::vector<std::string>{
                  "The router refused to forward UDP port 200 through UPnP: it forwards that port to another machine.",
                  "The router refused to forward UDP port 200 through PCP: it does not allow it (NOT_AUTHORIZED).",
                  "No router forwards UDP port 200: players on the internet can connect only if UDP port 200 is "
                  "forwarded to this machine by hand."}));
    // The last argument is the wait in seconds before the next round, and the reason goes in
    // parentheses after the protocol's name.
    EXPECT_EQ(lostLine(5200, MappingProtocol::NatPmp, "no answer", 60),
              "The router stopped forwarding UDP port 5200 (NAT-PMP: no answer); asking it again in 60 s.");
}

}  // namespace
