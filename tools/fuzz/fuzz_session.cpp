// libFuzzer target for the connected state machine: two PeerCores on a fake clock, joined by
// an in-memory link; one listens, the other has just asked to connect. The input drives both
// sides, one command after another: which side receives which datagram (in order, dropped,
// duplicated, reordered, altered or made up), clock steps, sends of every reliability,
// closes, reconnects, settings. The two cores' clocks differ, as two machines' would. An
// input that starts with a run command works on a connected pair; one that delivers datagrams
// one by one works on the handshake itself. Both pairs are made once; every input starts from
// a copy of one of them (connecting before every input would cost more than most inputs do).
//
// Besides the sanitizers the target checks, after every call into a core:
//   - what each core holds stays within its connections' limits and its packet queue's;
//   - an application message arrives intact, a reliable one at most once, and reliable-ordered
//     ones of one channel in the order sent (while nothing altered or made up reached the
//     receiver on its current connection: forged bytes can claim any number);
//   - nothing from the other side reaches the application once it was told that the
//     connection closed or was refused, until a new connection exists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "FuzzChecks.h"
#include "MessageIdentifiers.h"
#include "PeerCore.h"

using namespace RakNet;
using namespace RakNet::detail;
using fuzzcheck::check;

namespace {

constexpr unsigned SLOTS = 2;
// The command (an input byte's low four bits) that delivers and updates until both sides go quiet.
constexpr uint8_t RUN = 13;
// Datagrams waiting on the link towards one side; more are lost, as on a full socket buffer.
constexpr size_t MAX_IN_FLIGHT = 64;
// Rounds of "deliver everything, update both" one run command takes at most.
constexpr int MAX_RUN_ROUNDS = 32;
// Largest application message the input can send: several fragments at every MTU.
constexpr size_t MAX_SENT_BYTES = 19 + 63 * 64;
constexpr std::array<Microseconds, 8> CLOCK_STEPS = {1 * MS, 5 * MS, 10 * MS, 50 * MS,
                                                     200 * MS, SECOND, 5 * SECOND, 12 * SECOND};

// Application messages the target sends: a stamp, filler, and a hash of all that.
constexpr uint8_t STAMP_ID = ID_USER_PACKET_ENUM;
constexpr size_t STAMP_BYTES = 15;  // id, reliability, channel, sender's slot generation, id, order
constexpr size_t HASH_BYTES = 4;
constexpr size_t TIMESTAMP_BYTES = 9;  // ID_TIMESTAMP and a 64-bit time in milliseconds
// The second core's clock reads this much later than the first's, as another machine's would.
constexpr Microseconds CLOCK_OFFSET_B = 7'777 * SECOND;

// FNV-1a over 8-byte words, then the last bytes one by one, folded to 32 bits.
uint32_t contentHash(std::span<const uint8_t> bytes) {
    uint64_t h = 14695981039346656037ull;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return uint32_t(h ^ h >> 32);
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
bool isOrdered(uint8_t reliability) {
    return reliability == RELIABLE_ORDERED || reliability == RELIABLE_ORDERED_WITH_ACK_RECEIPT;
}
bool isReliable(uint8_t reliability) {
    return reliability == RELIABLE || reliability == RELIABLE_SEQUENCED || reliability == RELIABLE_WITH_ACK_RECEIPT ||
           isOrdered(reliability);
}
bool endsConnection(uint8_t id) {
    switch (id) {
        case ID_CONNECTION_LOST: case ID_DISCONNECTION_NOTIFICATION: case ID_CONNECTION_ATTEMPT_FAILED:
        case ID_INVALID_PASSWORD: case ID_NO_FREE_INCOMING_CONNECTIONS: case ID_ALREADY_CONNECTED:
        case ID_CONNECTION_BANNED: case ID_INCOMPATIBLE_PROTOCOL_VERSION: case ID_IP_RECENTLY_CONNECTED:
            return true;
        default: return false;
    }
}

// The input, read front to back; past its end every byte reads as zero.
struct Input {
    std::span<const uint8_t> rest;
    bool empty() const { return rest.empty(); }
    uint8_t byte() {
        if (rest.empty()) return 0;
        const uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, rest.size());
        auto b = rest.first(n);
        rest = rest.subspan(n);
        return b;
    }
};

struct Side {
    SystemAddress at;
    std::optional<PeerCore> core;
    std::deque<std::vector<uint8_t>> inbox;  // datagrams on the link towards this side
    Microseconds clockOffset{};              // this core's clock minus the shared one

