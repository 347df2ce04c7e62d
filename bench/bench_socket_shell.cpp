// The peer's socket shell beside standalone Asio (Debian's libasio-dev), doing the same work
// on loopback 127.0.0.1, all in one run, the variants taking turns a block at a time:
//  - our shell: UdpSocket (receiveBurst, sendTo, sendBatch) and the network thread's wait,
//    waitForTimers on a WaitTimer and the socket (a timerfd and the socket in one ppoll);
//  - Asio: an io_context per thread, udp::socket async_receive_from and send_to, and a
//    steady_timer;
//  - and, to tell the wait's cost from the reads', Asio's wait and timer around our UdpSocket
//    (async_wait for readable, then recvmmsg and sendmmsg on the same descriptor).
// Both servers work as the network thread does: a wake-up reads what is waiting (at most
// RECEIVE_BURST datagrams; Asio has no recvmmsg, so after the first a non-blocking
// receive_from per datagram), answers each (sendBatch; Asio: send_to per datagram) and sets
// its timer again, as the core's next deadline moves with every read.
// Three measurements:
//  1. ping-pong: one 100-byte datagram each way between two threads, both waiting in their
//     shell's wait; round-trip median and p99, and the process's CPU per round trip;
//  2. bursts: a load thread (the same for both) sends 64 datagrams at once and waits for the
//     64 answers; the server thread's CPU, and the process's, per 1000 datagrams answered;
//  3. the 60 Hz tick: 300 sleeps each to deadlines 16.667 ms apart (one thread, shell and Asio
//     in turn), with an idle socket in the same wait; how late each wake-up is (median, p99)
//     and the thread's CPU per tick (the hybrid's timer is Asio's: no row of its own).
//
// A custom main: these are latency distributions and CPU totals, not loop timings.

#include <asio.hpp>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "UdpSocket.h"
#include "SocketApi.h"
#include "WaitTimer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using RakNet::SystemAddress;
using RakNet::detail::Microseconds;
using RakNet::detail::RECEIVE_BURST;
using RakNet::detail::RECEIVE_BUFFER_BYTES;
using RakNet::detail::SOCKET_BUFFER_BYTES;
using RakNet::detail::UdpSocket;
using RakNet::detail::WaitTimer;
using RakNet::detail::fromSockaddr;
using RakNet::detail::toSockaddr;
using asio::ip::udp;

constexpr size_t DATAGRAM_BYTES = 100;
constexpr int PING_PONG_WARM_UP = 1000;
constexpr int PING_PONGS = 20000;
constexpr size_t BURST = 64;  // the load thread's burst, as large as the shell reads at once
constexpr int BURSTS_WARM_UP = 100;
constexpr int BURSTS = 5000;
constexpr auto TICK = std::chrono::nanoseconds(16'666'667);  // 60 Hz
constexpr int TICKS_WARM_UP = 5;
constexpr int TICKS = 300;
// The variants take turns in this many blocks of each measurement, so that a change in the
// machine's load (other programs, frequency) falls on all of them alike.
constexpr int BLOCKS = 20;
// The servers' timer stands for the core's next deadline: set again on every wake-up, never
// reached during a measurement.
constexpr auto SERVER_DEADLINE = 1s;
// Every wait for an answer gives up after this long.
constexpr auto GIVE_UP = 5s;
// The ping-pong clients' timer, set once: it fires only when an answer is lost.
constexpr auto CLIENT_GIVE_UP = 60s;

