/*
 * Encodes and decodes the directory's messages: an id byte, then the fields without padding,
 * integers with the low byte first. The encoders chain Writer calls; the decoders read the same
 * fields in the same order through a Reader and reject a wrong id, a bad value, missing bytes or
 * bytes left over. As a Reader stays failed after its first failure, a decoder can read its fields
 * and test once at the end. A field changed on one side must change on the other too.
 */
#include "DirectoryMessages.h"

#include "InviteCode.h"

namespace {

class Writer {
public:
    explicit Writer(uint8_t id) { bytes.push_back(id); }
    Writer& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // Shifts rather than a memory copy, so the order does not depend on the machine: 0x1234 is
    // written as 34 12.
    Writer& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Writer& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Writer& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    // Callers pass texts of at most 255 bytes (the encoders' inputs are checked by decoders
    // on the other side; a longer one is cut here rather than written with a wrong length).
    Writer& text(const std::string& s) {
        const size_t n = s.size() < 255 ? s.size() : 255;
        u8(uint8_t(n));
        for (size_t i = 0; i < n; ++i) u8(uint8_t(s[i]));
        return *this;
    }
    // A code has a fixed width and no length byte; a short one is filled with '?' and a long one
    // cut, so the fields after it keep their place.
    Writer& code(const std::string& s) {
        for (size_t i = 0; i < INVITE_CODE_LENGTH; ++i) u8(i < s.size() ? uint8_t(s[i]) : uint8_t('?'));
        return *this;
    }
    Bytes bytes;
};

// Reads fields in order; once a read runs past the end, every later one fails too.
class Reader {
public:
    // Empty input fails here, with pos_ already past its end; the reads must therefore test ok_
    // before they subtract pos_ from the size, which would wrap around.
    Reader(std::span<const uint8_t> bytes, uint8_t id) : bytes_(bytes), ok_(!bytes.empty() && bytes[0] == id) {
        pos_ = 1;
    }
    bool u8(uint8_t& v) {
        if (!ok_ || pos_ >= bytes_.size()) return ok_ = false;
        v = bytes_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        uint8_t a = 0, b = 0;
        // The locals take the bytes first, so `v` keeps its value when either is missing.
        if (!u8(a) || !u8(b)) return false;
        v = uint16_t(a | b << 8);
        return true;
    }
    bool u32(uint32_t& v) {
        uint16_t a = 0, b = 0;
        if (!u16(a) || !u16(b)) return false;
        // Widened before the shift: a uint16_t would become an int, whose sign bit a large value
        // could reach.
        v = uint32_t(a) | uint32_t(b) << 16;
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t a = 0, b = 0;
        if (!u32(a) || !u32(b)) return false;
        v = uint64_t(a) | uint64_t(b) << 32;
        return true;
    }
    bool flag(bool& v) {
        uint8_t b = 0;
        if (!u8(b) || b > 1) return ok_ = false;
        v = b == 1;
        return true;
    }
    bool text(std::string& s) {
        uint8_t n = 0;
        // u8() must come first, as it moves pos_ past the length byte. The comparison with what is
        // left stops a length of 200 with 3 bytes remaining before anything is copied.
        if (!u8(n) || bytes_.size() - pos_ < n) return ok_ = false;
        s.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool code(std::string& s) {
        if (!ok_ || bytes_.size() - pos_ < INVITE_CODE_LENGTH) return ok_ = false;
        s.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + INVITE_CODE_LENGTH));
        pos_ += INVITE_CODE_LENGTH;
        // `s` is already overwritten when this fails; the decoders then drop the whole message.
        if (!isInviteCodeSymbols(s)) return ok_ = false;
        return true;
    }
    bool reach(Reach& r) {
        uint8_t v = 0;
        // Tested before the cast, so Reach gets no number above BehindNat; a value added after
        // that one has to raise this bound.
        if (!u8(v) || v > uint8_t(Reach::BehindNat)) return ok_ = false;
        r = Reach(v);
        return true;
    }
    // Everything read, and nothing left over.
    bool done() const { return ok_ && pos_ == bytes_.size(); }
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_;
};

// One listing's fields, shared by the single answer and the list page; readListing() must follow
// this order.
void writeListing(Writer& w, const ServerListing& m) {
    w.code(m.code).u32(m.address.address).u16(m.address.port).u8(uint8_t(m.reach)).u8(m.freeSeats).u8(m.seats);
    w.u8(m.password ? 1 : 0).text(m.name).text(m.version).u16(m.directoryRoundTripMs);
}

