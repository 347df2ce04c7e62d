// libFuzzer target for everything that reads untrusted bytes before a connection exists or
// inside its handshake: offline classification and decoding, the internal-message
// decoders, and the address reader. Whatever decodes must encode and decode to itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzChecks.h"
#include "InternalMessages.h"
#include "MessageIdentifiers.h"
#include "OfflineMessages.h"

using namespace RakNet::wire;
using fuzzcheck::check;
using fuzzcheck::roundTrip;

namespace {

// Decodes the datagram as an offline message and, when that works, encodes the result, decodes it
// again and encodes it a second time.
void fuzzOffline(std::span<const uint8_t> bytes) {
    const bool offline = isOfflineDatagram(bytes);
    const auto message = decodeOffline(bytes);
    // One direction only: whatever decodes must also be classified as offline, but bytes may be
    // classified as offline and still fail to decode.
    check(offline || !message);
    if (!message) return;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            std::vector<uint8_t> once;
            // This type's encode takes a flag; deriving it from the input's length lets the fuzzer
            // reach both values, and both encodes must use the same one or the comparison below
            // would differ for no reason.
            if constexpr (std::is_same_v<M, OpenConnectionReply1>) once = encode(m, bytes.size() > 28);
            else once = encode(m);
            const auto again = decodeOffline(once);
            check(again.has_value() && std::holds_alternative<M>(*again));
            std::vector<uint8_t> twice;
            if constexpr (std::is_same_v<M, OpenConnectionReply1>) twice = encode(std::get<M>(*again), bytes.size() > 28);
            else twice = encode(std::get<M>(*again));
            // The two encodings are compared with each other, not with the input, so an input that
            // decodes without being in the encoder's own form still passes.
            check(twice == once);
        },
        *message);
}

void fuzzInternal(std::span<const uint8_t> bytes) {
    roundTrip(bytes, decodeConnectionRequest, [](const auto& m) { return encode(m); });
    roundTrip(bytes, decodeConnectionRequestAccepted, [](const auto& m) { return encode(m); });
    roundTrip(bytes, decodeNewIncomingConnection, [](const auto& m) { return encode(m); });
    roundTrip(bytes, decodeConnectedPing, [](const auto& m) { return encode(m); });
    roundTrip(bytes, decodeConnectedPong, [](const auto& m) { return encode(m); });
}

// Reads the input as addresses laid end to end; a tail too short for another one makes the reader
// fail and ends the loop.
void fuzzAddresses(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    while (r.ok() && !r.atEnd()) {
        const size_t before = r.position();
        const RakNet::SystemAddress a = readAddress(r);
        if (!r.ok()) break;
        check(r.position() == before + ADDRESS_SIZE);
        std::vector<uint8_t> out;
        ByteWriter w(out);
        writeAddress(w, a);
        // Stricter than the offline check: the written address must reproduce the very bytes it
        // was read from.
        check(std::equal(out.begin(), out.end(), bytes.begin() + before));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    fuzzOffline(bytes);
    fuzzInternal(bytes);
    fuzzAddresses(bytes);
    // The same bytes behind each internal identifier, so every decoder sees every input.
    if (size > 0) {
        std::vector<uint8_t> relabelled(bytes.begin(), bytes.end());
        for (uint8_t id : {ID_CONNECTION_REQUEST, ID_CONNECTION_REQUEST_ACCEPTED, ID_NEW_INCOMING_CONNECTION,
                           ID_CONNECTED_PING, ID_CONNECTED_PONG, ID_INVALID_PASSWORD}) {
            // The input's own first byte was already covered by the call on the unmodified bytes.
            if (id == data[0]) continue;
            relabelled[0] = id;
            fuzzInternal(relabelled);
        }
    }
    return 0;
}