[[noreturn]] void fail(const char* what) {
    std::printf("socket shell: %s; no figures\n", what);
    std::exit(1);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
// Another thread's CPU time, read from outside it.
double threadCpuSeconds(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) fail("no thread CPU clock");
    return cpuSeconds(clock);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
    double median = 0, p99 = 0;
};
Spread spread(std::vector<double> samples) {  // a copy, sorted
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

SystemAddress loopbackOf(const udp::endpoint& at) {
    sockaddr_in in{};
    std::memcpy(&in, at.data(), sizeof(in));
    return fromSockaddr(in);
}
udp::endpoint endpointOf(const SystemAddress& at) {
    const sockaddr_in in = toSockaddr(at);
    return {asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
}

void openOnLoopback(UdpSocket& socket) {
    if (socket.open(INADDR_LOOPBACK, 0) != UdpSocket::BindResult::Ok) fail("no UDP socket");
}

// ---------------------------------------------------------------- the two servers

// Our shell's network-thread loop, answering every datagram with its own bytes.
class ShellServer {
public:
    ShellServer() {
        if (socket_.open(INADDR_LOOPBACK, 0) != UdpSocket::BindResult::Ok || !timer_.usable())
            fail("the shell server did not start");
        timer_.fireAfter(std::chrono::duration_cast<Microseconds>(SERVER_DEADLINE));
        thread_ = std::thread([this] { run(); });
    }
    ~ShellServer() {
        stop_ = true;
        timer_.fireAfter({});  // at once; the thread sees stop_ after any re-arming
        thread_.join();
    }
    SystemAddress address() const { return socket_.boundAddress(); }
    double threadCpu() { return threadCpuSeconds(thread_); }

private:
    void run() {
        std::vector<UdpSocket::Outgoing> answers;
        std::vector<SystemAddress> tooLarge;
        bool moreWaiting = false;
        while (!stop_) {
            RakNet::detail::waitForTimers(timer_, nullptr, &socket_, moreWaiting);
            const auto& burst = socket_.receiveBurst();
            answers.clear();
            for (const auto& d : burst) answers.push_back({d.from, d.bytes, false});
            socket_.sendBatch(answers, tooLarge);
            moreWaiting = burst.size() == RECEIVE_BURST;
            timer_.fireAfter(std::chrono::duration_cast<Microseconds>(SERVER_DEADLINE));
        }
    }

    UdpSocket socket_;
    WaitTimer timer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The same loop written with Asio.
class AsioServer {
public:
    AsioServer() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), timer_(io_) {
        socket_.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES));
        socket_.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES));
        socket_.non_blocking(true);  // the reads after the first stop at an empty socket
        armTimer();
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AsioServer() {
        io_.stop();
        thread_.join();
    }
    SystemAddress address() const { return loopbackOf(socket_.local_endpoint()); }
    double threadCpu() { return threadCpuSeconds(thread_); }

private:
    void armTimer() {
        timer_.expires_after(SERVER_DEADLINE);
        timer_.async_wait([](const asio::error_code&) {});
    }
    void receive() {
        socket_.async_receive_from(asio::buffer(buffers_[0]), from_[0], [this](const asio::error_code& e, size_t n) {
            if (e) return;
            answer(n);
        });
    }
    void answer(size_t first) {
        sizes_[0] = first;
        size_t count = 1;
        asio::error_code e;
        while (count < RECEIVE_BURST) {
            sizes_[count] = socket_.receive_from(asio::buffer(buffers_[count]), from_[count], 0, e);
            if (e) break;
            ++count;
        }
        for (size_t i = 0; i < count; ++i) socket_.send_to(asio::buffer(buffers_[i], sizes_[i]), from_[i], 0, e);
        armTimer();
        receive();
    }

    asio::io_context io_{1};  // run by one thread
    udp::socket socket_;
    asio::steady_timer timer_;
    std::array<std::array<uint8_t, RECEIVE_BUFFER_BYTES>, RECEIVE_BURST> buffers_{};
    std::array<udp::endpoint, RECEIVE_BURST> from_;
    std::array<size_t, RECEIVE_BURST> sizes_{};
    std::thread thread_;
};

