/*
 * Relays UDP datagrams between clients on the loopback interface and one target, dropping,
 * duplicating, delaying and reordering them on the way. A single thread polls the sockets, passes
 * each accepted datagram through admit, which decides its faults and queues it, and then lets
 * flushDue send what has come due. Each client gets its own upstream socket, so the socket a reply
 * arrives on tells which client it is for. Clients, queues and random generators belong to that
 * thread while it runs, and only the counters are shared, under a mutex. Stopping joins the thread
 * before the descriptors are closed.
 */
#include "FaultyRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

namespace trambolix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t MAX_DATAGRAM = 65536;  // anything UDP can carry
// Upper bound on one poll() sleep; stop() wakes the thread sooner through its event fd.
constexpr int MAX_POLL_MS = 1000;

// The values index counters_, queues_ and random_, so they must stay 0 and 1.
enum Direction { TO_TARGET = 0, TO_CLIENTS = 1 };

// Endpoint holds address and port in host byte order; conversion happens only here and in
// fromSockaddr.
sockaddr_in toSockaddr(const Endpoint& e) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(e.address);
    in.sin_port = htons(e.port);
    return in;
}

Endpoint fromSockaddr(const sockaddr_in& in) { return {ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)}; }

bool sameEndpoint(const Endpoint& a, const Endpoint& b) { return a.address == b.address && a.port == b.port; }

