// PCP's MAP request as it goes on the wire, and what the reader makes of the router's answers.

#include <gtest/gtest.h>

#include <vector>

#include "FakePcpRouter.h"
#include "PcpClient.h"

namespace {

// Host byte order, like the request's clientAddress field; the layout test checks that it goes out
// as 198, 19, 1, 2.
constexpr uint32_t CLIENT = 0xC6130102;    // 198.19.1.2
constexpr uint32_t EXTERNAL = 0xC6120003;  // 198.18.0.3

// The nonce bytes all differ, so a shifted or reordered copy shows up in the layout test. Tests
// that interpret answers pass this same request as the one that was sent.
PcpMapRequest request() {
    PcpMapRequest r;
    r.lifetimeSeconds = 3600;
    r.clientAddress = CLIENT;
    r.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    r.internalPort = 5200;
    r.suggestedExternalPort = 5200;
    return r;
}

// Copies the encoder's result into a vector, the form that pcpMapAnswer and the expected bytes
// use.
std::vector<uint8_t> requestBytes(const PcpMapRequest& r) {
    const auto bytes = encodePcpMapRequest(r);
    return {bytes.begin(), bytes.end()};
}

TEST(PcpMessages, AMapRequestHasTheRfcLayout) {
    const std::vector<uint8_t> bytes = requestBytes(request());
    // 24 bytes of header, then 36 of MAP data: 12 nonce, 4 protocol and reserved, 4 ports and 16
    // address, 60 in all. Numbers go high byte first: 3600 = 0x0e10 and 5200 = 0x1450.
    const std::vector<uint8_t> expected = {
        2, 1, 0, 0,                                      // version 2, R 0, opcode MAP, reserved
        0, 0, 0x0e, 0x10,                                // lifetime 3600
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,        // client address ::ffff:
        198, 19, 1, 2,                                   //   198.19.1.2
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,           // nonce
        17, 0, 0, 0,                                     // UDP, reserved
        0x14, 0x50, 0x14, 0x50,                          // internal port 5200, suggested 5200
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0,  // suggested address: any IPv4
    };
    EXPECT_EQ(bytes, expected);
}

TEST(PcpMessages, TheReaderTakesOnlyWholeResponsesOfVersion2) {
    const std::vector<uint8_t> good = pcpMapAnswer(requestBytes(request()), 0, 120, EXTERNAL, 5201);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool read;
    };
    // Each bad length breaks one rule alone: 20 bytes are whole 4-byte words but less than the
    // 24-byte header, while 59 are long enough but not whole words.
    std::vector<Case> cases = {
        {"a whole MAP response", good, true},
        {"a header alone (an error from a router that read no further)", {good.begin(), good.begin() + 24}, true},
        {"shorter than a header", {good.begin(), good.begin() + 20}, false},
        {"empty", {}, false},
        {"not whole words", {good.begin(), good.begin() + 59}, false},
        {"a request (R clear)", requestBytes(request()), false},
    };
    std::vector<uint8_t> version0 = good;
    version0[0] = 0;
    cases.push_back({"NAT-PMP's version", version0, false});
    std::vector<uint8_t> longest = good;
    // resize pads with zeros, so the message keeps its valid start and stands exactly at the
    // limit.
    longest.resize(PCP_MAX_MESSAGE_SIZE);
    cases.push_back({"1100 bytes, with options", longest, true});
    std::vector<uint8_t> tooLong = good;
    // Four bytes more and not one, so that the length is still a multiple of 4 and only the size
    // limit can reject it.
    tooLong.resize(PCP_MAX_MESSAGE_SIZE + 4);
    cases.push_back({"longer than 1100 bytes", tooLong, false});
    for (const Case& c : cases) EXPECT_EQ(decodePcpResponse(c.bytes).has_value(), c.read) << c.what;

    const auto response = decodePcpResponse(good);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->hasMap);
    EXPECT_EQ(response->lifetimeSeconds, 120u);
    // Nothing in this test sets the 7; it is the epoch that pcpMapAnswer writes into its answers.
    EXPECT_EQ(response->epochSeconds, 7u);
    EXPECT_EQ(response->internalPort, 5200);
    EXPECT_EQ(response->externalPort, 5201);
    EXPECT_EQ(pcpIpv4(response->externalAddress), EXTERNAL);
}

