#pragma once

// A player as the game client plays, on a peer of our own library, for whole-program tests
// and benchmarks against a server process: it connects, is seated, sends its paddle 30 times
// a second, a little further along each time (player 2 also starts the match), and records
// when it was seated, the longest gap between the match states it received and where they
// showed the opponent's paddle. Runs on a thread of its own until destroyed.
// And an honest pinger, as a search for servers pings.
//
//     HonestPlayer player("127.0.0.1", port);
//     player.waitUntilSeated(5s);
//     player.longestStateGap();

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MatchState.h"
#include "Messages.h"
#include "RakPeerInterface.h"

class HonestPlayer {
public:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds SEND_INTERVAL{1000 / 30};
    // The own paddle steps down by a pixel each send and starts again at the top after this
    // many, so that every state shows it at a new place.
    static constexpr unsigned PADDLE_STEPS = 100;
    // The opponent's places kept: several seconds of states.
    static constexpr size_t MAX_OPPONENT_PLACES = 1024;

    struct Place {
        float x, y;
        bool operator==(const Place&) const = default;
    };

    HonestPlayer(const std::string& serverIp, unsigned short serverPort, const std::string& password = "tulip",
                 const std::string& localIp = "127.0.0.1")
        : startedAt_(Clock::now()) {
        peer_ = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(0, localIp.c_str());
        if (peer_->Startup(1, &descriptor, 1) != RakNet::RAKNET_STARTED ||
            peer_->Connect(serverIp.c_str(), serverPort, password.data(), static_cast<int>(password.size())) !=
                RakNet::CONNECTION_ATTEMPT_STARTED) {
            failed_ = true;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HonestPlayer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        RakNet::RakPeerInterface::DestroyInstance(peer_);
    }
    HonestPlayer(const HonestPlayer&) = delete;
    HonestPlayer& operator=(const HonestPlayer&) = delete;

    // From the start to the seat assignment; none while not seated.
    std::optional<Milliseconds> seatedAfter() const {
        std::lock_guard lock(mutex_);
        return seatedAfter_;
    }
    bool waitUntilSeated(Milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && !failed_) {
            if (seatedAfter()) return true;
            std::this_thread::sleep_for(Milliseconds(5));
        }
        return seatedAfter().has_value();
    }
    // The connection attempt failed or the connection ended.
    bool failed() const { return failed_; }
    int side() const { return side_; }
    // The local port, which the server sees with 127.0.0.1 (or the local address given).
    unsigned short localPort() const { return peer_->GetMyBoundAddress().GetPort(); }
    // Match states received, and the longest time without one, since seated or the last restartGaps.
    size_t states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    Milliseconds longestStateGap() const {
        std::lock_guard lock(mutex_);
        const Milliseconds sinceLast =
            lastStateAt_ ? std::chrono::duration_cast<Milliseconds>(Clock::now() - *lastStateAt_) : Milliseconds(0);
        return std::max(longestGap_, sinceLast);
    }
    // The opponent's paddle at each new place the states showed it (the first MAX_OPPONENT_PLACES),
    // and the states that held NaN or infinity anywhere in either paddle, since seated or the
    // last restartGaps.
    std::vector<Place> opponentPlaces() const {
        std::lock_guard lock(mutex_);
        return opponentPlaces_;
    }
    size_t nonFiniteStates() const {
        std::lock_guard lock(mutex_);
        return nonFiniteStates_;
    }
    void restartGaps() {
        std::lock_guard lock(mutex_);
        states_ = 0;
        longestGap_ = Milliseconds(0);
        if (lastStateAt_) lastStateAt_ = Clock::now();
        opponentPlaces_.clear();
        nonFiniteStates_ = 0;
    }

private:
    void run() {
        auto nextSend = Clock::now();
        bool startSent = false;
        while (!stop_) {
            for (RakNet::Packet* p = peer_->Receive(); p != nullptr; p = peer_->Receive()) {
                handle(p->data, p->length);
                peer_->DeallocatePacket(p);
            }
            if (side_ != 0 && Clock::now() >= nextSend) {
                nextSend += SEND_INTERVAL;
                uint8_t position[PADDLE_POSITION_LENGTH] = {ID_PADDLE_POSITION};
                const float x = side_ == 1 ? 40.0f : 964.0f, y = 284.0f + float(sent_++ % PADDLE_STEPS);
                std::memcpy(position + 1, &x, 4);
                std::memcpy(position + 5, &y, 4);
                send(position, sizeof position);
                if (side_ == 2 && !startSent) {
                    const uint8_t start[START_MATCH_LENGTH] = {ID_START_MATCH, 0, 0, 0};
                    send(start, sizeof start);
                    startSent = true;
                }
            }
            std::this_thread::sleep_for(Milliseconds(1));
        }
    }