// Asio's wait and timer around our UdpSocket: the io_context waits for the socket to be
// readable (async_wait), and the reads and answers are recvmmsg and sendmmsg on the same
// descriptor. Not a shell of its own: shows what Asio's wait costs without its reads.
class HybridServer {
public:
    HybridServer() : watch_(io_), timer_(io_) {
        if (socket_.open(INADDR_LOOPBACK, 0) != UdpSocket::BindResult::Ok) fail("the hybrid server did not start");
        watch_.assign(udp::v4(), socket_.fd());
        armTimer();
        wait();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HybridServer() {
        io_.stop();
        thread_.join();
        watch_.release();  // the descriptor is socket_'s to close
    }
    SystemAddress address() const { return socket_.boundAddress(); }
    double threadCpu() { return threadCpuSeconds(thread_); }

private:
    void armTimer() {
        timer_.expires_after(SERVER_DEADLINE);
        timer_.async_wait([](const asio::error_code&) {});
    }
    void wait() {
        watch_.async_wait(udp::socket::wait_read, [this](const asio::error_code& e) {
            if (e) return;
            const auto& burst = socket_.receiveBurst();
            answers_.clear();
            for (const auto& d : burst) answers_.push_back({d.from, d.bytes, false});
            socket_.sendBatch(answers_, tooLarge_);
            armTimer();
            wait();
        });
    }

    asio::io_context io_{1};
    UdpSocket socket_;
    udp::socket watch_;
    asio::steady_timer timer_;
    std::vector<UdpSocket::Outgoing> answers_;
    std::vector<SystemAddress> tooLarge_;
    std::thread thread_;
};

// ---------------------------------------------------------------- 1. ping-pong

struct RoundTrips {
    Spread us;
    double cpuUsPerTrip = 0;
};

// The client side with our shell: sendTo, then the network thread's wait and receiveBurst.
class ShellClient {
public:
    explicit ShellClient(const SystemAddress& server) : server_(server) {
        openOnLoopback(socket_);
        if (!timer_.usable()) fail("no timer");
        timer_.fireAfter(std::chrono::duration_cast<Microseconds>(CLIENT_GIVE_UP));
    }
    void once(std::span<const uint8_t> datagram) {
        const auto sent = Clock::now();
        socket_.sendTo(server_, datagram, false);
        for (;;) {
            RakNet::detail::waitForTimers(timer_, nullptr, &socket_, false);
            const auto& burst = socket_.receiveBurst();
            if (!burst.empty()) {
                if (burst.size() != 1 || burst[0].bytes.size() != datagram.size()) fail("a wrong answer");
                return;
            }
            if (Clock::now() - sent > GIVE_UP) fail("an answer did not come back");
        }
    }

private:
    UdpSocket socket_;
    WaitTimer timer_;
    SystemAddress server_;
};

// The client side with Asio: send_to, then async_receive_from and run_one until it completes.
class AsioClient {
public:
    explicit AsioClient(const SystemAddress& server)
        : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), timer_(io_), server_(endpointOf(server)) {
        timer_.expires_after(CLIENT_GIVE_UP);
        timer_.async_wait([this](const asio::error_code& e) {
            if (!e) fail("an answer did not come back");
        });
    }
    void once(std::span<const uint8_t> datagram) {
        socket_.send_to(asio::buffer(datagram.data(), datagram.size()), server_);
        size_t got = 0;
        socket_.async_receive_from(asio::buffer(buffer_), from_, [&](const asio::error_code& e, size_t n) {
            if (e) fail("a receive failed");
            got = n;
        });
        while (got == 0) io_.run_one();
        if (got != datagram.size()) fail("a wrong answer");
    }

private:
    asio::io_context io_{1};
    udp::socket socket_;
    asio::steady_timer timer_;
    udp::endpoint server_, from_;
    std::array<uint8_t, RECEIVE_BUFFER_BYTES> buffer_{};
};

// The client side for the hybrid: sendTo, then async_wait and run_one, then receiveBurst.
class HybridClient {
public:
    explicit HybridClient(const SystemAddress& server) : watch_(io_), timer_(io_), server_(server) {
        openOnLoopback(socket_);
        watch_.assign(udp::v4(), socket_.fd());
        timer_.expires_after(CLIENT_GIVE_UP);
        timer_.async_wait([this](const asio::error_code& e) {
            if (!e) fail("an answer did not come back");
        });
    }
    ~HybridClient() { watch_.release(); }
    void once(std::span<const uint8_t> datagram) {
        socket_.sendTo(server_, datagram, false);
        for (;;) {
            bool ready = false;
            watch_.async_wait(udp::socket::wait_read, [&](const asio::error_code& e) {
                if (e) fail("a wait failed");
                ready = true;
            });
            while (!ready) io_.run_one();
            const auto& burst = socket_.receiveBurst();
            if (burst.empty()) continue;
            if (burst.size() != 1 || burst[0].bytes.size() != datagram.size()) fail("a wrong answer");
            return;
        }
    }

private:
    asio::io_context io_{1};
    UdpSocket socket_;
    udp::socket watch_;
    asio::steady_timer timer_;
    SystemAddress server_;
};

// One variant's ping-pong pair, measured a block of round trips at a time.
template <class Server, class Client>
class PingPong {
public:
    PingPong() : client_(server_.address()), datagram_(DATAGRAM_BYTES, 7) {
        for (int i = 0; i < PING_PONG_WARM_UP; ++i) once();
        samples_.reserve(PING_PONGS);
    }
    void block(int roundTrips) {
        const double cpu0 = processCpuSeconds();
        for (int i = 0; i < roundTrips; ++i) samples_.push_back(once());
        cpu_ += processCpuSeconds() - cpu0;
    }
    RoundTrips result() const { return {spread(samples_), cpu_ / double(samples_.size()) * 1e6}; }

private:
    double once() {
        const auto sent = Clock::now();
        client_.once(datagram_);
        return micros(Clock::now() - sent);
    }
    Server server_;
    Client client_;
    std::vector<uint8_t> datagram_;
    std::vector<double> samples_;
    double cpu_ = 0;
};

// ---------------------------------------------------------------- 2. bursts

