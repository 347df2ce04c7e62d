// libFuzzer target for connected datagrams: the codec (what decodes must encode and decode to
// the same content) and the reliability layer fed with arbitrary datagrams, on a fresh
// connection or (the first byte's low bit) on one that has already exchanged valid traffic.
// The warmed-up layer is made once and every such input starts from a copy of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Datagram.h"
#include "FuzzChecks.h"
#include "OfflineMessages.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"

using namespace RakNet::detail;
using fuzzcheck::check;

namespace {

bool sameMessage(const WireMessage& a, const WireMessage& b) {
    return a.reliability == b.reliability && a.split == b.split && a.bitLength == b.bitLength &&
           a.reliableNumber == b.reliableNumber && a.sequencingIndex == b.sequencingIndex &&
           a.orderingIndex == b.orderingIndex && a.channel == b.channel && a.splitCount == b.splitCount &&
           a.splitId == b.splitId && a.splitIndex == b.splitIndex &&
           std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
}

void codecRoundTrip(std::span<const uint8_t> in) {
    if (auto data = decodeData(in)) {
        std::vector<uint8_t> again;
        again.reserve(in.size());
        RakNet::wire::ByteWriter w(again);
        encodeDataHeader(data->header, data->number, w);
        for (const auto& m : data->messages) encodeMessage(m, w);
        auto back = decodeData(again);
        check(back.has_value() && back->number == data->number && !back->garbage);
        check(back->messages.size() == data->messages.size());
        for (size_t i = 0; i < data->messages.size(); ++i) check(sameMessage(back->messages[i], data->messages[i]));
    }
    if (auto an = decodeAckNak(in)) {
        std::vector<uint8_t> again;
        again.reserve(in.size());
        const size_t written = encodeAckNak(an->header.kind, an->ranges, SIZE_MAX, again);
        check(written == an->ranges.size());
        auto back = decodeAckNak(again);
        check(back.has_value() && back->ranges == an->ranges);
    }
}

// The largest MTU a layer works with; no datagram the layer takes is longer, and as frames
// (below) an input this long is still dozens of datagrams.
constexpr uint16_t MAX_MTU = RakNet::wire::MAXIMUM_MTU;
constexpr size_t MAX_INPUT_BYTES = MAX_MTU;
// The largest datagram a layer at that MTU sends: the MTU less the IP and UDP headers.
constexpr size_t MAX_SENT_BYTES = MAX_MTU - 28;
// The warmed-up layer's MTU: the smallest, so that its split message has several fragments.
constexpr uint16_t WARM_MTU = 576;
// Its split message: three fragments at that MTU. Every clock step of the input may resend
// all of the layer's messages in flight, so there are few of them.
constexpr size_t WARM_SPLIT_BYTES = 1200;

// A connection that has received and sent a little valid traffic, so ACKs and NAKs in the
// input find a history, ordering has state, and a split message is half reassembled.
void warmUp(ReliabilityLayer& layer, Microseconds now) {
    const uint8_t payload[] = {0x86, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 2; ++i) layer.send(payload, HIGH_PRIORITY, RELIABLE_ORDERED, 0, uint32_t(i), now);
    layer.send(payload, HIGH_PRIORITY, UNRELIABLE_WITH_ACK_RECEIPT, 1, 9, now);
    std::vector<uint8_t> big(WARM_SPLIT_BYTES, 0x42);
    layer.send(big, LOW_PRIORITY, RELIABLE_ORDERED, 2, 10, now);
    std::vector<std::vector<uint8_t>> out;
    layer.update(now, out);

    std::vector<uint8_t> d;
    RakNet::wire::ByteWriter w(d);
    encodeDataHeader({}, 0, w);
    WireMessage m;
    m.reliability = WIRE_RELIABLE_ORDERED;
    m.bitLength = sizeof payload * 8;
    m.payload = payload;
    m.orderingIndex = 1;  // held back: index 0 is missing
    encodeMessage(m, w);
    m.reliability = WIRE_RELIABLE;
    m.reliableNumber = 1;
    m.split = true;
    m.splitCount = 3;
    m.splitId = 7;
    m.splitIndex = 1;
    encodeMessage(m, w);
    layer.receive(d, now);
}

// The clock steps an input can take. Most are shorter than the shortest retransmission
// time-out (30 ms), as between most datagrams of a real connection: a step past it resends
// everything in flight, which is most of what a run costs.
constexpr std::array<Microseconds, 8> CLOCK_STEPS = {1 * MS, 2 * MS, 4 * MS, 8 * MS,
                                                     16 * MS, 37 * MS, 300 * MS, 2500 * MS};

// Input as a series of datagrams: a length byte (its top bit: a clock step follows, and time
// passes by it before an update), then that many bytes.
void feedFramed(ReliabilityLayer& layer, std::span<const uint8_t> in, Microseconds& now) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> message;
    while (!in.empty()) {
        const uint8_t head = in[0];
        in = in.subspan(1);
        if (head & 0x80) {
            if (!in.empty()) {
                now += CLOCK_STEPS[in[0] % CLOCK_STEPS.size()];
                in = in.subspan(1);
            }
            out.clear();
            layer.update(now, out);
            for (const auto& d : out) check(d.size() <= MAX_SENT_BYTES);
        }
        const size_t len = std::min<size_t>(head & 0x7F, in.size());
        layer.receive(in.first(len), now);
        in = in.subspan(len);
        while (layer.nextMessage(message)) {
        }
    }
    out.clear();
    layer.update(now, out);
    check(!layer.hasPendingAcks());  // update() sends every pending ACK
    uint32_t receipt;
    bool acked;
    while (layer.nextReceipt(receipt, acked)) {
    }
    // Everything a remote system can make us hold is bounded.
    check(layer.bytesHeld() <= fuzzcheck::MAX_BYTES_PER_CONNECTION);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static const std::string maxLen = "-max_len=" + std::to_string(MAX_INPUT_BYTES);
    // libFuzzer's entropic schedule keeps picking the inputs that resend most (their features
    // are rare), which halves the executions a second here for no more coverage.
    fuzzcheck::addDefaultFlags(argc, argv, {maxLen.c_str(), "-entropic=0"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    codecRoundTrip(in);

    const Microseconds start = std::chrono::seconds(1);
    Microseconds now = start;
    if (size == 0 || (data[0] & 1) == 0) {
        ReliabilityLayer fresh(MAX_MTU, now);
        fresh.receive(in, now);
        std::vector<std::vector<uint8_t>> out;
        fresh.update(now, out);
        std::vector<uint8_t> m;
        while (fresh.nextMessage(m)) {
        }
    } else {
        static const ReliabilityLayer warmedUp = [&] {
            ReliabilityLayer layer(WARM_MTU, start);
            warmUp(layer, start);
            return layer;
        }();
        ReliabilityLayer warm = warmedUp;
        warm.receive(in, now);
        feedFramed(warm, in, now);
    }
    return 0;
}
