#pragma once

// The client's side of the directory of servers: one connection from the client's own peer
// (the one it plays through, so that a NAT in front of it keeps the same mapping), a code
// looked up or the list fetched, each within a deadline.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DirectoryMessages.h"
#include "DirectorySettings.h"
#include "RakPeerInterface.h"

// The directory could not be reached, or did not answer in time.
struct DirectoryUnreachable {};

class DirectoryClient {
public:
    // `peer` is started already; it is left started, with its connection to the directory
    // closed by leave(). Only what comes from the directory is read.
    DirectoryClient(RakNet::RakPeerInterface* peer, DirectoryAddress where);

    std::variant<ServerListing, Refusal, DirectoryUnreachable> lookUp(const std::string& code);
    std::variant<std::vector<ServerListing>, Refusal, DirectoryUnreachable> fetchList();
    // Asks the directory to introduce this client to the server with the code.
    std::variant<Introduction, Refusal, DirectoryUnreachable> introduce(const std::string& code);
    // Asks the directory to relay between this client and the server with the code.
    std::variant<Relayed, Refusal, DirectoryUnreachable> relay(const std::string& code);
    void leave();

    // Connecting: six attempts half a second apart, as a player waits for a prompt answer.
    static constexpr unsigned CONNECT_ATTEMPTS = 6;
    static constexpr unsigned CONNECT_INTERVAL_MS = 500;
    // An answer comes in a round trip once connected; this is far beyond one.
    static constexpr std::chrono::milliseconds ANSWER_WAIT{5000};
    // A request refused as one too many is sent again after this, at most this many times.
    static constexpr std::chrono::milliseconds RETRY_WAIT{1000};
    static constexpr int MAX_RETRIES = 3;

    const DirectoryAddress where;
    RakNet::SystemAddress address;  // resolved

private:
    bool connect();
    void send(const Bytes& bytes);
    // Sends the request until the answer `decode` accepts, a refusal, or the deadline.
    template <class Answer, class Decode>
    std::variant<Answer, Refusal, DirectoryUnreachable> ask(const Bytes& request, Decode decode);
    // The next message from the directory before the deadline, or nothing.
    std::optional<Bytes> nextMessage(std::chrono::steady_clock::time_point deadline);

    RakNet::RakPeerInterface* peer_;
    bool connected_ = false;
};

// "the directory 198.18.0.1:5300 cannot be reached"
std::string unreachableText(const DirectoryAddress& where);