// A non-blocking UDP socket bound to the given address, or -1.
int boundSocket(uint32_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in in = toSockaddr({address, port});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

class FaultyRelay::Impl {
public:
    // The second seed is altered so that the two directions draw different sequences, while one
    // seed still determines both.
    explicit Impl(const RelayOptions& options)
        : options_(options), random_{std::mt19937_64(options.seed), std::mt19937_64(options.seed ^ 0x9E3779B97F4A7C15ull)} {}

    // Destroying a std::thread that is still joinable would terminate the program.
    ~Impl() { stop(); }

    bool start() {
        // A start after stop passes this test, because stop joins the thread and closeAll resets
        // listenFd_ to -1. Counters and random state carry over into the new run.
        if (thread_.joinable() || listenFd_ >= 0) {
            error_ = "relay already started";
            return false;
        }
        listenFd_ = boundSocket(INADDR_LOOPBACK, options_.listenPort);
        if (listenFd_ < 0) {
            error_ = "cannot bind 127.0.0.1:" + std::to_string(options_.listenPort) + ": " + std::strerror(errno);
            return false;
        }
        // With listenPort 0 the kernel picks a free port, so the real one has to be read back from
        // the socket.
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        // Must exist before the thread starts, since run polls it from its first round.
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            error_ = std::string("eventfd: ") + std::strerror(errno);
            closeAll();
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // The write makes wakeFd_ readable, which ends the poll and then run. Datagrams still queued
    // are discarded, not sent. Calling it again does nothing, as there is no thread to join and
    // the descriptors are -1.
    void stop() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
            thread_.join();
        }
        closeAll();
    }

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    RelayCounters counters(Direction d) const {
        std::lock_guard lock(countersMutex_);
        return counters_[d];
    }

private:
    // Referred to by index in clients_, from Pending and from the poll list, so entries are only
    // appended while the thread runs.
    struct Client {
        Endpoint address;
        int upstreamFd;
    };
    struct Pending {
        // For a held datagram this is the latest moment it leaves; its successor may release it
        // sooner.
        Clock::time_point due;
        uint64_t order;  // arrival order, to break ties
        size_t client;
        bool held;       // reordering: waits for the next datagram of its client
        std::vector<uint8_t> bytes;
        bool claimed = false;  // held, and that next datagram has arrived
    };

    void run() {
        std::vector<pollfd> fds;
        std::vector<uint8_t> buffer(MAX_DATAGRAM);
        // The poll list is rebuilt each round in a fixed order: wake descriptor, listening socket,
        // then clients, so entry i belongs to client i - 2. A client added by readFromClients is
        // appended to clients_ only, which leaves that mapping intact, and is polled from the next
        // round.
        for (;;) {
            fds.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (const Client& c : clients_) fds.push_back({c.upstreamFd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) readFromClients(buffer);
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents != 0) readFromTarget(i - 2, buffer);
            flushDue(TO_TARGET, Clock::now());
            flushDue(TO_CLIENTS, Clock::now());
        }
    }

    int pollTimeoutMs(Clock::time_point now) const {
        auto earliest = Clock::time_point::max();
        for (const auto& q : queues_)
            for (const Pending& p : q) earliest = std::min(earliest, p.due);
        if (earliest == Clock::time_point::max()) return MAX_POLL_MS;
        if (earliest <= now) return 0;
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // datagram is due.
        const auto wait = std::chrono::ceil<milliseconds>(earliest - now).count();
        return int(std::min<int64_t>(wait, MAX_POLL_MS));
    }

    // Reads until the non-blocking socket has nothing left. An empty datagram gives n == 0 and is
    // relayed like any other.
    void readFromClients(std::vector<uint8_t>& buffer) {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(listenFd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            const Endpoint source = fromSockaddr(from);
            const auto client = clientFor(source);
            if (!client) {
                // A datagram from a client that gets no slot never reaches admit, so it is counted
                // here as both received and overflowed.
                std::lock_guard lock(countersMutex_);
                ++counters_[TO_TARGET].received;
                ++counters_[TO_TARGET].overflowed;
                continue;
            }
            admit(TO_TARGET, *client, {buffer.data(), size_t(n)});
        }
    }

    void readFromTarget(size_t client, std::vector<uint8_t>& buffer) {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(clients_[client].upstreamFd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            if (!sameEndpoint(fromSockaddr(from), options_.target)) continue;  // not the target's
            admit(TO_CLIENTS, client, {buffer.data(), size_t(n)});
        }
    }

    // Finds the sender's index or opens an upstream socket for a new one. Clients do not expire,
    // so once maxClients is reached new senders are refused until the relay is stopped.
    std::optional<size_t> clientFor(const Endpoint& source) {
        for (size_t i = 0; i < clients_.size(); ++i)
            if (sameEndpoint(clients_[i].address, source)) return i;
        if (clients_.size() >= options_.maxClients) return std::nullopt;
        // A loopback target is reached from a loopback address; for other targets the system
        // chooses the source address. Port 0 asks for an ephemeral port.
        const bool loopbackTarget = (options_.target.address >> 24) == 127;
        const int fd = boundSocket(loopbackTarget ? INADDR_LOOPBACK : INADDR_ANY, 0);
        if (fd < 0) return std::nullopt;
        clients_.push_back({source, fd});
        return clients_.size() - 1;
    }

    // Probabilities of 0 or less and 1 or more are settled without a draw, so they do not advance
    // the direction's random sequence.
    bool chance(Direction d, double probability) {
        if (probability <= 0) return false;
        if (probability >= 1) return true;
        return std::uniform_real_distribution<double>(0, 1)(random_[d]) < probability;
    }

    // The faults of one direction, applied as the datagram arrives.
    void admit(Direction d, size_t client, std::span<const uint8_t> bytes) {
        const FaultSettings& f = d == TO_TARGET ? options_.toTarget : options_.toClients;
        const auto now = Clock::now();
        std::lock_guard lock(countersMutex_);
        RelayCounters& c = counters_[d];
        ++c.received;
        // Drop is decided first, so a dropped datagram is neither duplicated nor able to release a
        // held one.
        if (chance(d, f.drop)) {
            ++c.dropped;
            return;
        }
        const int copies = chance(d, f.duplicate) ? 2 : 1;
        if (copies == 2) ++c.duplicated;
        auto& queue = queues_[d];
        for (int i = 0; i < copies; ++i) {
            // Checked for each copy: with one place left, the first copy is queued and the second
            // counts as overflowed.
            if (queue.size() >= options_.maxQueued) {
                ++c.overflowed;
                continue;
            }
            // Drawn per copy, so duplicates can leave at different times. With delayMs 50 and
            // jitterMs 20 a copy is due 50 to 70 ms from now, and jitter alone can change the
            // order.
            const uint32_t jitter =
                f.jitterMs ? std::uniform_int_distribution<uint32_t>(0, f.jitterMs)(random_[d]) : 0;
            Pending p{now + milliseconds(f.delayMs + jitter), nextOrder_++, client, false,
                      std::vector<uint8_t>(bytes.begin(), bytes.end())};
            // A datagram that claims a held one is not held itself, so each client has at most one
            // unclaimed held datagram per direction. If A is held and B follows, sending B
            // releases A, giving B, A. A duplicate's second copy can claim its first in the same
            // way.
            if (Pending* waiting = heldWithoutSuccessor(d, client)) {
                waiting->claimed = true;  // this datagram is the one it waits for
            } else if (chance(d, f.reorder)) {
                p.held = true;
                // Without a successor the datagram still leaves at this time: delay 20 and hold
                // 100 make it due after 100 ms.
                p.due = std::max(p.due, now + milliseconds(options_.reorderHoldMs));
                ++c.reordered;
            }
            queue.push_back(std::move(p));
        }
        c.queued = queue.size();
    }

    Pending* heldWithoutSuccessor(Direction d, size_t client) {
        for (Pending& p : queues_[d])
            if (p.held && !p.claimed && p.client == client) return &p;
        return nullptr;
    }

    // Sends what is due in due-time order; a sent datagram releases those held before it.
    void flushDue(Direction d, Clock::time_point now) {
        auto& queue = queues_[d];
        // Searches afresh after each send, because erasing from the vector invalidates iterators.
        for (;;) {
            auto next = queue.end();
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (it->due <= now && (next == queue.end() || std::tie(it->due, it->order) < std::tie(next->due, next->order)))
                    next = it;
            if (next == queue.end()) break;
            Pending p = std::move(*next);
            queue.erase(next);
            send(d, p);
            // A held datagram that leaves because its own time ran out releases no others.
            if (p.held) continue;
            for (auto it = queue.begin(); it != queue.end();) {
                // Only earlier arrivals of the same client are released, even if their due time is
                // still ahead.
                if (it->held && it->client == p.client && it->order < p.order) {
                    Pending released = std::move(*it);
                    it = queue.erase(it);
                    send(d, released);
                } else {
                    ++it;
                }
            }
        }
        // Locked only after the loop, since send takes the same non-recursive mutex.
        std::lock_guard lock(countersMutex_);
        counters_[d].queued = queue.size();
    }

    // Replies leave through the listening socket, so a client sees them come from the port it
    // sends to. A send that fails or would block is not retried and counts as overflowed.
    void send(Direction d, const Pending& p) {
        const Client& client = clients_[p.client];
        const sockaddr_in to = toSockaddr(d == TO_TARGET ? options_.target : client.address);
        const int fd = d == TO_TARGET ? client.upstreamFd : listenFd_;
        const ssize_t n = ::sendto(fd, p.bytes.data(), p.bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        std::lock_guard lock(countersMutex_);
        ++(n == ssize_t(p.bytes.size()) ? counters_[d].forwarded : counters_[d].overflowed);
    }

    // Called only when no relay thread is running: after the join in stop, or when start fails
    // before creating it.
    void closeAll() {
        for (const Client& c : clients_) ::close(c.upstreamFd);
        clients_.clear();
        for (auto& q : queues_) q.clear();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        listenFd_ = wakeFd_ = -1;
    }

    const RelayOptions options_;
    std::string error_;
    // Atomic because start may write it while another thread calls port().
    std::atomic<uint16_t> port_{0};
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;

    mutable std::mutex countersMutex_;
    RelayCounters counters_[2];

    // Owned by the relay thread while it runs.
    std::vector<Client> clients_;
    std::vector<Pending> queues_[2];
    std::mt19937_64 random_[2];  // one per direction, so one side's traffic does not shift the other's faults
    uint64_t nextOrder_ = 0;
};

FaultyRelay::FaultyRelay(const RelayOptions& options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is complete, as destroying the owned object requires.
FaultyRelay::~FaultyRelay() = default;
bool FaultyRelay::start() { return impl_->start(); }
void FaultyRelay::stop() { impl_->stop(); }
uint16_t FaultyRelay::port() const { return impl_->port(); }
const std::string& FaultyRelay::error() const { return impl_->error(); }
RelayCounters FaultyRelay::toTarget() const { return impl_->counters(TO_TARGET); }
RelayCounters FaultyRelay::toClients() const { return impl_->counters(TO_CLIENTS); }

}  // namespace trambolix
