#pragma once

// Every bound the reliability layer keeps, sending and receiving, with its reason. A remote
// system can make the layer hold at most what these allow. What happens at a receive limit
// is decided before the datagram is acknowledged: reliable content that would not fit makes
// the whole datagram be ignored unACKed (the sender resends it later), and reliable content
// that could never be delivered closes the connection. Nothing acknowledged is thrown away.
//
// The margins are against an honest RakNet 4.081 sender: its resend buffer holds at most 512
// unacknowledged reliable messages, so it never puts more than 511 reliable messages (split
// fragments counted one each) past the lowest one still missing here.

#include <cstddef>
#include <cstdint>

#include "CoreTime.h"

namespace RakNet::detail {

constexpr Microseconds MS = std::chrono::milliseconds(1);
constexpr Microseconds SECOND = std::chrono::seconds(1);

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
constexpr Microseconds SEND_PACING_INTERVAL = std::chrono::milliseconds(10);
// Receipt events not yet collected by the peer; beyond it the oldest are dropped (counted as
// DropReason::QueueFull): an application that reads its queue never gets near it.
constexpr size_t MAX_PENDING_RECEIPTS = 65536;
// Repair copies (SendPolicy::repairCopies) of a message go in the next this many datagrams
// with new reliable messages: one lost datagram of a steady stream then costs the stream's
// interval, two in a row (at 3 % loss, one in about 1100) twice that, and only three in a row
// a NAK's round trip. Each message leaves at most 1 + this many times before any loss.
constexpr size_t REPAIR_DEPTH = 2;
// RakNet's default unreliable timeout.
constexpr uint32_t DEFAULT_UNRELIABLE_TIMEOUT_MS = 1000;

// --- receiving ---

// A jump in datagram numbers beyond this makes RakNet (and us) ignore the datagram, unACKed.
// An honest sender's numbers move by one per datagram, so only 50 000 datagrams lost in a row
// get here, and RakNet's own receiver ignores the same jump: margin 1x against RakNet itself.
constexpr uint32_t MAX_DATAGRAM_JUMP = 50000;
// Within it, a datagram may be ahead of the newest one only by what its sender can have sent
// since it was last heard: DATAGRAM_JUMP_SLACK at once, and MAX_SENDER_DATAGRAMS_PER_SECOND
// for the time since the last datagram taken. One further ahead is ignored unACKed (its
// reliable content comes again a little later), so a datagram forged with a guessed number
// cannot carry the window away from the real sender's numbers.
// The most an honest sender puts on the wire at once, and may lose in a row: twice the 512
// full datagrams our window holds.
constexpr uint32_t DATAGRAM_JUMP_SLACK = 1024;
// More than a gigabit link carries in full datagrams (84 000 a second): RakNet fills its
// datagrams before it starts another.
constexpr uint64_t MAX_SENDER_DATAGRAMS_PER_SECOND = 100000;
// At most this many numbers of one gap are NAKed (those just below the received number).
constexpr uint32_t MAX_NAK_PER_GAP = 1000;
// Received datagram numbers remembered below the newest one, to tell duplicates; older
// datagrams are ignored unACKed (their reliable content is resent by the sender). As large as
// the largest jump: after any one datagram taken far ahead (forged, say), those just below
// where it jumped from are still told apart and taken. A power of two dividing 2^24; 8 KiB.
constexpr uint32_t DATAGRAM_DUPLICATE_WINDOW = 1 << 16;
static_assert(DATAGRAM_DUPLICATE_WINDOW >= MAX_DATAGRAM_JUMP);
// Reliable numbers tracked above the lowest missing one. A RakNet sender is never more than
// 511 ahead of it (margin 16x); RakNet's receiver allows 1 000 000, which costs memory for
// nothing. A datagram with a reliable message beyond it is ignored unACKed.
constexpr uint32_t RELIABLE_HOLE_WINDOW = 16 * MAX_OUTSTANDING_RELIABLE;
// ACK and NAK ranges waiting for the next update: an honest sender needs a handful between
// two updates (at most one per datagram it sends, 512 reliable ones in flight: margin 4x); a
// datagram that would need more is ignored unACKed and comes again. NAKs past the limit are
// not sent; the sender resends on its timeout instead.
constexpr size_t MAX_PENDING_ACK_RANGES = 2048;
constexpr size_t MAX_PENDING_NAK_RANGES = 2048;
// Datagram numbers looked up per received ACK or NAK: ranges are clipped to the sent history,
// and honest ranges are disjoint, so twice the history covers every honest datagram.
constexpr uint32_t MAX_ACK_LOOKUPS_PER_DATAGRAM = 2 * SENT_DATAGRAM_HISTORY;
// Fragments per split message: twice the 2033 of our largest message at the smallest MTU. A
// reliable split message with more can never be reassembled: the connection is closed.
constexpr uint32_t MAX_SPLIT_COUNT = 4096;
// Reassembly room booked per fragment when a split message starts, so that every message
// once started can complete: no fragment payload is larger than RakNet's largest datagram.
constexpr size_t FRAGMENT_RESERVATION_BYTES = 1492;
// Split messages being reassembled at once. An honest sender has at most 512 fragments in
// flight, so at most 512 messages have one in flight: margin 2x.
constexpr size_t MAX_INCOMPLETE_SPLITS = 1024;
// Reassembly room per connection, booked as above: two messages of MAX_SPLIT_COUNT fragments.
// An honest sender needs one large message straddling a lost fragment plus 512 fragments in
// flight (at most 4096 x 1492 + 512 x 2 x 1492 bytes booked): margin 1.8x.
constexpr size_t MAX_REASSEMBLY_BYTES = 2 * MAX_SPLIT_COUNT * FRAGMENT_RESERVATION_BYTES;
// An incomplete split message is given up after this long, and as its fragments were ACKed,
// the connection is closed: a live connection completes one within its timeout through
// resends, so only a sender that never sends the rest gets here.
constexpr Microseconds SPLIT_STALE_TIMEOUT = std::chrono::seconds(60);
// Ordered and sequenced messages held back behind a missing ordered one, per connection. An
// honest sender puts at most 511 reliable ones past it: margin 8x. The bytes: 511 messages of
// up to one fragment each, plus one reassembled message of MAX_SEND_MESSAGE_BYTES: margin 2x.
// A datagram that carries the missing message is always taken, so the buffer may exceed
// these by one datagram's messages; unreliable sequenced ones over the limit are dropped.
constexpr size_t MAX_HELD_BACK_MESSAGES = 4096;
constexpr size_t MAX_HELD_BACK_BYTES = 4 * MAX_SEND_MESSAGE_BYTES;
// What all the connections of one peer together may hold in split reassembly (booked, as
// above) and held back for ordering: room for three of the largest split messages at once,
// and under the 64 MB that a server with every connection full of unfinished messages may
// take. Over it, a datagram that needs more is ignored unACKed; the peer then gives up the
// connection whose unfinished messages have waited longest without progress (see
// RECEIVE_STALL_BEFORE_EVICTION), so a sender that holds room without ever finishing cannot
// keep an honest one out.
constexpr size_t PEER_RECEIVE_BYTES = 3 * MAX_SPLIT_COUNT * FRAGMENT_RESERVATION_BYTES;
// How long unfinished messages must have made no progress (no new fragment, nothing released
// from ordering) before the peer may give their connection up for another's room: an honest
// sender resends a lost fragment within its retransmission time-out, well under this.
constexpr Microseconds RECEIVE_STALL_BEFORE_EVICTION = std::chrono::seconds(2);
// Messages ready for nextMessage() that the peer has not taken yet. The peer stops taking
// them while the application's queue is full, so these only fill when the application stops
// reading; data datagrams are then ignored unACKed until there is room (back-pressure). An
// accepted datagram may exceed them by its own messages and those it releases from ordering.
constexpr size_t MAX_READY_MESSAGES = 65536;
constexpr size_t MAX_READY_BYTES = 16 * MAX_SEND_MESSAGE_BYTES;

// The receive limits of one layer; tests shrink them to reach every limit with little traffic.
struct ReceiveLimits {
    size_t readyMessages = MAX_READY_MESSAGES;
    size_t readyBytes = MAX_READY_BYTES;
    size_t heldBackMessages = MAX_HELD_BACK_MESSAGES;
    size_t heldBackBytes = MAX_HELD_BACK_BYTES;
    size_t incompleteSplits = MAX_INCOMPLETE_SPLITS;
    size_t reassemblyBytes = MAX_REASSEMBLY_BYTES;
    uint32_t splitCount = MAX_SPLIT_COUNT;
};

}  // namespace RakNet::detail
