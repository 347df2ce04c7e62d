#pragma once

// Turning the server's name into an address without holding up the caller: the system's
// resolver may take seconds to answer, or never, and meanwhile the window must be served and
// Escape must work. The lookup runs on a thread of its own; a caller that stops waiting
// leaves it to finish alone (its result is then dropped).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A resolver that has not answered in this time is taken as one that cannot: the system's
// own time-outs come to 10 s per name server, and a player will not wait longer.
constexpr std::chrono::seconds LOOKUP_TIMEOUT{10};

class HostLookup {
public:
    struct Result {
        bool found = false;
        std::string address;  // dotted IPv4 text, when found
    };
    // The system's lookup of a dotted address or a name (IPv4), which may block for long.
    static Result resolve(const std::string& host);

    // `lookUp` runs on the thread; tests hand in one they control.
    explicit HostLookup(const std::string& host,
                        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                        std::function<Result(const std::string&)> lookUp = resolve);
    // The result once there is one: the address, or not found (also after LOOKUP_TIMEOUT).
    std::optional<Result> poll(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    struct Shared;
    std::shared_ptr<Shared> shared;
    std::chrono::steady_clock::time_point deadline;
};
