#pragma once

// Every bound the reliability layer keeps, sending and receiving, with its reason. A remote
// system can make the layer hold at most what these allow; anything beyond is dropped.

#include <cstddef>
#include <cstdint>

namespace RakNet::detail {

using Microseconds = uint64_t;

constexpr Microseconds MS = 1000;
constexpr Microseconds SECOND = 1000 * MS;

// --- sending ---

// Reliable messages in flight, as RakNet: its receivers size their duplicate windows on it.
// A power of two dividing 2^24, so reliable number & (N-1) indexes the resend ring.
constexpr uint32_t MAX_OUTSTANDING_RELIABLE = 512;
// Sent datagrams remembered for matching ACKs and NAKs, as RakNet; power of two dividing 2^24.
constexpr uint32_t SENT_DATAGRAM_HISTORY = 512;
// Largest message send() accepts: 733 fragments at MTU 1492 (2033 at 576), inside what our
// own receiver reassembles (MAX_SPLIT_COUNT, MAX_REASSEMBLY_BYTES).
constexpr size_t MAX_SEND_MESSAGE_BYTES = 1 << 20;
// Messages (fragments count one each) and bytes waiting for the window: a few seconds of the
// heaviest traffic this system makes; beyond it the link is not keeping up and send() says so.
constexpr size_t MAX_QUEUED_MESSAGES = 16384;
constexpr size_t MAX_QUEUED_BYTES = 8 << 20;
// The congestion window never needs to exceed what 512 outstanding full datagrams take.
constexpr uint32_t MAX_WINDOW_DATAGRAMS = MAX_OUTSTANDING_RELIABLE;
// When an update used its whole per-update budget on unreliable data, the next one waits this
// long (RakNet's update cadence) so that unreliable traffic cannot spin the sender.
constexpr Microseconds SEND_PACING_INTERVAL = 10 * MS;
// Receipt events not yet collected by the peer; older ones are dropped beyond it.
constexpr size_t MAX_PENDING_RECEIPTS = 65536;
// RakNet's default unreliable timeout.
constexpr uint32_t DEFAULT_UNRELIABLE_TIMEOUT_MS = 1000;

// --- receiving ---

// A jump in datagram numbers beyond this makes RakNet (and us) ignore the datagram, unACKed.
constexpr uint32_t MAX_DATAGRAM_JUMP = 50000;
// At most this many numbers of one gap are NAKed (those just below the received number).
constexpr uint32_t MAX_NAK_PER_GAP = 1000;
// Received datagram numbers remembered to drop duplicate datagrams; older datagrams are
// ignored unACKed (their reliable content is resent by the sender). Four times the sender's
// history; a power of two dividing 2^24.
constexpr uint32_t DATAGRAM_DUPLICATE_WINDOW = 4 * SENT_DATAGRAM_HISTORY;
// Reliable numbers tracked above the lowest missing one. A RakNet sender is never more than
// 512 ahead of it; RakNet's receiver allows 1 000 000, which costs memory for nothing.
constexpr uint32_t RELIABLE_HOLE_WINDOW = 16 * MAX_OUTSTANDING_RELIABLE;
// ACK and NAK ranges waiting for the next update: an honest sender needs a handful between
// two updates; a datagram that would need more is ignored unACKed and comes again.
constexpr size_t MAX_PENDING_ACK_RANGES = 2048;
constexpr size_t MAX_PENDING_NAK_RANGES = 2048;
// Datagram numbers looked up per received ACK or NAK: ranges are clipped to the sent history,
// and honest ranges are disjoint, so twice the history covers every honest datagram.
constexpr uint32_t MAX_ACK_LOOKUPS_PER_DATAGRAM = 2 * SENT_DATAGRAM_HISTORY;
// Fragments per split message: well above the 2033 of our largest message at the smallest MTU.
constexpr uint32_t MAX_SPLIT_COUNT = 4096;
// Split messages being reassembled at once: an honest RakNet sender has at most 512 fragments
// in flight, so at most 256 messages of two or more fragments.
constexpr size_t MAX_INCOMPLETE_SPLITS = 256;
// Bytes held in reassembly per connection: four of the largest messages we send.
constexpr size_t MAX_REASSEMBLY_BYTES = 4 * MAX_SEND_MESSAGE_BYTES;
// An incomplete split message is dropped after this long: a live connection completes one
// within its timeout (at most 30 s here) through resends.
constexpr Microseconds SPLIT_STALE_TIMEOUT = 60 * SECOND;
// Ordered and sequenced messages held back behind a missing ordered one, per connection.
constexpr size_t MAX_HELD_BACK_MESSAGES = 4096;
constexpr size_t MAX_HELD_BACK_BYTES = 4 * MAX_SEND_MESSAGE_BYTES;
// Messages ready for nextMessage() that the peer has not taken yet.
constexpr size_t MAX_READY_MESSAGES = 65536;
constexpr size_t MAX_READY_BYTES = 16 * MAX_SEND_MESSAGE_BYTES;

}  // namespace RakNet::detail
