/*
 * Sends requests to the directory over one connection of a borrowed peer and polls for each
 * answer. A request connects on first use, then reads through nextMessage until a decoder accepts
 * a message, a refusal comes or the deadline passes. connected_ is the shared state: connect()
 * sets it, a lost connection or leave() clears it, and the next request then connects again. The
 * requests block the calling thread, and while they wait they take packets from the peer's queue,
 * dropping those of other senders.
 */
#include "DirectoryClient.h"

#include <cstring>
#include <thread>

#include "MessageIdentifiers.h"

using Clock = std::chrono::steady_clock;

namespace {
// The wait between polls of the peer while an answer is awaited.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(2);
}  // namespace

std::string unreachableText(const DirectoryAddress& where) {
    return "the directory " + where.text() + " cannot be reached";
}

DirectoryClient::DirectoryClient(RakNet::RakPeerInterface* peer, DirectoryAddress where)
    : where(std::move(where)), peer_(peer) {}

bool DirectoryClient::connect() {
    if (connected_) return true;
    // The resolved address is also the filter by which packets are recognised as the directory's,
    // so it has to be filled before the first Receive.
    if (!address.FromStringExplicitPort(where.host.c_str(), where.port)) return false;
    const RakNet::ConnectionAttemptResult started =
        peer_->Connect(address.ToString(false), address.GetPort(), DIRECTORY_PASSWORD,
                       int(std::strlen(DIRECTORY_PASSWORD)), nullptr, 0, CONNECT_ATTEMPTS, CONNECT_INTERVAL_MS, 0);
    if (started != RakNet::CONNECTION_ATTEMPT_STARTED) return false;
    // The library's own attempts take 6 x 500 ms = 3 s; with ANSWER_WAIT added, the loop gives up
    // after 8 s even if no report of failure arrives.
    const auto deadline = Clock::now() + std::chrono::milliseconds(CONNECT_ATTEMPTS * CONNECT_INTERVAL_MS) + ANSWER_WAIT;
    while (Clock::now() < deadline) {
        RakNet::Packet* p = peer_->Receive();
        if (p == nullptr) {
            std::this_thread::sleep_for(POLL_INTERVAL);
            continue;
        }
        const bool fromDirectory = p->systemAddress == address && p->length > 0;
        // 0 stands for a packet to ignore. The byte is copied because the packet is freed on the
        // next line.
        const uint8_t id = fromDirectory ? p->data[0] : 0;
        peer_->DeallocatePacket(p);
        if (id == ID_CONNECTION_REQUEST_ACCEPTED) return connected_ = true;
        if (id == ID_CONNECTION_ATTEMPT_FAILED || id == ID_NO_FREE_INCOMING_CONNECTIONS ||
            id == ID_INVALID_PASSWORD || id == ID_INCOMPATIBLE_PROTOCOL_VERSION || id == ID_CONNECTION_BANNED)
            return false;
    }
    return false;
}

void DirectoryClient::send(const Bytes& bytes) {
    peer_->Send(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                address, false);
}

std::optional<Bytes> DirectoryClient::nextMessage(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        RakNet::Packet* p = peer_->Receive();
        if (p == nullptr) {
            std::this_thread::sleep_for(POLL_INTERVAL);
            continue;
        }
        std::optional<Bytes> message;
        // Copied out before the packet is freed. Empty packets are dropped, so a message has a
        // first byte for the test below.
        if (p->systemAddress == address && p->length > 0) message = Bytes(p->data, p->data + p->length);
        peer_->DeallocatePacket(p);
        if (!message) continue;
        if ((*message)[0] == ID_CONNECTION_LOST || (*message)[0] == ID_DISCONNECTION_NOTIFICATION) {
            connected_ = false;
            return std::nullopt;
        }
        return message;
    }
    return std::nullopt;
}

template <class Answer, class Decode>
std::variant<Answer, Refusal, DirectoryUnreachable> DirectoryClient::ask(const Bytes& request, Decode decode) {
    if (!connect()) return DirectoryUnreachable{};
    // Attempts 0 to 3 give at most four sends, with a wait of 1 s after each of the first three
    // refusals for too many requests; other refusals return at once.
    for (int attempt = 0;; ++attempt) {
        send(request);
        const auto deadline = Clock::now() + ANSWER_WAIT;
        std::optional<Refusal> refused;
        while (std::optional<Bytes> message = nextMessage(deadline)) {
            if (std::optional<Answer> answer = decode(*message)) return *answer;
            // A message that neither decoder accepts is skipped, and the wait goes on under the
            // same deadline.
            if ((refused = decodeRefused(*message))) break;
        }
        if (!refused) return DirectoryUnreachable{};
        // Players behind one address share its budget: a little patience gets through.
        if (*refused != Refusal::TooManyRequests || attempt == MAX_RETRIES) return *refused;
        std::this_thread::sleep_for(RETRY_WAIT);
    }
}

std::variant<ServerListing, Refusal, DirectoryUnreachable> DirectoryClient::lookUp(const std::string& code) {
    return ask<ServerListing>(encodeLookup(code), [&](const Bytes& m) {
        // An answer that carries another code, perhaps from an earlier lookup that timed out, is
        // passed over and the wait goes on.
        std::optional<ServerListing> found = decodeFound(m);
        return found && found->code == code ? found : std::nullopt;
    });
}

std::variant<Introduction, Refusal, DirectoryUnreachable> DirectoryClient::introduce(const std::string& code) {
    return ask<Introduction>(encodeIntroduce(code), [](const Bytes& m) { return decodeIntroduction(m); });
}

std::variant<Relayed, Refusal, DirectoryUnreachable> DirectoryClient::relay(const std::string& code) {
    return ask<Relayed>(encodeRelayRequest(code), [](const Bytes& m) { return decodeRelayed(m); });
}

std::variant<std::vector<ServerListing>, Refusal, DirectoryUnreachable> DirectoryClient::fetchList() {
    if (!connect()) return DirectoryUnreachable{};
    send(encodeListRequest());
    std::vector<ServerListing> listings;
    // One deadline covers all the pages. If the page marked last does not arrive by then, the
    // listings already collected are dropped and the result is DirectoryUnreachable.
    const auto deadline = Clock::now() + ANSWER_WAIT;
    while (std::optional<Bytes> message = nextMessage(deadline)) {
        if (auto refused = decodeRefused(*message)) return *refused;
        auto page = decodeListPage(*message);
        if (!page) continue;
        listings.insert(listings.end(), page->listings.begin(), page->listings.end());
        if (page->last) return listings;
    }
    return DirectoryUnreachable{};
}

void DirectoryClient::leave() {
    // Does nothing without a connection, so callers can leave even when connecting failed.
    if (!connected_) return;
    // The notification is sent reliably by the peer, which stays started: nobody waits for
    // it (a relayed player would wait a round trip to the directory for nothing).
    peer_->CloseConnection(address, true);
    connected_ = false;
    // What still comes from the directory (the report of the closed connection) stays queued:
    // the game that plays through this peer ignores it (GameClient::directoryAddress), and
    // whatever its server has sent meanwhile is the game's.
}