    // What this side's application has seen of its connection to the other side.
    bool hadSlot = false;
    uint32_t generation = 0;  // counts the slots for the other side this core has had
    bool closed = false;      // told of an end or refusal, and no new slot since
    bool tampered = false;    // altered or made-up bytes reached this side since its last slot went

    // Sending.
    uint32_t nextId = 0;
    std::array<uint32_t, 32> nextOrder{};  // per channel, restarted with each slot
    // Receiving: (our slot generation, sender's generation, channel) -> last order delivered.
    std::map<std::tuple<uint32_t, uint32_t, uint8_t>, uint32_t> lastOrder;
    std::set<std::pair<uint32_t, uint32_t>> reliableSeen;  // (our slot generation, id)
};

class Session {
public:
    Session() {
        a_.at.FromStringExplicitPort("198.18.0.1", 19001);
        b_.at.FromStringExplicitPort("198.18.0.2", 19002);
        for (Side* s : {&a_, &b_}) {
            wire::InternalAddresses internal;
            internal.fill(UNASSIGNED_SYSTEM_ADDRESS);
            internal[0] = s->at;
            s->core.emplace(s == &a_ ? 0xA1 : 0xB2, SLOTS, s->at, internal);
        }
        b_.core->setMaximumIncomingConnections(SLOTS);
        b_.clockOffset = CLOCK_OFFSET_B;
        a_.core->connect(b_.at, {}, 12, 500, 0, time(a_));
        afterCall(a_);
    }

    void step(Input& in) {
        const uint8_t op = in.byte();
        Side& s = (op & 0x10) ? b_ : a_;
        const uint8_t param = op >> 5;
        switch (op & 0x0F) {
            case 0: deliverFirst(s, false); break;
            case 1: deliverAll(); break;
            case 2: if (!s.inbox.empty()) s.inbox.pop_front(); break;
            case 3: deliverFirst(s, true); break;
            case 4: if (s.inbox.size() > 1) { s.inbox.push_back(std::move(s.inbox.front())); s.inbox.pop_front(); } break;
            case 5: alterFirst(s, in); break;
            case 6: {
                const auto bytes = in.bytes(in.byte());
                s.tampered = true;
                receive(s, bytes);
                break;
            }
            case 7: now_ += CLOCK_STEPS[param]; updateBoth(); break;
            case 8: send(s, in, 1); break;
            case 9: send(s, in, 2 * (param + 1)); break;
            case 10: close(s, param & 1); break;
            case 11: connect(s, in, param); break;
            case 12: configure(s, in, param); break;
            case RUN: run(); break;
            case 14: s.core->update(time(s)); afterCall(s); break;
            case 15:
                if (param & 1) s.core->disconnectAll(0, LOW_PRIORITY, time(s));
                else s.core->ping(other(s).at, param & 2, time(s));
                afterCall(s);
                break;
        }
    }

    // As a peer's own loop would: deliver and update until both go quiet.
    void run() {
        for (int round = 0; round < MAX_RUN_ROUNDS; ++round) {
            deliverAll();
            if (!a_.inbox.empty() || !b_.inbox.empty()) continue;
            const Microseconds next = std::min(nextDeadline(a_), nextDeadline(b_));
            if (next > now_ + SECOND) return;
            now_ = std::max(now_ + MS, next);
        }
    }

private:
    Side& other(const Side& s) { return &s == &a_ ? b_ : a_; }
    // The time as `s`'s core reads its own clock, and its next deadline on the shared one.
    Microseconds time(const Side& s) const { return now_ + s.clockOffset; }
    Microseconds nextDeadline(const Side& s) const {
        const Microseconds local = s.core->nextDeadline();
        if (local == NEVER) return NEVER;
        return local > s.clockOffset ? local - s.clockOffset : Microseconds{};
    }

