#pragma once

// Many game players from one thread, for the capacity benchmark: each player is a UDP socket
// of its own on 127.0.0.1 and a protocol core of net/ (no network thread of its own), connects
// to its server, is seated, sends its paddle 30 times a second, and records when each match
// state arrives. One epoll loop serves them all, so the load costs a fraction of what eight
// client processes per server would. Not thread-safe: one thread runs one SimulatedPlayers.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Messages.h"
#include "PeerCore.h"

class SimulatedPlayers {
public:
    using Clock = std::chrono::steady_clock;
    using Microseconds = RakNet::detail::Microseconds;

    // The client's send rate: a paddle position every 1000/30 ms.
    static constexpr Microseconds POSITION_INTERVAL{33333};
    // The loop wakes at least this often for the players' positions and their cores' timers.
    static constexpr int WAKE_MS = 2;
    // What one read takes off a socket: more than any datagram of the game.
    static constexpr size_t DATAGRAM_BYTES = 2048;

    struct Player {
        int fd = -1;
        RakNet::SystemAddress self;
        RakNet::SystemAddress server;
        std::optional<RakNet::detail::PeerCore> core;
        int seat = 0;  // 1 or 2 once seated
        bool startSent = false;
        Microseconds nextPosition{};
        // Arrival times of every ID_MATCH_STATE, on clock().
        std::vector<Microseconds> states;
    };

    SimulatedPlayers() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) throw std::runtime_error("epoll_create1");
    }
    ~SimulatedPlayers() {
        for (Player& p : players)
            if (p.fd >= 0) ::close(p.fd);
        ::close(epoll_);
    }
    SimulatedPlayers(const SimulatedPlayers&) = delete;
    SimulatedPlayers& operator=(const SimulatedPlayers&) = delete;

    // A player for the server on 127.0.0.1:port, connecting at once.
    void add(uint16_t serverPort, const std::string& password) {
        Player& p = players.emplace_back();
        p.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (p.fd < 0 || ::bind(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("a player's socket (too many open files?)");
        p.self.address = INADDR_LOOPBACK;
        p.self.port = ntohs(address.sin_port);
        p.server.address = INADDR_LOOPBACK;
        p.server.port = serverPort;
        RakNet::wire::InternalAddresses internal;
        internal.fill(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        internal[0] = p.self;
        RakNet::detail::PeerSettings settings;
        settings.ackDelay = std::chrono::milliseconds(20);  // as the peer's own shell sets it
        p.core.emplace(0x5EED0000ULL + players.size(), 1, p.self, internal, settings);
        const Microseconds now = clock();
        p.core->connect(p.server, {reinterpret_cast<const uint8_t*>(password.data()), password.size()}, 12, 500, 0, now);
        // The players' positions are spread over the interval, as independent clients' are.
        p.nextPosition = now + Microseconds(POSITION_INTERVAL.count() * (players.size() % 16) / 16);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = players.size() - 1;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p.fd, &event);
        flush(p);
    }

    // Runs every player until `until`.
    void runUntil(Clock::time_point until) {
        std::array<epoll_event, 256> events;
        while (Clock::now() < until) {
            const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), WAKE_MS);
            const Microseconds now = clock();
            for (int i = 0; i < n; ++i) readAll(players[events[i].data.u64], now);
            for (Player& p : players) {
                if (p.seat != 0 && now >= p.nextPosition) {
                    sendPosition(p, now);
                    p.nextPosition += POSITION_INTERVAL;
                    if (p.nextPosition < now) p.nextPosition = now + POSITION_INTERVAL;
                }
                if (now >= p.core->nextDeadline()) p.core->update(now);
                takePackets(p, now);
                flush(p);
            }
        }
    }

    bool allSeated() const {
        return std::all_of(players.begin(), players.end(), [](const Player& p) { return p.seat != 0; });
    }

    // The players' clock: steady_clock's reading.
    static Microseconds clock() {
        return std::chrono::duration_cast<Microseconds>(Clock::now().time_since_epoch());
    }

    std::vector<Player> players;

private:
    void readAll(Player& p, Microseconds now) {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(p.fd, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) break;
            RakNet::SystemAddress source;
            source.address = ntohl(from.sin_addr.s_addr);
            source.port = ntohs(from.sin_port);
            p.core->receive(source, {buffer_.data(), size_t(n)}, now);
        }
        p.core->update(now);
    }

    void sendPosition(Player& p, Microseconds now) {
        std::array<uint8_t, PADDLE_POSITION_LENGTH> message{};
        message[0] = ID_PADDLE_POSITION;
        const float x = p.seat == 1 ? 200.0f : 804.0f;
        const float y = 334.0f + 300.0f * float(std::sin(double(now.count()) / 1e6 + double(p.self.port)));
        std::memcpy(&message[1], &x, 4);
        std::memcpy(&message[5], &y, 4);
        send(p, message, now);
    }

    void send(Player& p, std::span<const uint8_t> message, Microseconds now) {
        p.core->send(message, HIGH_PRIORITY, RELIABLE_ORDERED, 0, RakNet::UNASSIGNED_SYSTEM_ADDRESS, true, 0, now);
        p.core->sendQueuedAtOnce(now);
    }

    void takePackets(Player& p, Microseconds now) {
        RakNet::detail::ApplicationPacket packet;
        while (p.core->takePacket(packet)) {
            if (packet.data.empty()) continue;
            const uint8_t id = packet.data[0];
            if (id == ID_ASSIGN_PLAYER1) p.seat = 1;
            if (id == ID_ASSIGN_PLAYER2) p.seat = 2;
            if (id == ID_MATCH_STATE) p.states.push_back(now);
            // Player 2 starts the match, so the server simulates it as in play.
            if (p.seat == 2 && !p.startSent) {
                const std::array<uint8_t, 4> start{ID_START_MATCH, 0, 0, 0};
                send(p, start, now);
                p.startSent = true;
            }
        }
    }

    void flush(Player& p) {
        outgoing_.clear();
        p.core->takeDatagrams(outgoing_);
        for (const auto& d : outgoing_) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(d.to.address);
            to.sin_port = htons(d.to.port);
            ::sendto(p.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    int epoll_;
    std::array<uint8_t, DATAGRAM_BYTES> buffer_{};
    std::vector<RakNet::detail::OutgoingDatagram> outgoing_;
};