struct BurstCost {
    double serverUsPer1000 = 0, processUsPer1000 = 0, wallMs = 0;
};

// The load thread, the same for both servers: BURST datagrams in one sendBatch, then the
// answers read as they come, until all are back.
class Load {
public:
    explicit Load(const SystemAddress& server) : datagram_(DATAGRAM_BYTES, 9) {
        openOnLoopback(socket_);
        if (!timer_.usable()) fail("no timer");
        for (size_t i = 0; i < BURST; ++i) batch_.push_back({server, datagram_, false});
    }
    void burst() {
        socket_.sendBatch(batch_, tooLarge_);
        timer_.fireAfter(std::chrono::duration_cast<Microseconds>(GIVE_UP));
        const auto sent = Clock::now();
        size_t answered = 0;
        while (answered < BURST) {
            RakNet::detail::waitForTimers(timer_, nullptr, &socket_, false);
            const size_t n = socket_.receiveBurst().size();
            if (n == 0 && Clock::now() - sent > GIVE_UP) fail("the answers to a burst did not come back");
            answered += n;
        }
    }

private:
    UdpSocket socket_;
    WaitTimer timer_;
    std::vector<uint8_t> datagram_;
    std::vector<UdpSocket::Outgoing> batch_;
    std::vector<SystemAddress> tooLarge_;
};

// One variant's server and its load, measured a block of bursts at a time.
template <class Server>
class Bursts {
public:
    Bursts() : load_(server_.address()) {
        for (int i = 0; i < BURSTS_WARM_UP; ++i) load_.burst();
    }
    void block(int bursts) {
        const double server0 = server_.threadCpu(), process0 = processCpuSeconds();
        const auto wall0 = Clock::now();
        for (int i = 0; i < bursts; ++i) load_.burst();
        wall_ += Clock::now() - wall0;
        serverCpu_ += server_.threadCpu() - server0;
        processCpu_ += processCpuSeconds() - process0;
        datagrams_ += bursts * BURST;
    }
    BurstCost result() const {
        const double thousands = double(datagrams_) / 1000.0;
        return {serverCpu_ / thousands * 1e6, processCpu_ / thousands * 1e6, micros(wall_) / 1000.0};
    }

private:
    Server server_;
    Load load_;
    Clock::duration wall_{};
    double serverCpu_ = 0, processCpu_ = 0;
    size_t datagrams_ = 0;
};

// ---------------------------------------------------------------- 3. the 60 Hz tick

struct Ticks {
    Spread lateUs;
    double cpuUsPerTick = 0;
};

// Each sleeps to a deadline and says when it woke; an idle socket waits beside the timer, as
// in the network thread.
class ShellTick {
public:
    ShellTick() {
        openOnLoopback(idle_);
        if (!timer_.usable()) fail("no timer");
    }
    Clock::time_point sleepUntil(Clock::time_point deadline) {
        const auto left = deadline - Clock::now();
        timer_.fireAfter(left > Clock::duration{} ? std::chrono::duration_cast<Microseconds>(left) : Microseconds{});
        RakNet::detail::waitForTimers(timer_, nullptr, &idle_, false);
        return Clock::now();
    }

private:
    UdpSocket idle_;
    WaitTimer timer_;
};

class AsioTick {
public:
    AsioTick() : idle_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), timer_(io_) {
        idle_.async_receive_from(asio::buffer(buffer_), from_, [](const asio::error_code&, size_t) {});
    }
    Clock::time_point sleepUntil(Clock::time_point deadline) {
        bool fired = false;
        timer_.expires_at(deadline);
        timer_.async_wait([&](const asio::error_code&) { fired = true; });
        while (!fired) io_.run_one();
        return Clock::now();
    }

private:
    asio::io_context io_{1};
    udp::socket idle_;
    asio::steady_timer timer_;
    std::array<uint8_t, RECEIVE_BUFFER_BYTES> buffer_{};
    udp::endpoint from_;
};

// The two take turns, one deadline each, so that both see the same machine.
std::array<Ticks, 2> ticks() {
    ShellTick shell;
    AsioTick asio;
    std::array<std::vector<double>, 2> late;
    std::array<double, 2> cpu{};
    auto deadline = Clock::now();
    for (int i = 0; i < 2 * (TICKS_WARM_UP + TICKS); ++i) {
        deadline += TICK;
        const size_t which = size_t(i % 2);
        const double cpu0 = threadCpuSeconds();
        const auto woke = which == 0 ? shell.sleepUntil(deadline) : asio.sleepUntil(deadline);
        if (i < 2 * TICKS_WARM_UP) continue;
        cpu[which] += threadCpuSeconds() - cpu0;
        late[which].push_back(micros(woke - deadline));
    }
    return {Ticks{spread(late[0]), cpu[0] / TICKS * 1e6}, Ticks{spread(late[1]), cpu[1] / TICKS * 1e6}};
}