    void receive(Side& to, std::span<const uint8_t> bytes) {
        to.core->receive(other(to).at, bytes, time(to));
        afterCall(to);
    }
    void deliverFirst(Side& to, bool keepCopy) {
        if (to.inbox.empty()) return;
        std::vector<uint8_t> d = keepCopy ? to.inbox.front() : std::move(to.inbox.front());
        if (!keepCopy) to.inbox.pop_front();
        receive(to, d);
    }
    void alterFirst(Side& to, Input& in) {
        if (to.inbox.empty()) return;
        std::vector<uint8_t> d = std::move(to.inbox.front());
        to.inbox.pop_front();
        const size_t high = in.byte();
        const size_t at = (high << 8 | in.byte()) % d.size();
        d[at] ^= in.byte() | 1;
        to.tampered = true;
        receive(to, d);
    }
    void deliverAll() {
        for (Side* s : {&a_, &b_}) {
            std::deque<std::vector<uint8_t>> batch;
            batch.swap(s->inbox);
            for (const auto& d : batch) receive(*s, d);
        }
        updateBoth();
    }
    void updateBoth() {
        for (Side* s : {&a_, &b_}) {
            s->core->update(time(*s));
            afterCall(*s);
        }
    }

    void send(Side& from, Input& in, int copies) {
        const uint8_t kind = in.byte(), channel = in.byte() % 32, sizeCode = in.byte();
        const auto reliability = PacketReliability(kind % 8);
        const auto priority = PacketPriority((kind >> 3) % 4);
        static constexpr size_t SCALE[] = {1, 8, 32, 64};
        const size_t size = STAMP_BYTES + HASH_BYTES + (sizeCode & 0x3F) * SCALE[sizeCode >> 6];
        static_assert(STAMP_BYTES + HASH_BYTES + 63 * 64 <= MAX_SENT_BYTES);
        // Bit 5: behind ID_TIMESTAMP and the sender's time, which the receiver converts to its clock.
        const size_t prefix = (kind & 0x20) ? TIMESTAMP_BYTES : 0;
        std::vector<uint8_t> m(prefix + size, uint8_t(kind ^ channel));
        if (prefix) {
            m[0] = ID_TIMESTAMP;
            const uint64_t ms = time(from) / MS;
            for (int b = 0; b < 8; ++b) m[1 + b] = uint8_t(ms >> (8 * (7 - b)));
        }
        uint8_t* stamp = m.data() + prefix;
        for (int i = 0; i < copies; ++i) {
            const uint32_t order = from.nextOrder[channel];
            stamp[0] = STAMP_ID;
            stamp[1] = reliability;
            stamp[2] = channel;
            put32(&stamp[3], from.generation);
            put32(&stamp[7], from.nextId);
            put32(&stamp[11], order);
            put32(&stamp[size - HASH_BYTES], contentHash({stamp, size - HASH_BYTES}));
            const bool connected = from.core->connectionState(other(from).at) == IS_CONNECTED;
            if (from.core->send(m, priority, reliability, channel, other(from).at, false, 0, time(from)) != 0 &&
                connected) {
                ++from.nextId;
                if (isOrdered(reliability)) ++from.nextOrder[channel];
            }
            afterCall(from);
        }
    }

    void close(Side& s, bool notify) {
        s.core->closeConnection(other(s).at, notify, 0, LOW_PRIORITY, time(s));
        if (!notify) s.closed = true;  // gone at once: nothing more may arrive from it
        afterCall(s);
    }

    void connect(Side& s, Input& in, uint8_t param) {
        const uint8_t password = in.byte();
        const std::span<const uint8_t> pw = (param & 1) ? std::span(&password, 1) : std::span<const uint8_t>();
        s.core->connect(other(s).at, pw, 1 + param / 2 * 4, 100 + 200 * (param & 2), 0, time(s));
        afterCall(s);
    }