// The reads' results can be ignored because a failure stays in r.ok(). It tests ok() and not
// done(), as further listings may follow in a page.
bool readListing(Reader& r, ServerListing& m) {
    r.code(m.code);
    r.u32(m.address.address);
    r.u16(m.address.port);
    r.reach(m.reach);
    r.u8(m.freeSeats);
    r.u8(m.seats);
    r.flag(m.password);
    r.text(m.name);
    r.text(m.version);
    r.u16(m.directoryRoundTripMs);
    return r.ok() && isShowableText(m.name, MAX_SERVER_NAME_LENGTH) && isShowableText(m.version, MAX_VERSION_LENGTH) &&
           m.freeSeats <= m.seats;
}

}  // namespace

// The length counts bytes. A byte above 127 fails whether char is signed (below ' ') or unsigned
// (above '~').
bool isShowableText(const std::string& text, size_t maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    for (char c : text)
        if (c < ' ' || c > '~') return false;
    return true;
}

Bytes encodeRegistration(const Registration& m) {
    Writer w(ID_DIRECTORY_REGISTER);
    w.u16(m.protocol).text(m.version).u8(m.freeSeats).u8(m.seats).u8(m.password ? 1 : 0).text(m.name);
    // An empty code costs only this flag; the decoder reads a code only after a 1.
    w.u8(m.code.empty() ? 0 : 1);
    if (!m.code.empty()) w.code(m.code);
    return w.bytes;
}

std::optional<Registration> decodeRegistration(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_REGISTER);
    Registration m;
    bool hasCode = false;
    r.u16(m.protocol);
    r.text(m.version);
    r.u8(m.freeSeats);
    r.u8(m.seats);
    r.flag(m.password);
    r.text(m.name);
    r.flag(hasCode);
    // hasCode stays false when its read fails. Success tells only that the form is right: unlike
    // readListing(), this leaves name, version and seats for the caller to check.
    if (hasCode) r.code(m.code);
    if (!r.done()) return std::nullopt;
    return m;
}

Bytes encodeChallenge(uint64_t number) { return Writer(ID_DIRECTORY_CHALLENGE).u64(number).bytes; }
Bytes encodeProof(uint64_t number) { return Writer(ID_DIRECTORY_PROOF).u64(number).bytes; }

namespace {
// Challenge and proof differ in the id alone: 9 bytes, 1 for the id and 8 for the number.
std::optional<uint64_t> decodeNumber(std::span<const uint8_t> bytes, uint8_t id) {
    Reader r(bytes, id);
    uint64_t number = 0;
    r.u64(number);
    if (!r.done()) return std::nullopt;
    return number;
}
}  // namespace

std::optional<uint64_t> decodeChallenge(std::span<const uint8_t> bytes) {
    return decodeNumber(bytes, ID_DIRECTORY_CHALLENGE);
}
std::optional<uint64_t> decodeProof(std::span<const uint8_t> bytes) { return decodeNumber(bytes, ID_DIRECTORY_PROOF); }

Bytes encodeRegistered(const Registered& m) {
    return Writer(ID_DIRECTORY_REGISTERED).code(m.code).u8(uint8_t(m.reach)).u16(m.heartbeatSeconds).bytes;
}

std::optional<Registered> decodeRegistered(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_REGISTERED);
    Registered m;
    r.code(m.code);
    r.reach(m.reach);
    r.u16(m.heartbeatSeconds);
    if (!r.done() || m.heartbeatSeconds == 0) return std::nullopt;
    return m;
}

Bytes encodeLookup(const std::string& code) { return Writer(ID_DIRECTORY_LOOKUP).code(code).bytes; }
Bytes encodeIntroduce(const std::string& code) { return Writer(ID_DIRECTORY_INTRODUCE).code(code).bytes; }

namespace {
// Lookup, introduce and relay requests share this form; the id passed in decides which of them is
// accepted.
std::optional<std::string> decodeCode(std::span<const uint8_t> bytes, uint8_t id) {
    Reader r(bytes, id);
    std::string code;
    r.code(code);
    if (!r.done()) return std::nullopt;
    return code;
}
}  // namespace

std::optional<std::string> decodeLookup(std::span<const uint8_t> bytes) { return decodeCode(bytes, ID_DIRECTORY_LOOKUP); }
std::optional<std::string> decodeIntroduce(std::span<const uint8_t> bytes) {
    return decodeCode(bytes, ID_DIRECTORY_INTRODUCE);
}

