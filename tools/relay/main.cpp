// trambolix-relay: runs a FaultyRelay from the command line until SIGINT or SIGTERM.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FaultyRelay.h"

namespace {

// Options come in name and value pairs, with no bare flags. Each fault option sets both directions
// at once, so the command line cannot give the two directions different faults.
constexpr const char* USAGE =
    "usage: trambolix-relay --listen PORT --target HOST:PORT [--drop P] [--duplicate P] [--reorder P] "
    "[--delay-ms N] [--jitter-ms N] [--seed N]";

// Exits with status 2, which a caller can tell from the 1 that main returns when the relay fails
// to start. Since it never returns, the parsers can dereference an optional straight after
// checking it.
[[noreturn]] void badArguments(const std::string& why) {
    std::fprintf(stderr, "trambolix-relay: %s (%s)\n", why.c_str(), USAGE);
    std::exit(2);
}

// Accepts plain decimal digits only. The digit check comes first because strtoull would skip
// leading spaces and turn "-1" into a huge value. UINT64_MAX has 20 digits, hence the length
// limit; 18446744073709551616 also has 20 but overflows, which errno reports.
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t max) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // strtoull leaves errno alone on success, so an old error would otherwise reject a good
    // number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return std::nullopt;
    return v;
}

double parseProbability(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double p = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, as strtod then leaves end on the terminator. The negated
    // range also rejects "nan", for which both comparisons are false.
    if (text.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0))
        badArguments(option + " wants a probability from 0 to 1, not '" + text + "'");
    return p;
}

uint32_t parseMilliseconds(const std::string& option, const std::string& text) {
    const auto v = parseUnsigned(text, 60000);
    if (!v) badArguments(option + " wants milliseconds from 0 to 60000, not '" + text + "'");
    return uint32_t(*v);
}

// Splits at the last colon, so "localhost:9000" gives host "localhost" and port 9000. Port 0 is
// refused here, though --listen allows it. Only the first IPv4 address found is used.
trambolix::Endpoint parseTarget(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) badArguments("--target wants HOST:PORT, not '" + text + "'");
    const auto port = parseUnsigned(text.substr(colon + 1), 65535);
    if (!port || *port == 0) badArguments("--target has a bad port in '" + text + "'");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string host = text.substr(0, colon);
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        badArguments("cannot resolve target host '" + host + "'");
    sockaddr_in in{};
    std::memcpy(&in, found->ai_addr, sizeof(in));
    ::freeaddrinfo(found);
    // Endpoint holds host byte order while the resolver gives network order, hence ntohl; the
    // parsed port needs no conversion.
    return {ntohl(in.sin_addr.s_addr), uint16_t(*port)};
}

// A repeated option overwrites the earlier value, so the last one wins.
trambolix::RelayOptions parseArguments(int argc, char** argv) {
    trambolix::RelayOptions options;
    trambolix::FaultSettings faults;
    bool haveListen = false, haveTarget = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) badArguments(option.starts_with("--") ? option + " needs a value" : "unexpected '" + option + "'");
        const std::string value = argv[++i];
        if (option == "--listen") {
            const auto port = parseUnsigned(value, 65535);
            if (!port) badArguments("--listen wants a port from 0 to 65535, not '" + value + "'");
            options.listenPort = uint16_t(*port);
            haveListen = true;
        } else if (option == "--target") {
            options.target = parseTarget(value);
            haveTarget = true;
        } else if (option == "--drop") {
            faults.drop = parseProbability(option, value);
        } else if (option == "--duplicate") {
            faults.duplicate = parseProbability(option, value);
        } else if (option == "--reorder") {
            faults.reorder = parseProbability(option, value);
        } else if (option == "--delay-ms") {
            faults.delayMs = parseMilliseconds(option, value);
        } else if (option == "--jitter-ms") {
            faults.jitterMs = parseMilliseconds(option, value);
        } else if (option == "--seed") {
            const auto seed = parseUnsigned(value, UINT64_MAX);
            if (!seed) badArguments("--seed wants an unsigned number, not '" + value + "'");
            options.seed = *seed;
        } else {
            badArguments("unknown option '" + option + "'");
        }
    }
    if (!haveListen) badArguments("--listen is required");
    if (!haveTarget) badArguments("--target is required");
    // Delays count once each way: --delay-ms 50 adds at least 100 ms to a round trip.
    options.toTarget = options.toClients = faults;
    return options;
}

void printCounters(const char* direction, const trambolix::RelayCounters& c) {
    std::printf("%s: received=%llu forwarded=%llu dropped=%llu duplicated=%llu reordered=%llu overflowed=%llu\n",
                direction, (unsigned long long)c.received, (unsigned long long)c.forwarded,
                (unsigned long long)c.dropped, (unsigned long long)c.duplicated, (unsigned long long)c.reordered,
                (unsigned long long)c.overflowed);
}

}  // namespace

int main(int argc, char** argv) {
    const trambolix::RelayOptions options = parseArguments(argc, argv);

    // Blocked before the relay thread starts, so only sigwait below ever sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A test that dies without stopping its relay would otherwise leave it running for ever.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that case.
    if (::getppid() != parent) return 0;

    trambolix::FaultyRelay relay(options);
    if (!relay.start()) {
        std::fprintf(stderr, "trambolix-relay: %s\n", relay.error().c_str());
        return 1;
    }
    std::printf("relay listening on 127.0.0.1:%u\n", unsigned(relay.port()));
    // Output to a pipe is buffered in full, so without the flush a script waiting for this line,
    // perhaps to learn the port chosen for --listen 0, could wait until exit.
    std::fflush(stdout);

    int received = 0;
    // A signal that arrived during startup stays pending while blocked, so this returns at once.
    sigwait(&signals, &received);
    // Stopping first means the counters printed below are final.
    relay.stop();
    printCounters("client->target", relay.toTarget());
    printCounters("target->client", relay.toClients());
    return 0;
}