// ---------------------------------------------------------------- the table

void printRow(const char* name, double a, double b, double c) {
    std::printf("  %-40s %11.1f %11.1f %11.1f\n", name, a, b, c);
}

}  // namespace

int main() {
    const std::string asioName = "Asio " + std::to_string(ASIO_VERSION / 100000) + "." +
                                 std::to_string(ASIO_VERSION / 100 % 1000) + "." + std::to_string(ASIO_VERSION % 100);
    const char* shellName = "our shell (UdpSocket, WaitTimer)";
    const std::string hybridName = asioName + "'s wait, our UdpSocket";
    std::printf("Socket shell beside %s on loopback 127.0.0.1, %zu-byte datagrams, the variants taking turns "
                "in %d blocks\n",
                asioName.c_str(), DATAGRAM_BYTES, BLOCKS);

    std::printf("ping-pong, one datagram each way between two threads (%d round trips each)\n", PING_PONGS);
    std::printf("  %-40s %11s %11s %11s\n", "", "median us", "p99 us", "CPU us/trip");
    RoundTrips shellTrips, asioTrips, hybridTrips;
    {
        PingPong<ShellServer, ShellClient> shell;
        PingPong<AsioServer, AsioClient> asio;
        PingPong<HybridServer, HybridClient> hybrid;
        for (int b = 0; b < BLOCKS; ++b) {
            shell.block(PING_PONGS / BLOCKS);
            asio.block(PING_PONGS / BLOCKS);
            hybrid.block(PING_PONGS / BLOCKS);
        }
        shellTrips = shell.result(), asioTrips = asio.result(), hybridTrips = hybrid.result();
    }
    printRow(shellName, shellTrips.us.median, shellTrips.us.p99, shellTrips.cpuUsPerTrip);
    printRow(asioName.c_str(), asioTrips.us.median, asioTrips.us.p99, asioTrips.cpuUsPerTrip);
    printRow(hybridName.c_str(), hybridTrips.us.median, hybridTrips.us.p99, hybridTrips.cpuUsPerTrip);
    std::fflush(stdout);

    std::printf("bursts of %zu datagrams, each answered by the server thread (%d bursts each)\n", BURST, BURSTS);
    std::printf("  %-40s %11s %11s %11s\n", "", "server CPU", "process CPU", "wall");
    std::printf("  %-40s %11s %11s %11s\n", "", "us/1000", "us/1000", "ms");
    BurstCost shellBursts, asioBursts, hybridBursts;
    {
        Bursts<ShellServer> shell;
        Bursts<AsioServer> asio;
        Bursts<HybridServer> hybrid;
        for (int b = 0; b < BLOCKS; ++b) {
            shell.block(BURSTS / BLOCKS);
            asio.block(BURSTS / BLOCKS);
            hybrid.block(BURSTS / BLOCKS);
        }
        shellBursts = shell.result(), asioBursts = asio.result(), hybridBursts = hybrid.result();
    }
    printRow(shellName, shellBursts.serverUsPer1000, shellBursts.processUsPer1000, shellBursts.wallMs);
    printRow(asioName.c_str(), asioBursts.serverUsPer1000, asioBursts.processUsPer1000, asioBursts.wallMs);
    printRow(hybridName.c_str(), hybridBursts.serverUsPer1000, hybridBursts.processUsPer1000, hybridBursts.wallMs);
    std::fflush(stdout);

    std::printf("60 Hz tick, %d sleeps each to deadlines 16.667 ms apart, taking turns, an idle socket in "
                "the same wait\n",
                TICKS);
    std::printf("  %-40s %11s %11s %11s\n", "", "late med us", "late p99 us", "CPU us/tick");
    const auto [shellTick, asioTick] = ticks();
    printRow(shellName, shellTick.lateUs.median, shellTick.lateUs.p99, shellTick.cpuUsPerTick);
    printRow(asioName.c_str(), asioTick.lateUs.median, asioTick.lateUs.p99, asioTick.cpuUsPerTick);

    std::printf("Asio beside our shell: round-trip median x%.2f, server CPU per burst datagram x%.2f, "
                "CPU per tick x%.2f\n",
                asioTrips.us.median / shellTrips.us.median, asioBursts.serverUsPer1000 / shellBursts.serverUsPer1000,
                asioTick.cpuUsPerTick / shellTick.cpuUsPerTick);
    return 0;
}
