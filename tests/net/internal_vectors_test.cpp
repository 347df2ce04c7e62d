// The connected handshake messages, pings, pongs and the invalid-password answer inside the
// captured data datagrams decode to what the .decoded.txt "::" part says, and encode back
// to the captured payload bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "Datagram.h"
#include "InternalMessages.h"
#include "VectorFiles.h"

using namespace RakNet::wire;

namespace {

// The message payloads of a data datagram; none for ACKs, NAKs and offline datagrams.
std::vector<std::vector<uint8_t>> payloadsOf(const std::vector<uint8_t>& datagram) {
    std::vector<std::vector<uint8_t>> out;
    const auto data = RakNet::detail::decodeData(datagram);
    if (!data) return out;
    for (const auto& m : data->messages) out.emplace_back(m.payload.begin(), m.payload.end());
    return out;
}

// The unassigned address has its own spelling in the decoded files; others are written as ip:port.
std::string address(const RakNet::SystemAddress& a) {
    if (a.IsUnassigned()) return "UNASSIGNED(0.0.0.0:0)";
    return a.toStdString(true, ':');
}

// The separator goes before an entry, except the first, giving "[a, b]". Unassigned entries are
// listed too, so the text has the full length of the list.
std::string addressList(const InternalAddresses& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + address(list[i]);
    return s + "]";
}

// The payload in the notation of the .decoded.txt files, or nothing for messages these
// decoders do not cover. A payload that should decode but does not renders as "MALFORMED".
std::optional<std::string> render(const std::vector<uint8_t>& p) {
    // Kept distinct from the empty optional: the test skips a payload that yields nothing, but
    // compares this word with the capture, where it cannot pass unnoticed.
    const std::string malformed = "MALFORMED";
    // An empty payload has no p[0] to read. The -1 matches no id, since a byte is 0 to 255, and so
    // leads to the default case.
    switch (p.empty() ? -1 : p[0]) {
        case 0x09: {
            const auto m = decodeConnectionRequest(p);
            if (!m) return malformed;
            std::string s = "ID_CONNECTION_REQUEST clientGUID=" + std::to_string(m->guid) +
                            " time=" + std::to_string(m->time.count()) + " security=" + std::to_string(int(m->security)) +
                            " password=" + std::to_string(m->password.size()) + " bytes";
            // The quoted text is added only when there is a password, so "tulip" ends in
            // password=5 bytes "tulip" and an empty one in password=0 bytes.
            if (!m->password.empty()) s += " \"" + std::string(m->password.begin(), m->password.end()) + "\"";
            return s;
        }
        case 0x10: {
            const auto m = decodeConnectionRequestAccepted(p);
            if (!m) return malformed;
            return "ID_CONNECTION_REQUEST_ACCEPTED clientAddress=" + address(m->clientAddress) +
                   " systemIndex=" + std::to_string(m->systemIndex) + " internal=" + addressList(m->internalAddresses) +
                   " requestTime=" + std::to_string(m->requestTime.count()) + " replyTime=" + std::to_string(m->replyTime.count()) +
                   " (len " + std::to_string(p.size()) + ")";
        }
        case 0x13: {
            const auto m = decodeNewIncomingConnection(p);
            if (!m) return malformed;
            return "ID_NEW_INCOMING_CONNECTION serverAddress=" + address(m->serverAddress) +
                   " internal=" + addressList(m->internalAddresses) +
                   " pongTime(echo of server replyTime)=" + std::to_string(m->pongTime.count()) +
                   " time=" + std::to_string(m->time.count()) + " (len " + std::to_string(p.size()) + ")";
        }
        case 0x00: {
            const auto m = decodeConnectedPing(p);
            if (!m) return malformed;
            return "ID_CONNECTED_PING time=" + std::to_string(m->time.count());
        }
        case 0x03: {
            const auto m = decodeConnectedPong(p);
            if (!m) return malformed;
            return "ID_CONNECTED_PONG pingTime=" + std::to_string(m->pingTime.count()) +
                   " pongTime=" + std::to_string(m->pongTime.count());
        }
        case 0x18: {
            // The id and the top byte of the responder's GUID (9 bits of 2 bytes on the wire).
            if (p.size() < 2) return malformed;
            char hex[3];
            // The text runs the id and this byte together, so the payload 18 00 is shown as 1800.
            std::snprintf(hex, sizeof hex, "%02x", p[1]);
            return "ID_INVALID_PASSWORD (" + std::to_string(p.size()) +
                   " bytes: only the id and the first byte of the server GUID, 18" + hex + ")";
        }
        default:
            return std::nullopt;
    }
}

// Encodes the decoded payload again (for the kinds render() covers).
std::vector<uint8_t> reencode(const std::vector<uint8_t>& p) {
    // p must be non-empty and must decode, as the optionals are dereferenced unchecked. The ids
    // here have to match those in render(): a kind added only there would be encoded as an empty
    // vector and fail the comparison.
    switch (p[0]) {
        case 0x09: return encode(*decodeConnectionRequest(p));
        case 0x10: return encode(*decodeConnectionRequestAccepted(p));
        case 0x13: return encode(*decodeNewIncomingConnection(p));
        case 0x00: return encode(*decodeConnectedPing(p));
        case 0x03: return encode(*decodeConnectedPong(p));
        // The message carries only the GUID's top byte, so shifting it by 56 bits builds a GUID
        // that encodes the same, with the seven unknown bytes left zero.
        case 0x18: return encodeInvalidPassword(uint64_t(p[1]) << 56);
        default: return {};
    }
}

// The parameter is the name of a capture, so a failure is reported against the capture it came
// from.
class InternalVectors : public testing::TestWithParam<std::string> {};

TEST_P(InternalVectors, PayloadsDecodeAsCapturedAndEncodeIdentically) {
    const auto decoded = vectors::loadDecoded(GetParam());
    for (const auto& d : vectors::load(GetParam())) {
        SCOPED_TRACE(GetParam() + " line " + std::to_string(d.n));
        std::vector<std::string> expected;
        // The decoded text of a datagram also has header lines. Only the message lines are kept,
        // one per payload in the same order, which is what lets the loop below pair them by index.
        for (const auto& line : decoded.at(d.n))
            if (line.starts_with("      msg ")) expected.push_back(line);
        const auto payloads = payloadsOf(d.bytes);
        // ACKs, NAKs and offline datagrams give no payloads and must have no message lines either.
        // It is fatal because expected is indexed by the payload count.
        ASSERT_EQ(payloads.size(), expected.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            const auto text = render(payloads[i]);
            // A message of a kind these decoders do not cover, such as game data, is left
            // unchecked.
            if (!text) continue;
            const size_t cut = expected[i].find(" :: ");
            ASSERT_NE(cut, std::string::npos) << expected[i];
            // Skips the four characters of " :: "; what remains must equal render()'s text to the
            // last character.
            EXPECT_EQ(*text, expected[i].substr(cut + 4));
            EXPECT_EQ(vectors::toHex(reencode(payloads[i])), vectors::toHex(payloads[i]));
        }
    }
}

// The capture name becomes the test name suffix, and GoogleTest accepts only letters, digits and
// underscores there, without duplicates.
INSTANTIATE_TEST_SUITE_P(AllCaptures, InternalVectors, testing::ValuesIn(vectors::names()),
                         [](const auto& info) { return info.param; });

// index counts the messages inside one datagram, from 0. A wrong line or index throws, which
// GoogleTest reports as a failure, instead of reading past the end.
std::vector<uint8_t> payload(const std::string& capture, int line, size_t index) {
    const auto all = payloadsOf(vectors::datagram(capture, line).bytes);
    if (index >= all.size()) throw std::runtime_error("no such message");
    return all[index];
}

RakNet::SystemAddress localhost(uint16_t port) {
    RakNet::SystemAddress a;
    a.address = 0x7F000001;
    a.port = port;
    return a;
}

// A peer with one local address fills only the first slot. The rest are set to the unassigned
// address explicitly because they are encoded as well and the bytes are compared.
InternalAddresses onlyFirst(const RakNet::SystemAddress& a) {
    InternalAddresses list;
    list.fill(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    list[0] = a;
    return list;
}

// Built from the fields the game's peers use, these give the stock session's bytes.
TEST(InternalEncoding, StockSessionHandshake) {
    ConnectionRequest request;
    request.guid = 1797605803781224;
    request.time = WireTime(11);
    request.password = {'t', 'u', 'l', 'i', 'p'};
    EXPECT_EQ(vectors::toHex(encode(request)), vectors::toHex(payload("stock_session", 5, 0)));

    // The handshake passes times back and forth: requestTime repeats the 11 from the request, and
    // the replyTime of 515 set here returns as pongTime in the next message.
    ConnectionRequestAccepted accepted;
    accepted.clientAddress = localhost(250);
    accepted.systemIndex = 0;
    // The accepting side lists its own port 200 here and reports 250 as the address it sees for
    // the client; the next message has the two ports the other way round.
    accepted.internalAddresses = onlyFirst(localhost(200));
    accepted.requestTime = WireTime(11);
    accepted.replyTime = WireTime(515);
    EXPECT_EQ(encode(accepted).size(), CONNECTION_REQUEST_ACCEPTED_SIZE);
    EXPECT_EQ(vectors::toHex(encode(accepted)), vectors::toHex(payload("stock_session", 7, 0)));

    NewIncomingConnection incoming;
    incoming.serverAddress = localhost(200);
    incoming.internalAddresses = onlyFirst(localhost(250));
    incoming.pongTime = WireTime(515);
    incoming.time = WireTime(22);
    EXPECT_EQ(encode(incoming).size(), NEW_INCOMING_CONNECTION_SIZE);
    EXPECT_EQ(vectors::toHex(encode(incoming)), vectors::toHex(payload("stock_session", 9, 0)));

    // Index 1, because the ping travels in the same datagram as the message above, with the same
    // time of 22. The pong then returns that 22 next to its sender's own clock.
    EXPECT_EQ(vectors::toHex(encode(ConnectedPing{WireTime(22)})), vectors::toHex(payload("stock_session", 9, 1)));
    EXPECT_EQ(vectors::toHex(encode(ConnectedPong{WireTime(22), WireTime(536)})), vectors::toHex(payload("stock_session", 11, 1)));
}

TEST(InternalEncoding, InvalidPasswordKeepsOnlyTheGuidTopByte) {
    // The seven lower bytes are all ones, so any of them leaking into the message would differ
    // from the captured 18 00.
    EXPECT_EQ(vectors::toHex(encodeInvalidPassword(0x00FFFFFFFFFFFFFFull)),
              vectors::toHex(payload("stock_invalid_password", 7, 0)));
    // The top byte 0xC6 is kept whole and the 0xFF at the other end is dropped, which also rules
    // out taking the GUID's lowest byte.
    EXPECT_EQ(encodeInvalidPassword(0xC6000000000000FFull), (std::vector<uint8_t>{0x18, 0xC6}));
}

}  // namespace
