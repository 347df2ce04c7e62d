// While two bots play, the server is sent 100 000 random and truncated datagrams and 1 000
// handshakes that stop after the second reply; the match goes on and the server's memory
// comes back once the half-done handshakes have expired.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>

#include "Datagram.h"
#include "E2eSupport.h"
#include "InternalMessages.h"
#include "OfflineMessages.h"

namespace {

using namespace e2e;
namespace wire = RakNet::wire;

constexpr int RANDOM_DATAGRAMS = 100'000;
constexpr int HALF_DONE_HANDSHAKES = 1'000;
constexpr int HANDSHAKES_AT_ONCE = 50;
// The server forgets a handshake that goes quiet after 10 s; a little longer to be sure.
constexpr auto HANDSHAKE_EXPIRY = 12s;
constexpr long ALLOWED_GROWTH_KIB = 10 * 1024;

class UdpSocket {
public:
    UdpSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind a UDP socket on loopback");
    }
    ~UdpSocket() { ::close(fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram, or none within the timeout.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        std::vector<uint8_t> buffer(2048);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    int fd = -1;
};

// Datagrams as a real client sends them, to be cut short: both handshake requests and a
// connected datagram carrying the connection request.
std::vector<std::vector<uint8_t>> realDatagrams(uint16_t serverPort) {
    std::vector<std::vector<uint8_t>> real;
    real.push_back(wire::encode(wire::OpenConnectionRequest1{wire::RAKNET_PROTOCOL_VERSION, 1492}));
    real.push_back(wire::encode(wire::OpenConnectionRequest1{wire::RAKNET_PROTOCOL_VERSION, 576}));
    wire::OpenConnectionRequest2 request2;
    request2.serverAddress = RakNet::SystemAddress("127.0.0.1", serverPort);
    request2.mtu = 1492;
    request2.guid = 0x1234567890ABCDEFull;
    real.push_back(wire::encode(request2));

    wire::ConnectionRequest connect;
    connect.guid = request2.guid;
    connect.time = wire::WireTime(1000);
    connect.password = {'t', 'u', 'l', 'i', 'p'};
    std::vector<uint8_t> payload = wire::encode(connect);
    RakNet::detail::WireMessage message;
    message.reliability = RakNet::detail::WIRE_RELIABLE;
    message.bitLength = static_cast<uint16_t>(payload.size() * 8);
    message.payload = payload;
    std::vector<uint8_t> datagram;
    wire::ByteWriter writer(datagram);
    RakNet::detail::encodeDataHeader(RakNet::detail::DatagramHeader{}, 0, writer);
    RakNet::detail::encodeMessage(message, writer);
    real.push_back(datagram);
    return real;
}

// Random bytes; truncated real datagrams; garbage whose first byte claims a connected datagram.
void sendRandomDatagrams(uint16_t serverPort, std::mt19937_64& random) {
    std::vector<std::unique_ptr<UdpSocket>> senders;
    for (int i = 0; i < 16; ++i) senders.push_back(std::make_unique<UdpSocket>());
    const std::vector<std::vector<uint8_t>> real = realDatagrams(serverPort);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < RANDOM_DATAGRAMS; ++i) {
        std::vector<uint8_t> datagram;
        switch (i % 3) {
        case 0: {
            datagram.resize(std::uniform_int_distribution<size_t>(1, 1500)(random));
            for (uint8_t& b : datagram) b = static_cast<uint8_t>(byte(random));
            break;
        }
        case 1: {
            const std::vector<uint8_t>& original = real[random() % real.size()];
            datagram.assign(original.begin(),
                            original.begin() + std::uniform_int_distribution<size_t>(1, original.size())(random));
            break;
        }
        default: {
            datagram.resize(std::uniform_int_distribution<size_t>(1, 600)(random));
            for (uint8_t& b : datagram) b = static_cast<uint8_t>(byte(random));
            datagram[0] |= 0x80;
            break;
        }
        }
        senders[i % senders.size()]->sendTo(serverPort, datagram);
        // Bursts with short pauses, so the server reads them rather than the kernel dropping them.
        if (i % 500 == 499) std::this_thread::sleep_for(5ms);
    }
}

struct HandshakeCount {
    int firstReplies = 0;
    int secondReplies = 0;
    int refusals = 0;  // the server's slots were all taken: it says so instead of the second reply
};

// Request 1, reply 1, request 2, reply 2, each from a port of its own; then silence.
// Fifty at a time, each batch bounded in time whatever the server answers.
HandshakeCount openHalfDoneHandshakes(uint16_t serverPort, std::mt19937_64& random) {
    HandshakeCount count;
    for (int started = 0; started < HALF_DONE_HANDSHAKES; started += HANDSHAKES_AT_ONCE) {
        std::vector<std::unique_ptr<UdpSocket>> sockets;
        std::vector<bool> done(HANDSHAKES_AT_ONCE, false);
        for (int i = 0; i < HANDSHAKES_AT_ONCE; ++i) {
            sockets.push_back(std::make_unique<UdpSocket>());
            sockets.back()->sendTo(serverPort,
                                   wire::encode(wire::OpenConnectionRequest1{wire::RAKNET_PROTOCOL_VERSION, 1492}));
        }
        const auto batchEnd = Clock::now() + 500ms;
        int open = HANDSHAKES_AT_ONCE;
        while (open > 0 && Clock::now() < batchEnd) {
            for (int i = 0; i < HANDSHAKES_AT_ONCE; ++i) {
                if (done[i]) continue;
                std::optional<std::vector<uint8_t>> reply = sockets[i]->receive(0ms);
                if (!reply) continue;
                std::optional<wire::OfflineMessage> message = wire::decodeOffline(*reply);
                if (message && std::holds_alternative<wire::OpenConnectionReply1>(*message)) {
                    ++count.firstReplies;
                    wire::OpenConnectionRequest2 request;
                    request.serverAddress = RakNet::SystemAddress("127.0.0.1", serverPort);
                    request.mtu = std::get<wire::OpenConnectionReply1>(*message).mtu;
                    request.guid = random();
                    sockets[i]->sendTo(serverPort, wire::encode(request));
                    continue;
                }
                if (message && std::holds_alternative<wire::OpenConnectionReply2>(*message)) ++count.secondReplies;
                if (message && std::holds_alternative<wire::OfflineRefusal>(*message)) ++count.refusals;
                done[i] = true;
                --open;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    return count;
}

TEST(ServerAbuseE2e, AMatchGoesOnThroughJunkAndHalfDoneHandshakesAndMemoryComesBack) {
    const uint16_t port = freeUdpPort();
    auto server = startServer(port);
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);
    auto first = startBot(port, 505);
    ASSERT_TRUE(waitForLine(*first, "Seated as player", {server.get()}, 15s)) << transcript(*first);
    auto second = startBot(port, 606);
    ASSERT_TRUE(waitForLine(*second, "Seated as player", {server.get(), first.get()}, 15s)) << transcript(*second);
    std::vector<ChildProcess*> all{server.get(), first.get(), second.get()};
    drainFor(all, 3s);
    const std::optional<long> before = residentKiB(server->pid());
    ASSERT_TRUE(before);
    const int scoreLinesBefore = reportOf(*first).scoreLines;

    std::atomic<bool> sent{false};
    HandshakeCount handshakes;
    std::thread sender([&] {
        std::mt19937_64 random(77);
        sendRandomDatagrams(port, random);
        handshakes = openHalfDoneHandshakes(port, random);
        sent = true;
    });
    // The sender is bounded (a few seconds of datagrams, 20 batches of at most 0.5 s).
    while (!sent) drainFor(all, 100ms);
    sender.join();
    std::cout << "half-done handshakes: " << handshakes.firstReplies << " first replies, " << handshakes.secondReplies
              << " second replies, " << handshakes.refusals << " refusals\n";
    ASSERT_TRUE(server->running()) << transcript(*server);
    // The handshakes were real: the server answered them.
    EXPECT_GT(handshakes.firstReplies, HALF_DONE_HANDSHAKES / 2);
    EXPECT_GT(handshakes.secondReplies, 0);

    drainFor(all, HANDSHAKE_EXPIRY);
    const std::optional<long> after = residentKiB(server->pid());
    ASSERT_TRUE(after) << "the server is gone: " << transcript(*server);
    std::cout << "server VmRSS: " << *before << " KiB before, " << *after << " KiB after the expiry\n";
    EXPECT_LE(*after - *before, ALLOWED_GROWTH_KIB) << "VmRSS " << *before << " KiB before, " << *after << " after";

    // The match went on: the scores advanced, and it ends as any match does.
    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {server.get()}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    BotReport a = reportOf(*first);
    BotReport b = reportOf(*second);
    EXPECT_GT(a.scoreLines, scoreLinesBefore);
    ASSERT_TRUE(a.result && b.result) << transcript(*first) << transcript(*second);
    EXPECT_EQ(*a.result, *b.result);
    EXPECT_TRUE(first->waitForExit(1s)->exitedWith(0));
    EXPECT_TRUE(second->waitForExit(1s)->exitedWith(0));
    EXPECT_TRUE(server->running()) << transcript(*server);
}

}  // namespace
