/*
 * Encodes and decodes the handshake, ping and invalid-password messages that travel inside
 * connected datagrams. Each encoder starts from writeMessage() and appends fixed-order fields;
 * each decoder checks the identifier and length first, then reads the same fields through a
 * ByteReader. Addresses share one 7-byte form, handled by writeAddress() and readAddress(). The
 * reader's sticky failure flag carries an unreadable address through to the fields after it, which
 * then read as zero.
 */
#include "InternalMessages.h"

#include <algorithm>

#include "MessageIdentifiers.h"

namespace RakNet::wire {

namespace {

constexpr uint8_t IPV4_VERSION = 4;

void writeInternalAddresses(ByteWriter& w, const InternalAddresses& addresses) {
    for (const SystemAddress& a : addresses) writeAddress(w, a);
}

// Stops at the first address that cannot be read; the rest stay unassigned.
InternalAddresses readInternalAddresses(ByteReader& r) {
    // Filled first so that entries never reached hold the unassigned address.
    InternalAddresses out;
    out.fill(UNASSIGNED_SYSTEM_ADDRESS);
    for (SystemAddress& a : out) {
        SystemAddress read = readAddress(r);
        if (!r.ok()) break;
        a = read;
    }
    return out;
}

// The empty test guards the access to m[0]; the decoders call this before anything else.
bool startsWith(std::span<const uint8_t> m, uint8_t id) { return !m.empty() && m[0] == id; }

}  // namespace

void writeAddress(ByteWriter& w, const SystemAddress& a) {
    w.u8(IPV4_VERSION);
    // Octets go out highest first and inverted. An address of 0x7F000001 with port 19132 becomes
    // 04 80 FF FF FE 4A BC.
    for (int shift = 24; shift >= 0; shift -= 8) w.u8(static_cast<uint8_t>(~(a.address >> shift)));
    w.u16be(a.port);
}

SystemAddress readAddress(ByteReader& r) {
    if (r.u8() != IPV4_VERSION) {
        // Without the explicit failure the caller would go on reading from the middle of an
        // address of unknown length.
        r.fail();
        return UNASSIGNED_SYSTEM_ADDRESS;
    }
    SystemAddress a;
    for (int i = 0; i < 4; ++i) a.address = a.address << 8 | static_cast<uint8_t>(~r.u8());
    a.port = r.u16be();
    // A short read leaves a partly built address, so the unassigned one is returned instead.
    if (!r.ok()) return UNASSIGNED_SYSTEM_ADDRESS;
    return a;
}

std::vector<uint8_t> encode(const ConnectionRequest& m) {
    return writeMessage(ID_CONNECTION_REQUEST, [&](ByteWriter& w) {
        w.u64be(m.guid);
        w.u64be(m.time.count());
        w.u8(m.security ? 1 : 0);
        // The password has no length field and simply runs to the end of the message, so it must
        // stay last. The cut keeps the message within what decodeConnectionRequest() accepts;
        // min() also keeps first() inside a shorter password.
        w.bytes(std::span(m.password).first(std::min(m.password.size(), MAX_PASSWORD_LENGTH)));
    });
}

std::vector<uint8_t> encode(const ConnectionRequestAccepted& m) {
    return writeMessage(ID_CONNECTION_REQUEST_ACCEPTED, [&](ByteWriter& w) {
        writeAddress(w, m.clientAddress);
        w.u16be(m.systemIndex);
        // The whole array is written, unused entries included, which keeps the size fixed: 1 + 7 +
        // 2 + 10 x 7 + 8 + 8 = 96 bytes with ten entries.
        writeInternalAddresses(w, m.internalAddresses);
        w.u64be(m.requestTime.count());
        w.u64be(m.replyTime.count());
    });
}

std::vector<uint8_t> encode(const NewIncomingConnection& m) {
    return writeMessage(ID_NEW_INCOMING_CONNECTION, [&](ByteWriter& w) {
        writeAddress(w, m.serverAddress);
        writeInternalAddresses(w, m.internalAddresses);
        w.u64be(m.pongTime.count());
        w.u64be(m.time.count());
    });
}

std::vector<uint8_t> encode(const ConnectedPing& m) {
    return writeMessage(ID_CONNECTED_PING, [&](ByteWriter& w) { w.u64be(m.time.count()); });
}

std::vector<uint8_t> encode(const ConnectedPong& m) {
    return writeMessage(ID_CONNECTED_PONG, [&](ByteWriter& w) {
        w.u64be(m.pingTime.count());
        w.u64be(m.pongTime.count());
    });
}

std::vector<uint8_t> encodeInvalidPassword(uint64_t responderGuid) {
    // Two bytes are what a 9-bit payload rounds up to. For a GUID of 0x1122334455667788 the second
    // byte is 0x11.
    return {ID_INVALID_PASSWORD, static_cast<uint8_t>(responderGuid >> 56)};
}

std::optional<ConnectionRequest> decodeConnectionRequest(std::span<const uint8_t> m) {
    // The lower bound covers the fixed fields (1 + 8 + 8 + 1), so only the password varies in
    // length; with none, the message is exactly 18 bytes.
    if (!startsWith(m, ID_CONNECTION_REQUEST) || m.size() < CONNECTION_REQUEST_HEADER_SIZE ||
        m.size() > CONNECTION_REQUEST_HEADER_SIZE + MAX_PASSWORD_LENGTH)
        return std::nullopt;
    ByteReader r(m);
    ConnectionRequest out;
    r.u8();
    out.guid = r.u64be();
    out.time = WireTime(r.u64be());
    out.security = r.u8() != 0;
    auto password = r.bytes(r.remaining());
    if (!r.ok()) return std::nullopt;
    out.password.assign(password.begin(), password.end());
    return out;
}

std::optional<ConnectionRequestAccepted> decodeConnectionRequestAccepted(std::span<const uint8_t> m) {
    // The minimum of 26 is the layout without internal addresses: 1 + 7 + 2 + 8 + 8.
    if (!startsWith(m, ID_CONNECTION_REQUEST_ACCEPTED) || m.size() < CONNECTION_REQUEST_ACCEPTED_MIN_SIZE)
        return std::nullopt;
    ByteReader r(m);
    ConnectionRequestAccepted out;
    r.u8();
    out.clientAddress = readAddress(r);
    out.systemIndex = r.u16be();
    // Checked here and not at the end: an unreadable client address rejects the message, while a
    // failure in the internal addresses is tolerated. In that case both times below read as 0,
    // because the reader stays failed.
    if (!r.ok()) return std::nullopt;
    out.internalAddresses = readInternalAddresses(r);
    out.requestTime = WireTime(r.u64be());
    out.replyTime = WireTime(r.u64be());
    return out;
}

std::optional<NewIncomingConnection> decodeNewIncomingConnection(std::span<const uint8_t> m) {
    if (!startsWith(m, ID_NEW_INCOMING_CONNECTION) || m.size() < NEW_INCOMING_CONNECTION_MIN_SIZE)
        return std::nullopt;
    ByteReader r(m);
    NewIncomingConnection out;
    r.u8();
    out.serverAddress = readAddress(r);
    // Same rule as for the accepted message: only the server address is required, and a failure
    // later leaves the remaining fields at their defaults.
    if (!r.ok()) return std::nullopt;
    out.internalAddresses = readInternalAddresses(r);
    out.pongTime = WireTime(r.u64be());
    out.time = WireTime(r.u64be());
    return out;
}

std::optional<ConnectedPing> decodeConnectedPing(std::span<const uint8_t> m) {
    // The exact length guarantees that the reads below succeed, so ok() is not consulted.
    if (!startsWith(m, ID_CONNECTED_PING) || m.size() != CONNECTED_PING_SIZE) return std::nullopt;
    ByteReader r(m);
    r.u8();
    return ConnectedPing{WireTime(r.u64be())};
}

std::optional<ConnectedPong> decodeConnectedPong(std::span<const uint8_t> m) {
    if (!startsWith(m, ID_CONNECTED_PONG) || m.size() != CONNECTED_PONG_SIZE) return std::nullopt;
    ByteReader r(m);
    r.u8();
    ConnectedPong out;
    out.pingTime = WireTime(r.u64be());
    out.pongTime = WireTime(r.u64be());
    return out;
}

}  // namespace RakNet::wire
