/*
 * Recognises, decodes and encodes the datagrams exchanged outside a connection: pings and pongs,
 * the open-connection requests and replies, and refusals. isOfflineDatagram() checks the
 * identifier, a minimum or exact size, and the magic at the offset that identifier implies.
 * decodeOffline() runs that test before it picks a decoder, so the decoders skip over the magic
 * without comparing it again. The encoders go through writeMessage(), or through writeAfterMagic()
 * when the magic directly follows the identifier.
 */
#include "OfflineMessages.h"

#include <algorithm>

#include "ByteStream.h"
#include "InternalMessages.h"
#include "MessageIdentifiers.h"

namespace RakNet::wire {

// Tells offline datagrams from others. Its offset depends on the fields in front of it: 1, 2, 9 or
// 17.
const std::array<uint8_t, 16> OFFLINE_MAGIC = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                               0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

namespace {

// Sizes of the fixed layouts.
constexpr size_t PING_SIZE_WITHOUT_GUID = 25;  // id, time, magic: the GUID is optional
// The 25 bytes above plus an 8-byte GUID.
constexpr size_t PING_SIZE = 33;
// Identifier, time, GUID and magic (1 + 8 + 8 + 16); the response data follows.
constexpr size_t PONG_HEADER_SIZE = 33;
constexpr size_t MAGIC_AT_ONE_MIN_SIZE = 25;   // the shortest message with the magic at 1
constexpr size_t REQUEST_1_HEADER_SIZE = 18;   // id, magic, protocol
// Identifier, magic, GUID, security byte and MTU: 1 + 16 + 8 + 1 + 2.
constexpr size_t REPLY_1_SIZE = 28;
// Identifier, magic, server address, MTU and GUID: 1 + 16 + 7 + 2 + 8.
constexpr size_t REQUEST_2_SIZE = 34;
// Identifier, magic, GUID, client address, MTU and flag byte: 1 + 16 + 8 + 7 + 2 + 1.
constexpr size_t REPLY_2_SIZE = 35;
constexpr size_t REFUSAL_SIZE = 25;
constexpr size_t INCOMPATIBLE_SIZE = 26;
// Longer lengths cannot come from a UDP datagram, and len + 28 would not fit the MTU field.
constexpr size_t MAX_UDP_PAYLOAD = 65507;
// REPLY_2 carries its security flag in the top bit of its last byte.
constexpr uint8_t REPLY_2_SECURITY_BIT = 0x80;

// The size test must come first, since std::equal reads 16 bytes from the offset without a bound
// of its own.
bool magicAt(std::span<const uint8_t> d, size_t offset) {
    return d.size() >= offset + OFFLINE_MAGIC.size() &&
           std::equal(OFFLINE_MAGIC.begin(), OFFLINE_MAGIC.end(), d.begin() + offset);
}

// An identifier missing here is not recognised as offline by isOfflineDatagram(), so a new message
// of this layout needs an entry here as well as in decodeOffline().
bool isMagicAtOneId(uint8_t id) {
    switch (id) {
        case ID_OPEN_CONNECTION_REQUEST_1:
        case ID_OPEN_CONNECTION_REPLY_1:
        case ID_OPEN_CONNECTION_REQUEST_2:
        case ID_OPEN_CONNECTION_REPLY_2:
        case ID_CONNECTION_ATTEMPT_FAILED:
        case ID_ALREADY_CONNECTED:
        case ID_NO_FREE_INCOMING_CONNECTIONS:
        case ID_CONNECTION_BANNED:
        case ID_IP_RECENTLY_CONNECTED:
            return true;
        default:
            return false;
    }
}

// A message with the magic right after its identifier, then what `fields` writes.
template <class Fields>
std::vector<uint8_t> writeAfterMagic(uint8_t id, Fields&& fields) {
    return writeMessage(id, [&](ByteWriter& w) {
        w.bytes(OFFLINE_MAGIC);
        fields(w);
    });
}

// Zeros up to the size of a datagram that fills `mtu` (MTU probes and their answers).
void fillToMtu(ByteWriter& w, uint16_t mtu) {
    // For an MTU of 1492 the datagram is 1464 bytes long, so a request with 18 bytes written gets
    // 1446 zeros. An MTU no larger than the allowance gives 0 instead of a negative size.
    const size_t total = mtu > UDP_HEADER_ALLOWANCE ? mtu - UDP_HEADER_ALLOWANCE : 0;
    // size() counts the whole message including its identifier, so this has to be the last thing
    // written. A message already longer than the target is left as it is.
    if (total > w.size()) w.zeros(total - w.size());
}

// The fields of a message with the magic right after its identifier.
ByteReader fieldsAfterMagic(std::span<const uint8_t> d) { return ByteReader(d.subspan(1 + OFFLINE_MAGIC.size())); }

std::optional<OfflineMessage> decodePing(std::span<const uint8_t> d) {
    ByteReader r(d);
    UnconnectedPing m;
    m.id = r.u8();
    m.time = WireTime(r.u64be());
    r.skip(OFFLINE_MAGIC.size());
    // A ping of 25 to 32 bytes is accepted and its guid keeps the default; extra bytes after the
    // GUID are ignored.
    if (d.size() >= PING_SIZE) m.guid = r.u64be();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<OfflineMessage> decodePong(std::span<const uint8_t> d) {
    // The upper bound is the same limit encode() cuts the data to, so a pong written here is never
    // refused for its length.
    if (d.size() < PONG_HEADER_SIZE || d.size() > PONG_HEADER_SIZE + MAX_OFFLINE_PING_RESPONSE) return std::nullopt;
    ByteReader r(d);
    UnconnectedPong m;
    r.u8();
    m.time = WireTime(r.u64be());
    m.guid = r.u64be();
    r.skip(OFFLINE_MAGIC.size());
    auto data = r.bytes(r.remaining());
    if (!r.ok()) return std::nullopt;
    m.data.assign(data.begin(), data.end());
    return m;
}

std::optional<OfflineMessage> decodeRequest1(std::span<const uint8_t> d) {
    if (d.size() < REQUEST_1_HEADER_SIZE || d.size() > MAX_UDP_PAYLOAD) return std::nullopt;
    OpenConnectionRequest1 m;
    m.protocol = d[REQUEST_1_HEADER_SIZE - 1];
    // The MTU is not a field but the size of the datagram that arrived: 1464 bytes report 1492.
    // The check above keeps the sum within 16 bits, as 65507 + 28 = 65535.
    m.mtu = static_cast<uint16_t>(d.size() + UDP_HEADER_ALLOWANCE);
    return m;
}

std::optional<OfflineMessage> decodeReply1(std::span<const uint8_t> d) {
    // Only a minimum, because a reply may be padded with zeros up to the MTU.
    if (d.size() < REPLY_1_SIZE) return std::nullopt;
    ByteReader r = fieldsAfterMagic(d);
    OpenConnectionReply1 m;
    m.guid = r.u64be();
    m.hasSecurity = r.u8() != 0;
    // With security a cookie and a public key follow instead; this peer cannot use them,
    // so the MTU is left at 0 and the caller treats the reply as "cannot connect".
    if (!m.hasSecurity) m.mtu = r.u16be();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<OfflineMessage> decodeRequest2(std::span<const uint8_t> d) {
    if (d.size() < REQUEST_2_SIZE) return std::nullopt;
    ByteReader r = fieldsAfterMagic(d);
    OpenConnectionRequest2 m;
    // An address with another version byte fails the reader, and the check below then drops the
    // whole request.
    m.serverAddress = readAddress(r);
    m.mtu = r.u16be();
    m.guid = r.u64be();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<OfflineMessage> decodeReply2(std::span<const uint8_t> d) {
    if (d.size() < REPLY_2_SIZE) return std::nullopt;
    ByteReader r = fieldsAfterMagic(d);
    OpenConnectionReply2 m;
    m.guid = r.u64be();
    m.clientAddress = readAddress(r);
    m.mtu = r.u16be();
    // Only the top bit counts; the other seven are ignored.
    m.security = (r.u8() & REPLY_2_SECURITY_BIT) != 0;
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<OfflineMessage> decodeRefusal(std::span<const uint8_t> d) {
    if (d.size() < REFUSAL_SIZE) return std::nullopt;
    ByteReader r = fieldsAfterMagic(d);
    OfflineRefusal m;
    // Five identifiers share this layout, so the identifier is kept to tell the reasons apart.
    m.id = d[0];
    m.guid = r.u64be();
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<OfflineMessage> decodeIncompatible(std::span<const uint8_t> d) {
    // The magic sits after the protocol byte, at offset 2, and the length must match exactly.
    if (d.size() != INCOMPATIBLE_SIZE) return std::nullopt;
    ByteReader r(d);
    IncompatibleProtocol m;
    r.u8();
    m.protocol = r.u8();
    r.skip(OFFLINE_MAGIC.size());
    m.guid = r.u64be();
    if (!r.ok()) return std::nullopt;
    return m;
}

}  // namespace

// True means the datagram belongs to the offline protocol, not that it can be read:
// decodeOffline() still returns nullopt for tiny datagrams, out-of-band messages and malformed
// fields.
bool isOfflineDatagram(std::span<const uint8_t> d) {
    // RakNet swallows every datagram of 1 or 2 bytes; an empty one carries nothing either.
    if (d.size() <= 2) return true;
    const uint8_t id = d[0];
    switch (id) {
        case ID_UNCONNECTED_PING:
        case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
        case ID_OUT_OF_BAND_INTERNAL:
            // The magic follows the identifier and an 8-byte time, 1 + 8 = 9. In a pong a GUID
            // comes in between as well, giving 17.
            return d.size() >= PING_SIZE_WITHOUT_GUID && magicAt(d, 9);
        case ID_UNCONNECTED_PONG:
            return d.size() >= PONG_HEADER_SIZE && magicAt(d, 17);
        case ID_INCOMPATIBLE_PROTOCOL_VERSION:
            return d.size() == INCOMPATIBLE_SIZE && magicAt(d, 2);
        default:
            return isMagicAtOneId(id) && d.size() >= MAGIC_AT_ONE_MIN_SIZE && magicAt(d, 1);
    }
}

std::optional<OfflineMessage> decodeOffline(std::span<const uint8_t> d) {
    // The size test is repeated because isOfflineDatagram() accepts 1 or 2 bytes, and an empty
    // datagram, which has no d[0] to switch on.
    if (d.size() <= 2 || !isOfflineDatagram(d)) return std::nullopt;
    switch (d[0]) {
        case ID_UNCONNECTED_PING:
        case ID_UNCONNECTED_PING_OPEN_CONNECTIONS:
            return decodePing(d);
        case ID_UNCONNECTED_PONG:
            return decodePong(d);
        case ID_OPEN_CONNECTION_REQUEST_1:
            return decodeRequest1(d);
        case ID_OPEN_CONNECTION_REPLY_1:
            return decodeReply1(d);
        case ID_OPEN_CONNECTION_REQUEST_2:
            return decodeRequest2(d);
        case ID_OPEN_CONNECTION_REPLY_2:
            return decodeReply2(d);
        case ID_CONNECTION_ATTEMPT_FAILED:
        case ID_ALREADY_CONNECTED:
        case ID_NO_FREE_INCOMING_CONNECTIONS:
        case ID_CONNECTION_BANNED:
        case ID_IP_RECENTLY_CONNECTED:
            return decodeRefusal(d);
        case ID_INCOMPATIBLE_PROTOCOL_VERSION:
            return decodeIncompatible(d);
        default:  // out-of-band messages: RakNet plugins only, nothing this peer reads
            return std::nullopt;
    }
}

std::vector<uint8_t> encode(const UnconnectedPing& m) {
    // The identifier comes from the message, as two kinds of ping share this layout. The GUID is
    // written even though the decoder accepts pings without one.
    return writeMessage(m.id, [&](ByteWriter& w) {
        w.u64be(m.time.count());
        w.bytes(OFFLINE_MAGIC);
        w.u64be(m.guid);
    });
}

std::vector<uint8_t> encode(const UnconnectedPong& m) {
    return writeMessage(ID_UNCONNECTED_PONG, [&](ByteWriter& w) {
        w.u64be(m.time.count());
        w.u64be(m.guid);
        w.bytes(OFFLINE_MAGIC);
        // RakNet keeps at most this much response data, and pingers reject longer pongs.
        w.bytes(std::span(m.data).first(std::min(m.data.size(), MAX_OFFLINE_PING_RESPONSE)));
    });
}

std::vector<uint8_t> encode(const OpenConnectionRequest1& m) {
    return writeAfterMagic(ID_OPEN_CONNECTION_REQUEST_1, [&](ByteWriter& w) {
        w.u8(m.protocol);
        // The padding is what carries the MTU, since the message has no field for it;
        // decodeRequest1() gets it back from the length. An MTU below 46 adds no padding, as 18
        // bytes are already written.
        fillToMtu(w, m.mtu);
    });
}

std::vector<uint8_t> encode(const OpenConnectionReply1& m, bool padToMtu) {
    return writeAfterMagic(ID_OPEN_CONNECTION_REPLY_1, [&](ByteWriter& w) {
        w.u64be(m.guid);
        w.u8(m.hasSecurity ? 1 : 0);
        w.u16be(m.mtu);
        // Optional padding after the last field, which decodeReply1() does not read.
        if (padToMtu) fillToMtu(w, m.mtu);
    });
}

std::vector<uint8_t> encode(const OpenConnectionRequest2& m) {
    return writeAfterMagic(ID_OPEN_CONNECTION_REQUEST_2, [&](ByteWriter& w) {
        writeAddress(w, m.serverAddress);
        w.u16be(m.mtu);
        w.u64be(m.guid);
    });
}

std::vector<uint8_t> encode(const OpenConnectionReply2& m) {
    return writeAfterMagic(ID_OPEN_CONNECTION_REPLY_2, [&](ByteWriter& w) {
        w.u64be(m.guid);
        writeAddress(w, m.clientAddress);
        w.u16be(m.mtu);
        // The flag takes the top bit, matching the mask in decodeReply2(); a plain 1 would be read
        // as no security.
        w.u8(m.security ? REPLY_2_SECURITY_BIT : 0);
    });
}

std::vector<uint8_t> encode(const OfflineRefusal& m) {
    // m.id must be one of the refusal identifiers, otherwise decodeOffline() will not return it as
    // a refusal.
    return writeAfterMagic(m.id, [&](ByteWriter& w) { w.u64be(m.guid); });
}

std::vector<uint8_t> encode(const IncompatibleProtocol& m) {
    return writeMessage(ID_INCOMPATIBLE_PROTOCOL_VERSION, [&](ByteWriter& w) {
        // The protocol byte goes before the magic, so writeAfterMagic() does not fit this layout.
        w.u8(m.protocol);
        w.bytes(OFFLINE_MAGIC);
        w.u64be(m.guid);
    });
}

}  // namespace RakNet::wire
