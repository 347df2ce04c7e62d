// What the internal-message decoders refuse, and how far they read short messages. Inputs
// are copied into buffers of exactly their size so a read past the end shows under ASan.

#include <gtest/gtest.h>

#include <optional>

#include "InternalMessages.h"

using namespace RakNet::wire;
using RakNet::MAX_PASSWORD_LENGTH;

namespace {

// The first octet sits in the top byte, so 0xC0A80002 is 192.168.0.2.
RakNet::SystemAddress addressOf(uint32_t ip, uint16_t port) {
    RakNet::SystemAddress a;
    a.address = ip;
    a.port = port;
    return a;
}

ConnectionRequestAccepted sampleAccepted() {
    ConnectionRequestAccepted m;
    m.clientAddress = addressOf(0xC0A80002, 61000);
    m.systemIndex = 3;
    for (size_t i = 0; i < m.internalAddresses.size(); ++i)
        m.internalAddresses[i] = addressOf(0x0A000001 + uint32_t(i), 200);
    m.requestTime = WireTime(0x0102030405060708);
    m.replyTime = WireTime(0x1112131415161718);
    return m;
}

// Same scheme as sampleAccepted(), with different addresses and times.
NewIncomingConnection sampleIncoming() {
    NewIncomingConnection m;
    m.serverAddress = addressOf(0xC0A80001, 200);
    for (size_t i = 0; i < m.internalAddresses.size(); ++i)
        m.internalAddresses[i] = addressOf(0x0A000101 + uint32_t(i), 61000);
    m.pongTime = WireTime(0x2122232425262728);
    m.time = WireTime(0x3132333435363738);
    return m;
}

// Makes a new vector holding just the first bytes, which is what lets ASan see a read past the
// cut. length must not exceed full.size().
std::vector<uint8_t> prefix(const std::vector<uint8_t>& full, size_t length) {
    return {full.begin(), full.begin() + std::ptrdiff_t(length)};
}

// A field survives a cut when all its bytes are inside it; otherwise it keeps its default.
template <class T>
T expectedAfterCut(const T& full, const T& fallback, size_t fieldEnd, size_t length) {
    return fieldEnd <= length ? full : fallback;
}

TEST(InternalDecoding, AcceptedCutAtEveryLength) {
    const auto full = sampleAccepted();
    const auto bytes = encode(full);
    ASSERT_EQ(bytes.size(), CONNECTION_REQUEST_ACCEPTED_SIZE);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto m = decodeConnectionRequestAccepted(prefix(bytes, length));
        // Below the minimum size the decoder refuses the message; from there on it accepts it and
        // leaves the fields that were cut off at their defaults.
        ASSERT_EQ(m.has_value(), length >= CONNECTION_REQUEST_ACCEPTED_MIN_SIZE);
        if (!m) continue;
        EXPECT_EQ(m->clientAddress, full.clientAddress);
        EXPECT_EQ(m->systemIndex, full.systemIndex);
        // Offsets are field ends. The id takes 1 byte, an address 7 (version, 4 for the IP, 2 for
        // the port) and the system index 2, so the list starts at 10 and entry i ends at 17 + 7 *
        // i. At length 30 entry 1 (end 24) survives and entry 2 (end 31) does not.
        for (size_t i = 0; i < full.internalAddresses.size(); ++i)
            EXPECT_EQ(m->internalAddresses[i],
                      expectedAfterCut(full.internalAddresses[i], RakNet::UNASSIGNED_SYSTEM_ADDRESS, 17 + 7 * i, length))
                << "internal address " << i;
        // Ten addresses from offset 10 end at 80, so the 8-byte times end at 88 and 96. A cut at
        // 90 keeps the request time and loses the reply time.
        EXPECT_EQ(m->requestTime, expectedAfterCut(full.requestTime, WireTime{}, 88, length));
        EXPECT_EQ(m->replyTime, expectedAfterCut(full.replyTime, WireTime{}, 96, length));
    }
}

TEST(InternalDecoding, NewIncomingCutAtEveryLength) {
    const auto full = sampleIncoming();
    const auto bytes = encode(full);
    ASSERT_EQ(bytes.size(), NEW_INCOMING_CONNECTION_SIZE);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto m = decodeNewIncomingConnection(prefix(bytes, length));
        ASSERT_EQ(m.has_value(), length >= NEW_INCOMING_CONNECTION_MIN_SIZE);
        if (!m) continue;
        EXPECT_EQ(m->serverAddress, full.serverAddress);
        // This message has no system index, so the ends lie 2 bytes earlier than in the accepted
        // message: the list starts at 8, and the times end at 86 and 94.
        for (size_t i = 0; i < full.internalAddresses.size(); ++i)
            EXPECT_EQ(m->internalAddresses[i],
                      expectedAfterCut(full.internalAddresses[i], RakNet::UNASSIGNED_SYSTEM_ADDRESS, 15 + 7 * i, length))
                << "internal address " << i;
        EXPECT_EQ(m->pongTime, expectedAfterCut(full.pongTime, WireTime{}, 86, length));
        EXPECT_EQ(m->time, expectedAfterCut(full.time, WireTime{}, 94, length));
    }
}

