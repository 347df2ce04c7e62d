/*
 * Starts a short-lived RakNet peer, pings the port over loopback and polls until a pong from that
 * port arrives or the wait runs out.
 */
#include "HealthCheck.h"

#include <thread>

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

bool serverAnswers(unsigned short port, std::chrono::milliseconds wait) {
    RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
    // Port 0 lets the system pick a free one, so this peer never competes for the server's port.
    RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
    bool answered = false;
    if (peer->Startup(1, &descriptor, 1) == RakNet::RAKNET_STARTED && peer->Ping("127.0.0.1", port, false)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            // Keeps draining after a match, because each received packet must be handed back.
            for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
                answered = answered || (p->length > 0 && p->data[0] == ID_UNCONNECTED_PONG &&
                                        p->systemAddress.GetPort() == port);
                peer->DeallocatePacket(p);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    peer->Shutdown(0);
    RakNet::RakPeerInterface::DestroyInstance(peer);
    return answered;
}