TEST(PcpMessages, AResponseMeansSomethingOnlyForTheRequestItAnswers) {
    const PcpMapRequest sent = request();
    const std::vector<uint8_t> bytes = requestBytes(sent);
    // Decodes, then interprets against the sent request. The EXPECT on the decoding matters:
    // without it, a reply that failed to decode would also come back empty and pass the
    // EXPECT_FALSE checks below for the wrong reason.
    auto meaning = [&](std::vector<uint8_t> reply) {
        const auto response = decodePcpResponse(reply);
        EXPECT_TRUE(response);
        return response ? interpretPcpResponse(*response, sent) : std::nullopt;
    };
    using R = MappingAttempt::Result;

    const auto mapped = meaning(pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201));
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->result, R::Mapped);
    EXPECT_EQ(mapped->mapping.protocol, MappingProtocol::Pcp);
    EXPECT_EQ(mapped->mapping.externalAddress, EXTERNAL);
    EXPECT_EQ(mapped->mapping.externalPort, 5201);
    EXPECT_EQ(mapped->mapping.lifetimeSeconds, 120u);

    std::vector<uint8_t> otherNonce = pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201);
    // Byte 30 lies inside the nonce, which fills bytes 24 to 35. A single flipped bit must be
    // enough to disown the answer.
    otherNonce[30] ^= 1;
    EXPECT_FALSE(meaning(otherNonce)) << "another request's answer (or a forgery without the nonce)";
    std::vector<uint8_t> otherPort = pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201);
    // Byte 41 is the low byte of the internal port, so 0x1450 becomes 0x1451: an answer for 5201
    // instead of 5200.
    otherPort[41] ^= 1;
    EXPECT_FALSE(meaning(otherPort));
    std::vector<uint8_t> tcp = pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201);
    // Byte 36 is the protocol number, 17 for UDP in the request and 6 for TCP here.
    tcp[36] = 6;
    EXPECT_FALSE(meaning(tcp));
    std::vector<uint8_t> peer = pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201);
    // The top bit still marks a response, so the message decodes; only the opcode differs from
    // MAP.
    peer[1] = 0x80 | 2;
    EXPECT_FALSE(meaning(peer)) << "a PEER answer";

    // Result code 2 with a matching nonce and port: a real answer from the router, so a refusal
    // with its reason.
    const auto refused = meaning(pcpMapAnswer(bytes, 2, 0, 0, 0));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, R::Refused);
    EXPECT_EQ(refused->reason, "it does not allow it (NOT_AUTHORIZED)");
    std::vector<uint8_t> unsupported = pcpMapAnswer(bytes, 1, 0, 0, 0);
    // Cut to the bare header, the answer has no nonce or port to match, yet it must still give a
    // filled attempt. NoAnswer and not Refused, as the router never judged the mapping itself.
    unsupported.resize(24);
    const auto otherVersion = meaning(unsupported);
    ASSERT_TRUE(otherVersion);
    EXPECT_EQ(otherVersion->result, R::NoAnswer) << "a router that speaks another version of PCP";

    // Success without what a mapping needs: an IPv6 external address, no port, no lifetime.
    std::vector<uint8_t> ipv6 = pcpMapAnswer(bytes, 0, 120, EXTERNAL, 5201);
    // Byte 44 is the first of the 16-byte external address. Changing it breaks the ::ffff: prefix
    // that marks an IPv4 address.
    ipv6[44] = 0x20;
    // All three carry result code 0 and match the request, so they count as answers, but each
    // lacks something a player needs in order to connect.
    for (const auto& unusable : {ipv6, pcpMapAnswer(bytes, 0, 120, EXTERNAL, 0), pcpMapAnswer(bytes, 0, 0, EXTERNAL, 5201)}) {
        const auto attempt = meaning(unusable);
        ASSERT_TRUE(attempt);
        EXPECT_EQ(attempt->result, R::Refused);
    }
}

}  // namespace