    void configure(Side& s, Input& in, uint8_t param) {
        const uint8_t value = in.byte();
        switch (param) {
            case 0: s.core->setMaximumIncomingConnections(value % (SLOTS + 1)); break;
            case 1: s.core->setIncomingPassword(value ? std::span(&value, 1) : std::span<const uint8_t>()); break;
            case 2: s.core->setOccasionalPing(value & 1); break;
            case 3: s.core->setTimeoutTime(200 + 100 * uint32_t(value), UNASSIGNED_SYSTEM_ADDRESS); break;
            case 4: s.core->setTimeoutTime(200 + 100 * uint32_t(value), other(s).at); break;
            case 5: s.core->setUnreliableTimeout(10 * uint32_t(value)); break;
            case 6: s.core->setAllowConnectionResponseIPMigration(value & 1); break;
            default: s.core->setOfflinePingResponse(in.bytes(value)); break;
        }
    }

    // Collects what a call into `s`'s core produced and checks it.
    void afterCall(Side& s) {
        std::vector<OutgoingDatagram> out;
        s.core->takeDatagrams(out);
        Side& peer = other(s);
        for (auto& d : out) {
            check(!d.bytes.empty() && d.bytes.size() <= MAX_DATAGRAM_BYTES);
            if (d.to == peer.at && peer.inbox.size() < MAX_IN_FLIGHT) peer.inbox.push_back(std::move(d.bytes));
        }

        const ConnectionState state = s.core->connectionState(peer.at);
        const bool slot = state != IS_NOT_CONNECTED && state != IS_PENDING && state != IS_DISCONNECTED;
        ApplicationPacket p;
        while (s.core->takePacket(p)) {
            check(!p.data.empty());
            if (p.from != peer.at) continue;
            if (endsConnection(p.data[0]) && (!slot || state == IS_SILENTLY_DISCONNECTING)) s.closed = true;
            if (p.generatedLocally) continue;
            if (p.data[0] == STAMP_ID) arrived(s, p.data);
            if (p.data[0] == ID_TIMESTAMP && p.data.size() > TIMESTAMP_BYTES && p.data[TIMESTAMP_BYTES] == STAMP_ID)
                arrived(s, std::span(p.data).subspan(TIMESTAMP_BYTES));
        }
        if (slot && !s.hadSlot) {
            ++s.generation;
            s.closed = false;
            s.nextOrder.fill(0);
        }
        if (!slot && s.hadSlot) s.tampered = false;
        s.hadSlot = slot;

        check(s.core->activeSlots() <= SLOTS);
        check(s.core->queuedPackets() <= MAX_QUEUED_PACKETS);
        check(s.core->bytesHeld() <= s.core->activeSlots() * fuzzcheck::MAX_BYTES_PER_CONNECTION + MAX_QUEUED_PACKET_BYTES);
    }

    void arrived(Side& s, std::span<const uint8_t> m) {
        check(!s.closed);
        if (s.tampered) return;
        check(m.size() >= STAMP_BYTES + HASH_BYTES);
        check(get32(&m[m.size() - HASH_BYTES]) == contentHash({m.data(), m.size() - HASH_BYTES}));
        const uint8_t reliability = m[1], channel = m[2];
        const uint32_t senderGeneration = get32(&m[3]), id = get32(&m[7]), order = get32(&m[11]);
        if (isReliable(reliability)) check(s.reliableSeen.insert({s.generation, id}).second);
        if (isOrdered(reliability)) {
            auto [it, first] = s.lastOrder.try_emplace({s.generation, senderGeneration, channel}, order);
            if (!first) {
                check(order > it->second);
                it->second = order;
            }
        }
    }

    Microseconds now_ = std::chrono::seconds(1);
    Side a_;
    Side b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The pair just after the connect call, and the same pair after a run command.
    static const Session asked;
    static const Session connected = [] {
        Session s = asked;
        s.run();
        return s;
    }();
    Input in{{data, size}};
    const bool startsWithRun = size > 0 && (data[0] & 0x0F) == RUN;
    Session session = startsWithRun ? connected : asked;
    if (startsWithRun) in.byte();
    while (!in.empty()) session.step(in);
    return 0;
}