Bytes encodeRelayRequest(const std::string& code) { return Writer(ID_DIRECTORY_RELAY).code(code).bytes; }
std::optional<std::string> decodeRelayRequest(std::span<const uint8_t> bytes) {
    return decodeCode(bytes, ID_DIRECTORY_RELAY);
}

Bytes encodeRelayed(const Relayed& m) {
    return Writer(ID_DIRECTORY_RELAYED).u32(m.peer.address).u16(m.peer.port).u64(m.tag).bytes;
}

std::optional<Relayed> decodeRelayed(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_RELAYED);
    Relayed m;
    r.u32(m.peer.address);
    r.u16(m.peer.port);
    r.u64(m.tag);
    // A complete message is still rejected when its peer address counts as unassigned.
    if (!r.done() || m.peer.IsUnassigned()) return std::nullopt;
    return m;
}

Bytes encodeIntroduction(const Introduction& m) {
    return Writer(ID_DIRECTORY_INTRODUCTION).u32(m.peer.address).u16(m.peer.port).u16(m.startInMs).bytes;
}

std::optional<Introduction> decodeIntroduction(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_INTRODUCTION);
    Introduction m;
    r.u32(m.peer.address);
    r.u16(m.peer.port);
    r.u16(m.startInMs);
    if (!r.done() || m.peer.IsUnassigned()) return std::nullopt;
    return m;
}

Bytes encodeFound(const ServerListing& m) {
    Writer w(ID_DIRECTORY_FOUND);
    writeListing(w, m);
    return w.bytes;
}

std::optional<ServerListing> decodeFound(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_FOUND);
    ServerListing m;
    // readListing() does not look for leftover bytes, so done() is still needed.
    if (!readListing(r, m) || !r.done()) return std::nullopt;
    return m;
}

Bytes encodeListRequest() { return Writer(ID_DIRECTORY_LIST_REQUEST).bytes; }

bool decodeListRequest(std::span<const uint8_t> bytes) { return Reader(bytes, ID_DIRECTORY_LIST_REQUEST).done(); }

Bytes encodeListPage(const ListPage& m) {
    Writer w(ID_DIRECTORY_LIST);
    // The count has one byte, and decodeListPage() takes at most LISTINGS_PER_MESSAGE, so the
    // caller must split longer lists into pages.
    w.u8(m.last ? 1 : 0).u8(uint8_t(m.listings.size()));
    for (const ServerListing& listing : m.listings) writeListing(w, listing);
    return w.bytes;
}

std::optional<ListPage> decodeListPage(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_LIST);
    ListPage m;
    uint8_t count = 0;
    r.flag(m.last);
    r.u8(count);
    // Tested before the resize, so the count read cannot make the list larger than a page holds.
    if (!r.ok() || count > LISTINGS_PER_MESSAGE) return std::nullopt;
    m.listings.resize(count);
    for (ServerListing& listing : m.listings)
        if (!readListing(r, listing)) return std::nullopt;
    if (!r.done()) return std::nullopt;
    return m;
}

Bytes encodeRefused(Refusal reason) { return Writer(ID_DIRECTORY_REFUSED).u8(uint8_t(reason)).bytes; }

std::optional<Refusal> decodeRefused(std::span<const uint8_t> bytes) {
    Reader r(bytes, ID_DIRECTORY_REFUSED);
    uint8_t reason = 0;
    r.u8(reason);
    // UnknownCode and RelayFull are the bounds for the cast; a reason numbered outside them is
    // rejected until they are moved.
    if (!r.done() || reason < uint8_t(Refusal::UnknownCode) || reason > uint8_t(Refusal::RelayFull)) return std::nullopt;
    return Refusal(reason);
}

std::string refusalText(Refusal reason) {
    switch (reason) {
    case Refusal::UnknownCode: return "no server has this invite code";
    case Refusal::TooManyRequests: return "too many requests from this address; wait a few seconds";
    case Refusal::WrongProtocol: return "the directory speaks another version of the protocol";
    case Refusal::BadListing: return "the server's name or version cannot be listed";
    case Refusal::Full: return "the directory lists as many servers as it may";
    case Refusal::Unproven: return "the registration was not confirmed";
    case Refusal::RelayFull: return "the directory relays as many players as it may";
    }
    return "refused";
}
