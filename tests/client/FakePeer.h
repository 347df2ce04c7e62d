/*
 * Replaces the RakNet peer with one that lives in memory, so a client can be driven without
 * sockets or threads. A test sets the answers of Startup and Connect beforehand, queues messages
 * with deliver, lets the client run, and then reads back what was recorded. Queued messages leave
 * in the order they came; Receive passes ownership to the caller, who gives the packet back
 * through DeallocatePacket. Sent messages are kept apart from the text log of the other recorded
 * calls.
 */
#pragma once

// A peer the test controls: it records what the client asks of it and hands out the
// messages the test queues, each in a buffer of exactly its length (so ASan sees overreads).

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "RakPeerInterface.h"

class FakePeer : public RakNet::RakPeerInterface {
public:
    // One Send call with its arguments as passed. Send fills this by position, so the order of the
    // fields must match the initializer there.
    struct Sent {
        std::vector<uint8_t> bytes;
        PacketPriority priority;
        PacketReliability reliability;
        char channel;
        RakNet::AddressOrGUID target;
        bool broadcast;
        uint32_t forceReceiptNumber;
    };

    // Frees only what was never received. A packet the client took and did not give back is no
    // longer in the queue and stays allocated.
    ~FakePeer() override {
        for (RakNet::Packet* p : incoming) release(p);
    }

    // Queues a message as if it came from `sender`.
    void deliver(const std::vector<uint8_t>& bytes,
                 RakNet::SystemAddress sender = RakNet::SystemAddress("127.0.0.1", 200),
                 RakNet::RakNetGUID guid = RakNet::RakNetGUID(42)) {
        // Both allocations must match release, which uses delete[] for the data and delete for the
        // packet.
        auto* p = new RakNet::Packet;
        p->systemAddress = sender;
        p->guid = guid;
        p->length = static_cast<unsigned>(bytes.size());
        p->bitSize = p->length * 8;
        // An empty message still gets a pointer that delete[] accepts. The copy is skipped for it
        // because an empty vector's data() may be null.
        p->data = new unsigned char[bytes.size()];
        if (!bytes.empty()) std::memcpy(p->data, bytes.data(), bytes.size());
        incoming.push_back(p);
    }

    // Recorded calls as text, in the order they were made, so a test can check sequence and
    // arguments together. Send, Receive and DeallocatePacket leave no entry here.
    std::vector<std::string> calls;
    RakNet::ConnectionAttemptResult connectAnswer = RakNet::CONNECTION_ATTEMPT_STARTED;
    std::vector<RakNet::StartupResult> startupResults;  // answered in turn; then RAKNET_STARTED
    // One entry per Startup call, failed ones included; its size also serves as the attempt
    // number.
    std::vector<unsigned short> startupPorts;
    std::vector<Sent> sent;
    std::deque<RakNet::Packet*> incoming;
    // Counts packets given back by the client, not those the destructor frees, so a test can
    // compare it with what it delivered.
    int deallocated = 0;
    // Stays 0 until a Startup succeeds; a failing one leaves it unchanged.
    unsigned short boundPort = 0;
    std::string connectPassword;

