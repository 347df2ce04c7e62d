// libFuzzer target for everything the directory of servers reads from the network: every
// message decoder (whatever decodes must encode and decode to itself), and the directory
// itself fed the input as messages from a few connected loopback addresses, with its clock
// moving on. The list never holds more than its capacity.

#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <vector>

#include "Directory.h"
#include "DirectoryMessages.h"
#include "FuzzChecks.h"

using fuzzcheck::check;
using fuzzcheck::roundTrip;

namespace {

void fuzzDecoders(std::span<const uint8_t> bytes) {
    roundTrip(bytes, decodeRegistration, encodeRegistration);
    roundTrip(bytes, decodeChallenge, encodeChallenge);
    roundTrip(bytes, decodeProof, encodeProof);
    roundTrip(bytes, decodeRegistered, encodeRegistered);
    roundTrip(bytes, decodeLookup, encodeLookup);
    roundTrip(bytes, decodeFound, encodeFound);
    roundTrip(bytes, decodeListPage, encodeListPage);
    roundTrip(bytes, decodeRefused, encodeRefused);
    roundTrip(bytes, decodeIntroduce, encodeIntroduce);
    roundTrip(bytes, decodeIntroduction, encodeIntroduction);
    roundTrip(bytes, decodeRelayRequest, encodeRelayRequest);
    roundTrip(bytes, decodeRelayed, encodeRelayed);
    if (decodeListRequest(bytes)) check(encodeListRequest() == Bytes(bytes.begin(), bytes.end()));
}

// The capacity is small, so that inputs reach the eviction.
constexpr size_t FUZZ_CAPACITY = 3;
// Senders: a few loopback addresses (the directory's reachability pings go there only).
constexpr uint8_t SENDERS = 4;

Directory& directory() {
    static std::ostringstream console;
    static Directory* d = [] {
        DirectoryConfig config;
        config.port = 0;
        config.maxServers = FUZZ_CAPACITY;
        config.heartbeatSeconds = 1;
        auto* made = new Directory(config, &console);
        check(made->start());
        return made;
    }();
    console.str("");
    return *d;
}

// Input: records of [sender byte][length byte][message]. A sender byte with its top bit set
// moves the clock on by the length byte in hundreds of milliseconds; with the next bit set,
// the sender proves its registration as an honest server would (the record has no message).
void fuzzDirectory(std::span<const uint8_t> bytes) {
    Directory& d = directory();
    static uint64_t now = 1'000'000;
    for (uint8_t s = 0; s < SENDERS; ++s) d.admit(RakNet::SystemAddress("127.0.0.1", uint16_t(40000 + s)), now);
    size_t pos = 0;
    while (pos + 2 <= bytes.size()) {
        const uint8_t sender = bytes[pos];
        const size_t length = bytes[pos + 1];
        pos += 2;
        if (sender & 0x80) {
            now += length * 100;
            d.update(now);
            continue;
        }
        if (sender & 0x40) {
            const RakNet::SystemAddress from("127.0.0.1", uint16_t(40000 + sender % SENDERS));
            if (const auto number = d.challengeFor(from)) d.handleMessage(from, encodeProof(*number), now);
            check(d.list.size() <= FUZZ_CAPACITY);
            continue;
        }
        const size_t n = std::min(length, bytes.size() - pos);
        d.handleMessage(RakNet::SystemAddress("127.0.0.1", uint16_t(40000 + sender % SENDERS)), bytes.subspan(pos, n),
                        now);
        pos += n;
        check(d.list.size() <= FUZZ_CAPACITY);
    }
    now += 100'000;  // the next input starts with this one's entries expired
    d.update(now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    fuzzDecoders(bytes);
    fuzzDirectory(bytes);
    return 0;
}