    void handle(const uint8_t* data, size_t length) {
        if (length == 0) return;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        switch (data[0]) {
        case ID_ASSIGN_PLAYER1:
        case ID_ASSIGN_PLAYER2:
            side_ = data[0] == ID_ASSIGN_PLAYER1 ? 1 : 2;
            seatedAfter_ = std::chrono::duration_cast<Milliseconds>(now - startedAt_);
            lastStateAt_ = now;
            break;
        case ID_MATCH_STATE:
            if (lastStateAt_) longestGap_ = std::max(longestGap_, std::chrono::duration_cast<Milliseconds>(now - *lastStateAt_));
            lastStateAt_ = now;
            ++states_;
            if (length >= sizeof(MatchState)) recordPaddles(data);
            break;
        case ID_CONNECTION_ATTEMPT_FAILED:
        case ID_NO_FREE_INCOMING_CONNECTIONS:
        case ID_CONNECTION_BANNED:
        case ID_INVALID_PASSWORD:
        case ID_CONNECTION_LOST:
        case ID_DISCONNECTION_NOTIFICATION:
            failed_ = true;
            break;
        default:
            break;
        }
    }

    void recordPaddles(const uint8_t* data) {
        MatchState state;
        std::memcpy(&state, data, sizeof state);
        const PlayerState& opponent = side_ == 1 ? state.player2 : state.player1;
        bool finite = true;
        for (float v : {state.player1.paddleX, state.player1.paddleY, state.player2.paddleX, state.player2.paddleY})
            finite = finite && std::isfinite(v);
        nonFiniteStates_ += !finite;
        const Place place{opponent.paddleX, opponent.paddleY};
        // NaN never equals itself: a state with one counts as a new place each time.
        const bool moved = opponentPlaces_.empty() || !(opponentPlaces_.back() == place);
        if (moved && opponentPlaces_.size() < MAX_OPPONENT_PLACES) opponentPlaces_.push_back(place);
    }

    void send(const uint8_t* data, size_t length) {
        peer_->Send(reinterpret_cast<const char*>(data), static_cast<int>(length), HIGH_PRIORITY, RELIABLE_ORDERED,
                    0, RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
    }

    RakNet::RakPeerInterface* peer_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<int> side_{0};
    const Clock::time_point startedAt_;
    mutable std::mutex mutex_;
    std::optional<Milliseconds> seatedAfter_;
    std::optional<Clock::time_point> lastStateAt_;
    Milliseconds longestGap_{0};
    size_t states_ = 0;
    std::vector<Place> opponentPlaces_;
    size_t nonFiniteStates_ = 0;
    unsigned sent_ = 0;  // paddle positions, on the player's thread only
};

// Sends `pings` unconnected pings to the server, `interval` apart, from a peer of its own;
// how many were answered.
inline int honestPingsAnswered(const std::string& serverIp, unsigned short serverPort, int pings = 10,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
    RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
    RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
    int answered = 0;
    if (peer->Startup(1, &descriptor, 1) == RakNet::RAKNET_STARTED) {
        for (int i = 0; i < pings; ++i) {
            peer->Ping(serverIp.c_str(), serverPort, false);
            const auto until = std::chrono::steady_clock::now() + interval;
            while (std::chrono::steady_clock::now() < until) {
                for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
                    answered += p->length > 0 && p->data[0] == ID_UNCONNECTED_PONG;
                    peer->DeallocatePacket(p);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    RakNet::RakPeerInterface::DestroyInstance(peer);
    return answered;
}