    RakNet::StartupResult Startup(unsigned int maxConnections, RakNet::SocketDescriptor* sd, unsigned count,
                                  int threadPriority) override {
        // Only the first descriptor is read, whatever count says, and it must not be null.
        calls.push_back("Startup(" + std::to_string(maxConnections) + ", port " + std::to_string(sd->port) +
                        ", host '" + std::string(sd->hostAddress) + "', family " +
                        std::to_string(sd->socketFamily) + ", count " + std::to_string(count) + ", priority " +
                        std::to_string(threadPriority) + ")");
        // The port is stored before the lookup, so the size is the attempt number counted from 1.
        // With one queued failure, the first call finds 1 <= 1 and takes entry 0; the second finds
        // 2 > 1 and succeeds.
        startupPorts.push_back(sd->port);
        RakNet::StartupResult result = RakNet::RAKNET_STARTED;
        if (startupPorts.size() <= startupResults.size()) result = startupResults[startupPorts.size() - 1];
        // Port 0 asks the system for a free port; a fixed number plays that part, so the bound
        // address is predictable.
        if (result == RakNet::RAKNET_STARTED) boundPort = sd->port == 0 ? 54321 : sd->port;
        return result;
    }
    bool IsActive() const override { return true; }
    void Shutdown(unsigned int, unsigned char, PacketPriority) override { calls.push_back("Shutdown"); }
    void SetMaximumIncomingConnections(unsigned short) override { calls.push_back("SetMaximumIncomingConnections"); }
    unsigned int GetMaximumIncomingConnections() const override { return 0; }
    unsigned short NumberOfConnections() const override { return 0; }
    void SetIncomingPassword(const char*, int) override { calls.push_back("SetIncomingPassword"); }
    RakNet::ConnectionAttemptResult Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                            int passwordDataLength, RakNet::PublicKey* publicKey,
                                            unsigned connectionSocketIndex, unsigned attempts, unsigned interval,
                                            RakNet::TimeMS timeoutTime) override {
        // Copied by length, not up to a zero byte, so a password with zeros inside is kept whole.
        // The call text holds only the length.
        connectPassword.assign(passwordData, static_cast<size_t>(passwordDataLength));
        calls.push_back("Connect('" + std::string(host) + "', " + std::to_string(remotePort) + ", length " +
                        std::to_string(passwordDataLength) + ", key " + (publicKey ? "set" : "null") +
                        ", socket " + std::to_string(connectionSocketIndex) + ", attempts " +
                        std::to_string(attempts) + ", every " + std::to_string(interval) + " ms, timeout " +
                        std::to_string(timeoutTime) + ")");
        return connectAnswer;
    }
    void CloseConnection(const RakNet::AddressOrGUID, bool, unsigned char, PacketPriority) override {
        calls.push_back("CloseConnection");
    }
    // Shutdown and CloseConnection are merely recorded, so this answer does not change after them.
    // A test shows a lost connection by other means, such as a delivered message.
    RakNet::ConnectionState GetConnectionState(const RakNet::AddressOrGUID) override { return RakNet::IS_CONNECTED; }
    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const RakNet::AddressOrGUID target, bool broadcast,
                  uint32_t forceReceiptNumber) override {
        // The bytes are copied because the caller may reuse its buffer once Send returns.
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        sent.push_back({std::vector<uint8_t>(bytes, bytes + length), priority, reliability, orderingChannel, target,
                        broadcast, forceReceiptNumber});
        // The first message gets 1, so the result is not the 0 with which RakNet reports bad
        // input.
        return static_cast<uint32_t>(sent.size());
    }
    RakNet::Packet* Receive() override {
        if (incoming.empty()) return nullptr;
        RakNet::Packet* p = incoming.front();
        // Taken off the queue before it is handed out; otherwise the destructor would free it a
        // second time.
        incoming.pop_front();
        return p;
    }
    void DeallocatePacket(RakNet::Packet* packet) override {
        ++deallocated;
        release(packet);
    }
    bool Ping(const char*, unsigned short, bool, unsigned) override { return true; }
    void SetOfflinePingResponse(const char*, const unsigned int) override {}
    void SetOccasionalPing(bool doPing) override {
        calls.push_back(std::string("SetOccasionalPing(") + (doPing ? "true" : "false") + ")");
    }
    int GetAveragePing(const RakNet::AddressOrGUID) override { return -1; }
    int GetLastPing(const RakNet::AddressOrGUID) const override { return -1; }
    void SetTimeoutTime(RakNet::TimeMS, const RakNet::SystemAddress) override { calls.push_back("SetTimeoutTime"); }
    RakNet::TimeMS GetTimeoutTime(const RakNet::SystemAddress) override { return 0; }
    void SetUnreliableTimeout(RakNet::TimeMS) override { calls.push_back("SetUnreliableTimeout"); }
    void AllowConnectionResponseIPMigration(bool allow) override {
        calls.push_back(std::string("AllowConnectionResponseIPMigration(") + (allow ? "true" : "false") + ")");
    }
    unsigned int GetNumberOfAddresses() override { return 0; }
    RakNet::SystemAddress GetInternalID(const RakNet::SystemAddress, const int) const override { return {}; }
    // Gives the port of the last successful Startup, whichever socket index is asked for.
    RakNet::SystemAddress GetMyBoundAddress(const int) override {
        return RakNet::SystemAddress("0.0.0.0", boundPort);
    }
    const RakNet::RakNetGUID GetMyGUID() const override { return RakNet::RakNetGUID(7); }
    RakNet::RakNetGUID GetGuidFromSystemAddress(const RakNet::SystemAddress) const override { return {}; }
    RakNet::SystemAddress GetSystemAddressFromGuid(const RakNet::RakNetGUID) const override { return {}; }

private:
    // The data goes first, since its pointer is stored in the packet. The packet must not be null.
    static void release(RakNet::Packet* p) {
        delete[] p->data;
        delete p;
    }
};