TEST(InternalDecoding, AddressVersionOtherThanFour) {
    auto accepted = encode(sampleAccepted());
    // Byte 0 is the id and byte 1 the version of the first address. Unlike the internal addresses,
    // this one is required, so the whole message is refused.
    accepted[1] = 0x06;  // the initiator's own address
    EXPECT_FALSE(decodeConnectionRequestAccepted(accepted).has_value());

    auto incoming = encode(sampleIncoming());
    incoming[1] = 0x06;
    EXPECT_FALSE(decodeNewIncomingConnection(incoming).has_value());

    // An unreadable internal address ends the list; what follows cannot be placed.
    accepted = encode(sampleAccepted());
    // The list starts at offset 10 with 7 bytes per entry, so byte 24 is the version byte of the
    // third address.
    accepted[10 + 7 * 2] = 0x06;
    const auto m = decodeConnectionRequestAccepted(accepted);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->internalAddresses[1], sampleAccepted().internalAddresses[1]);
    EXPECT_EQ(m->internalAddresses[2], RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    // All 96 bytes are present, yet the times stay at their defaults, because they come after the
    // entry that ended the parse.
    EXPECT_EQ(m->replyTime, WireTime{});
}

TEST(InternalDecoding, ConnectionRequestPasswordLength) {
    ConnectionRequest request;
    request.guid = 42;
    request.time = WireTime(7);
    // Both ends of the permitted range, an empty password and one of the maximum length, must
    // round-trip.
    for (size_t length : {size_t(0), size_t(1), MAX_PASSWORD_LENGTH}) {
        request.password.assign(length, 'p');
        const auto m = decodeConnectionRequest(encode(request));
        ASSERT_TRUE(m.has_value()) << length;
        EXPECT_EQ(m->password, request.password);
        EXPECT_EQ(m->guid, 42u);
        EXPECT_EQ(m->time, WireTime(7));
        EXPECT_FALSE(m->security);
    }
    // The loop ended on the maximum length, so request holds the longest valid password and a
    // single extra byte takes it over the limit.
    auto tooLong = encode(request);
    tooLong.push_back('p');
    EXPECT_FALSE(decodeConnectionRequest(tooLong).has_value());

    // The two directions differ: the decoder refuses a password that is too long, while the
    // encoder cuts it to the maximum.
    request.password.assign(300, 'p');
    EXPECT_EQ(encode(request).size(), CONNECTION_REQUEST_HEADER_SIZE + MAX_PASSWORD_LENGTH);
}

struct SizeCase {
    const char* what;
    std::vector<uint8_t> message;
};

TEST(InternalDecoding, WrongSizesAndIdentifiers) {
    const auto ping = encode(ConnectedPing{WireTime(5)});
    const auto pong = encode(ConnectedPong{WireTime(5), WireTime(6)});
    const auto request = encode(ConnectionRequest{1, WireTime(2), false, {}});
    // The helpers take the vector by value, so ping, pong and request stay intact for the later
    // cases.
    auto grown = [](std::vector<uint8_t> v) { v.push_back(0); return v; };
    auto shrunk = [](std::vector<uint8_t> v) { v.pop_back(); return v; };
    auto relabelled = [](std::vector<uint8_t> v, uint8_t id) { v[0] = id; return v; };

    // A ping is exactly 9 bytes, the id and an 8-byte time, and both a shorter and a longer
    // message are refused.
    const SizeCase pings[] = {{"8 bytes", shrunk(ping)}, {"10 bytes", grown(ping)}, {"pong id", relabelled(ping, 0x03)}, {"empty", {}}};
    for (const auto& c : pings) EXPECT_FALSE(decodeConnectedPing(c.message).has_value()) << c.what;
    EXPECT_EQ(decodeConnectedPing(ping)->time, WireTime(5));

    // Exactly 17 bytes: the id and two 8-byte times.
    const SizeCase pongs[] = {{"16 bytes", shrunk(pong)}, {"18 bytes", grown(pong)}, {"ping id", relabelled(pong, 0x00)}, {"empty", {}}};
    for (const auto& c : pongs) EXPECT_FALSE(decodeConnectedPong(c.message).has_value()) << c.what;
    EXPECT_EQ(decodeConnectedPong(pong)->pongTime, WireTime(6));

    // The fixed part is 18 bytes: id, 8 for the GUID, 8 for the time and 1 for the security flag.
    // There is no grown case, since an extra byte is simply a one-byte password.
    const SizeCase requests[] = {{"17 bytes", shrunk(request)}, {"accepted id", relabelled(request, 0x10)}, {"empty", {}}};
    for (const auto& c : requests) EXPECT_FALSE(decodeConnectionRequest(c.message).has_value()) << c.what;

    // Each message gets the other's id, so a well-formed body does not make up for the wrong first
    // byte.
    EXPECT_FALSE(decodeConnectionRequestAccepted(relabelled(encode(sampleAccepted()), 0x13)).has_value());
    EXPECT_FALSE(decodeNewIncomingConnection(relabelled(encode(sampleIncoming()), 0x10)).has_value());
}

}  // namespace
