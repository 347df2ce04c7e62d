// A program written the way a RakNet 4.081 user writes one, with RakNet's calls and names and
// nothing but the peer library's own headers: it must compile as it is. A server peer and a
// client peer in one process, on loopback: the client connects and says hello, the server
// answers, the client leaves with a disconnection notice, and the server sees it go.
// Exit status 0 when all of that happened, else the number of the step that did not (Step).

#include "MessageIdentifiers.h"
#include "RakNetTypes.h"
#include "RakPeerInterface.h"
#include "RakSleep.h"

#define MAX_CLIENTS 10
// Rounds of the receive loop, 10 ms each: the whole exchange takes a few of them.
#define MAX_ROUNDS 500

enum GameMessages { ID_GAME_MESSAGE_1 = ID_USER_PACKET_ENUM + 1 };

enum Step {
    DONE = 0,
    SERVER_STARTUP = 10,
    CLIENT_STARTUP = 11,
    CONNECT_CALL = 12,
    CONNECTION_ACCEPTED = 13,
    NEW_INCOMING_CONNECTION = 14,
    HELLO_RECEIVED = 15,
    ANSWER_RECEIVED = 16,
    DISCONNECTION_SEEN = 17,
    CONNECTION_ATTEMPT_FAILED = 18
};

static const unsigned char HELLO[] = {ID_GAME_MESSAGE_1, 'H', 'e', 'l', 'l', 'o', 0};
static const unsigned char ANSWER[] = {ID_GAME_MESSAGE_1, 'W', 'e', 'l', 'c', 'o', 'm', 'e', 0};

static bool sameMessage(const RakNet::Packet* packet, const unsigned char* message, unsigned int length) {
    if (packet->length != length) return false;
    for (unsigned int i = 0; i < length; i++)
        if (packet->data[i] != message[i]) return false;
    return true;
}

int main(void) {
    RakNet::RakPeerInterface* server = RakNet::RakPeerInterface::GetInstance();
    RakNet::RakPeerInterface* client = RakNet::RakPeerInterface::GetInstance();
    RakNet::Packet* packet;

    RakNet::SocketDescriptor sd(0, 0);  // port 0: any free port
    sd.socketFamily = AF_INET;
    if (server->Startup(MAX_CLIENTS, &sd, 1) != RakNet::RAKNET_STARTED) return SERVER_STARTUP;
    server->SetMaximumIncomingConnections(MAX_CLIENTS);
    unsigned short serverPort = server->GetMyBoundAddress().GetPort();

    RakNet::SocketDescriptor clientSd;
    clientSd.socketFamily = AF_INET;
    if (client->Startup(1, &clientSd, 1) != RakNet::RAKNET_STARTED) return CLIENT_STARTUP;
    if (client->Connect("127.0.0.1", serverPort, 0, 0) != RakNet::CONNECTION_ATTEMPT_STARTED) return CONNECT_CALL;

    bool accepted = false, newIncoming = false, helloReceived = false, answerReceived = false;
    bool disconnectionSeen = false, clientLeft = false;
    for (int round = 0; round < MAX_ROUNDS && !disconnectionSeen; round++) {
        for (packet = server->Receive(); packet; server->DeallocatePacket(packet), packet = server->Receive()) {
            switch (packet->data[0]) {
                case ID_NEW_INCOMING_CONNECTION:
                    newIncoming = true;
                    break;
                case ID_GAME_MESSAGE_1:
                    if (sameMessage(packet, HELLO, sizeof(HELLO))) {
                        helloReceived = true;
                        server->Send((const char*)ANSWER, sizeof(ANSWER), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                                     packet->systemAddress, false);
                    }
                    break;
                case ID_DISCONNECTION_NOTIFICATION:
                    disconnectionSeen = true;
                    break;
                default:
                    break;
            }
        }
        if (!clientLeft) {
            for (packet = client->Receive(); packet; client->DeallocatePacket(packet), packet = client->Receive()) {
                switch (packet->data[0]) {
                    case ID_CONNECTION_REQUEST_ACCEPTED:
                        accepted = true;
                        client->Send((const char*)HELLO, sizeof(HELLO), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                                     packet->systemAddress, false);
                        break;
                    case ID_CONNECTION_ATTEMPT_FAILED:
                        return CONNECTION_ATTEMPT_FAILED;
                    case ID_GAME_MESSAGE_1:
                        if (sameMessage(packet, ANSWER, sizeof(ANSWER))) answerReceived = true;
                        break;
                    default:
                        break;
                }
            }
            if (answerReceived) {
                // Sends ID_DISCONNECTION_NOTIFICATION and waits up to 300 ms for its acknowledgement.
                client->Shutdown(300);
                clientLeft = true;
            }
        }
        RakSleep(10);
    }

    int step = !accepted          ? CONNECTION_ACCEPTED
               : !newIncoming     ? NEW_INCOMING_CONNECTION
               : !helloReceived   ? HELLO_RECEIVED
               : !answerReceived  ? ANSWER_RECEIVED
               : !disconnectionSeen ? DISCONNECTION_SEEN
                                  : DONE;
    client->Shutdown(0);
    server->Shutdown(300);
    RakNet::RakPeerInterface::DestroyInstance(client);
    RakNet::RakPeerInterface::DestroyInstance(server);
    return step;
}
