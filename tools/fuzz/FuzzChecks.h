#pragma once

// What every fuzz target checks besides the sanitizers: a failed check stops the target at
// once (libFuzzer reports it as a crash and saves the input), and the most a connection may
// hold by the reliability layer's own limits.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "Datagram.h"
#include "ReliabilityLimits.h"

namespace fuzzcheck {

inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

// encode(decode(encode(m))) == encode(m): the decoder reads back every field the encoder wrote.
template <class Decode, class Encode>
void roundTrip(std::span<const uint8_t> bytes, Decode decode, Encode encodeOne) {
    const auto decoded = decode(bytes);
    if (!decoded) return;
    const std::vector<uint8_t> once = encodeOne(*decoded);
    const auto again = decode(once);
    check(again.has_value());
    check(encodeOne(*again) == once);
}

// The bytes one connection's reliability layer may hold, whatever the remote system sends:
// its send queue, the reliable messages in flight (one datagram each at most), reassembly,
// held-back and ready messages, and the pending ACK and NAK ranges.
constexpr size_t MAX_BYTES_PER_CONNECTION =
    RakNet::detail::MAX_QUEUED_BYTES + RakNet::detail::MAX_REASSEMBLY_BYTES + RakNet::detail::MAX_HELD_BACK_BYTES +
    RakNet::detail::MAX_READY_BYTES +
    (RakNet::detail::MAX_PENDING_ACK_RANGES + RakNet::detail::MAX_PENDING_NAK_RANGES) *
        sizeof(RakNet::detail::NumberRange) +
    RakNet::detail::MAX_OUTSTANDING_RELIABLE * 2048;

}  // namespace fuzzcheck

namespace fuzzcheck {

// Puts a target's own libFuzzer defaults (such as its -max_len) in front of the command
// line's flags, so that a flag given there still wins. Call from LLVMFuzzerInitialize.
inline void addDefaultFlags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + 1);
    for (const char* f : flags) args.push_back(const_cast<char*>(f));
    args.insert(args.end(), *argv + 1, *argv + *argc);
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
}

}  // namespace fuzzcheck
