#pragma once

// The messages between the directory of servers and the game's programs. They travel inside
// the RakNet connection each program holds with the directory (RELIABLE_ORDERED, channel 0),
// as user messages from 150 upwards; numbers little-endian, texts a length byte and bytes.
//
// A server registers: REGISTER, the directory's CHALLENGE, the server's PROOF (the
// challenge's number sent back, so only a server that receives at its address gets listed),
// then REGISTERED with its invite code. Every heartbeat repeats REGISTER (with the code).
// A client sends LOOKUP (a code) and gets FOUND or REFUSED, or LIST_REQUEST and gets LIST
// messages, the last one marked. For a server behind NAT the client sends INTRODUCE (the
// code); the directory sends INTRODUCTION to both, each with the other's public address and
// when to start, and both send toward each other then: the server pings the client, the
// client connects, and each one's datagrams open its own router for the other's. When that
// fails the client sends RELAY (the code); the directory sends RELAYED to both, with the
// other's address and the tag of the relay's frames (net/'s AddRelayRoute), and forwards the
// frames between the two addresses it introduced.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "RakNetTypes.h"

constexpr uint8_t ID_DIRECTORY_REGISTER = 150;      // server -> directory
constexpr uint8_t ID_DIRECTORY_CHALLENGE = 151;     // directory -> server
constexpr uint8_t ID_DIRECTORY_PROOF = 152;         // server -> directory
constexpr uint8_t ID_DIRECTORY_REGISTERED = 153;    // directory -> server
constexpr uint8_t ID_DIRECTORY_LOOKUP = 154;        // client -> directory
constexpr uint8_t ID_DIRECTORY_FOUND = 155;         // directory -> client
constexpr uint8_t ID_DIRECTORY_LIST_REQUEST = 156;  // client -> directory
constexpr uint8_t ID_DIRECTORY_LIST = 157;          // directory -> client
constexpr uint8_t ID_DIRECTORY_REFUSED = 158;       // directory -> either
constexpr uint8_t ID_DIRECTORY_INTRODUCE = 159;     // client -> directory
constexpr uint8_t ID_DIRECTORY_INTRODUCTION = 160;  // directory -> client and server
constexpr uint8_t ID_DIRECTORY_RELAY = 161;         // client -> directory
constexpr uint8_t ID_DIRECTORY_RELAYED = 162;       // directory -> client and server

// Bumped when a message changes; the directory refuses registrations of another protocol.
constexpr uint16_t DIRECTORY_PROTOCOL = 1;
// A server's name in the list: printable ASCII, as many as a list line has room for.
constexpr size_t MAX_SERVER_NAME_LENGTH = 32;
// The game's version as a server reports it ("1.0"); longer ones are refused.
constexpr size_t MAX_VERSION_LENGTH = 16;
// Listings in one LIST message: small enough for a few datagrams each.
constexpr size_t LISTINGS_PER_MESSAGE = 16;
// The directory's connection password: not a secret, it only keeps other RakNet programs
// from connecting by mistake.
constexpr const char* DIRECTORY_PASSWORD = "TRAMBOLIX directory";

// How the directory reaches a server.
enum class Reach : uint8_t {
    Unchecked = 0,  // not known yet
    Direct = 1,     // it answered a ping sent from another port of the directory
    BehindNat = 2,  // it did not: something in front of it lets only answers in
};

enum class Refusal : uint8_t {
    UnknownCode = 1,    // no server has this code
    TooManyRequests = 2,
    WrongProtocol = 3,
    BadListing = 4,     // a name or version the list cannot show
    Full = 5,           // the directory holds all the servers it may
    Unproven = 6,       // a proof of another number, or none asked for
    RelayFull = 7,      // the relay carries as many pairs as it may
};

struct Registration {
    uint16_t protocol = DIRECTORY_PROTOCOL;
    std::string version;
    uint8_t freeSeats = 0;
    uint8_t seats = 0;
    bool password = false;  // whether one is needed, never the password
    std::string name;
    std::string code;       // the code the directory gave before, or empty
};

struct Registered {
    std::string code;  // eight symbols
    Reach reach = Reach::Unchecked;
    uint16_t heartbeatSeconds = 30;
};

struct ServerListing {
    std::string code;
    RakNet::SystemAddress address;  // as the directory sees it
    Reach reach = Reach::Unchecked;
    uint8_t freeSeats = 0;
    uint8_t seats = 0;
    bool password = false;
    std::string name;
    std::string version;
    uint16_t directoryRoundTripMs = 0;  // between the directory and the server
};

struct ListPage {
    std::vector<ServerListing> listings;  // at most LISTINGS_PER_MESSAGE
    bool last = true;
};

struct Introduction {
    RakNet::SystemAddress peer;  // the other side's address as the directory sees it
    uint16_t startInMs = 0;      // when to start sending, from the message's arrival
};

struct Relayed {
    RakNet::SystemAddress peer;  // the other side, as this side's connections name it
    uint64_t tag = 0;            // secret to the two sides and the directory
};

using Bytes = std::vector<uint8_t>;

// Each message's bytes, its identifier first.
Bytes encodeRegistration(const Registration& m);
Bytes encodeChallenge(uint64_t number);
Bytes encodeProof(uint64_t number);
Bytes encodeRegistered(const Registered& m);
Bytes encodeLookup(const std::string& code);
Bytes encodeFound(const ServerListing& m);
Bytes encodeListRequest();
Bytes encodeListPage(const ListPage& m);
Bytes encodeRefused(Refusal reason);
Bytes encodeIntroduce(const std::string& code);
Bytes encodeIntroduction(const Introduction& m);
Bytes encodeRelayRequest(const std::string& code);
Bytes encodeRelayed(const Relayed& m);

// The decoders take a whole message, its identifier first, and never read past it; each
// returns nothing for bytes that are not a well-formed message of its kind (wrong
// identifier, too short, trailing bytes, a text or code the list could not show).
std::optional<Registration> decodeRegistration(std::span<const uint8_t> bytes);
std::optional<uint64_t> decodeChallenge(std::span<const uint8_t> bytes);
std::optional<uint64_t> decodeProof(std::span<const uint8_t> bytes);
std::optional<Registered> decodeRegistered(std::span<const uint8_t> bytes);
std::optional<std::string> decodeLookup(std::span<const uint8_t> bytes);
std::optional<ServerListing> decodeFound(std::span<const uint8_t> bytes);
bool decodeListRequest(std::span<const uint8_t> bytes);
std::optional<ListPage> decodeListPage(std::span<const uint8_t> bytes);
std::optional<Refusal> decodeRefused(std::span<const uint8_t> bytes);
std::optional<std::string> decodeIntroduce(std::span<const uint8_t> bytes);
std::optional<Introduction> decodeIntroduction(std::span<const uint8_t> bytes);
std::optional<std::string> decodeRelayRequest(std::span<const uint8_t> bytes);
std::optional<Relayed> decodeRelayed(std::span<const uint8_t> bytes);

// Printable ASCII only (space to tilde), 1 to `maxLength` bytes.
bool isShowableText(const std::string& text, size_t maxLength);

// One line for a refusal: "no server has this invite code", ...
std::string refusalText(Refusal reason);
