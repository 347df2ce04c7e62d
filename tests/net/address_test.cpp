// SystemAddress, RakNetGUID and friends: text forms, parsing, comparison, the 7-byte wire
// form, and the choice of local addresses for the handshake.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "InternalMessages.h"
#include "LocalAddresses.h"
#include "RakNetTypes.h"
#include "SocketApi.h"

using RakNet::SystemAddress;
using RakNet::detail::fromSockaddr;
using RakNet::detail::toSockaddr;

namespace {

// The address is in host byte order with the first octet on top: 0x7F000001 is 127.0.0.1. The
// systemIndex keeps its default.
SystemAddress addressOf(uint32_t ip, uint16_t port) {
    SystemAddress a;
    a.address = ip;
    a.port = port;
    return a;
}

TEST(SystemAddressText, ToStringForms) {
    const SystemAddress a = addressOf(0x7F000001, 55832);
    EXPECT_STREQ(a.ToString(), "127.0.0.1|55832");
    EXPECT_STREQ(a.ToString(false), "127.0.0.1");
    EXPECT_STREQ(a.ToString(true, ':'), "127.0.0.1:55832");
    EXPECT_STREQ(addressOf(0xFFFFFFFF, 65535).ToString(), "255.255.255.255|65535");
    EXPECT_STREQ(RakNet::UNASSIGNED_SYSTEM_ADDRESS.ToString(), "UNASSIGNED_SYSTEM_ADDRESS");
    EXPECT_STREQ(addressOf(0, 5).ToString(), "0.0.0.0|5");  // only 0.0.0.0 with port 0 is unassigned
    // The longest text, UNASSIGNED_SYSTEM_ADDRESS, needs 26 bytes with its terminator, so 32 hold
    // every form.
    char dest[32];
    a.ToString(true, dest);
    EXPECT_STREQ(dest, "127.0.0.1|55832");
    EXPECT_EQ(a.toStdString(), "127.0.0.1|55832");
}

// ToString returns a pointer that the caller does not own. Two results used in one expression,
// such as a log line with both ends of a connection, must not overwrite each other.
TEST(SystemAddressText, ResultsOfSeveralCallsStayValid) {
    const char* first = addressOf(0x0A000001, 1).ToString();
    const char* second = addressOf(0x0A000002, 2).ToString();
    EXPECT_STREQ(first, "10.0.0.1|1");
    EXPECT_STREQ(second, "10.0.0.2|2");
    std::string fromOtherThread;
    // The text is copied into a string inside the thread, so the check does not depend on how long
    // that thread's buffer lives. The first pointer is then compared again, to show that the other
    // thread did not write over it.
    std::thread([&] { fromOtherThread = addressOf(0x0A000003, 3).ToString(); }).join();
    EXPECT_STREQ(first, "10.0.0.1|1");
    EXPECT_EQ(fromOtherThread, "10.0.0.3|3");
}

// For a refused text, address and port hold what must be left behind: zeros, the unassigned
// address.
struct ParseCase {
    const char* text;
    bool ok;
    uint32_t address;
    uint16_t port;
};

TEST(SystemAddressText, FromString) {
    const ParseCase cases[] = {
        {"127.0.0.1|200", true, 0x7F000001, 200},
        {"192.168.1.20", true, 0xC0A80114, 0},
        {"0.0.0.0|65535", true, 0, 65535},
        {"localhost|5200", true, 0x7F000001, 5200},
        {"localhost", true, 0x7F000001, 0},
        {"", false, 0, 0},
        {"|200", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"256.1.1.1", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"1.2.3.4|", false, 0, 0},
        {"1.2.3.4|65536", false, 0, 0},
        {"1.2.3.4|-1", false, 0, 0},
        {"1.2.3.4|12a", false, 0, 0},
        {"1.2.3.4:200", false, 0, 0},  // ':' is not the separator unless asked for
        {"not a host!", false, 0, 0},
    };
    for (const auto& c : cases) {
        SystemAddress a = addressOf(0x01020304, 99);  // FromString must overwrite it either way
        EXPECT_EQ(a.FromString(c.text), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(a.address, c.address) << '"' << c.text << '"';
        EXPECT_EQ(a.port, c.port) << '"' << c.text << '"';
    }
    SystemAddress a;
    EXPECT_FALSE(a.FromString(nullptr));
    EXPECT_TRUE(a.FromString("10.1.2.3:7", ':'));
    EXPECT_EQ(a, addressOf(0x0A010203, 7));
    // The last argument asks for an IP version. The text is a good IPv4 address, so only the
    // demand for version 6 can make it fail.
    EXPECT_FALSE(a.FromString("10.1.2.3", '|', 6));
}

TEST(SystemAddressText, ExplicitPortAndConstructors) {
    SystemAddress a;
    EXPECT_TRUE(a.FromStringExplicitPort("127.0.0.1", 250));
    EXPECT_EQ(a, addressOf(0x7F000001, 250));
    EXPECT_FALSE(a.FromStringExplicitPort("junk!", 250));
    EXPECT_TRUE(a.IsUnassigned());
    EXPECT_EQ(SystemAddress("127.0.0.1|200"), addressOf(0x7F000001, 200));
    EXPECT_EQ(SystemAddress("localhost", 200), addressOf(0x7F000001, 200));
    // A constructor cannot return false, so an unassigned address is the only sign that the text
    // was refused.
    EXPECT_TRUE(SystemAddress("bad|port").IsUnassigned());
}

TEST(SystemAddressCompare, EqualityIgnoresSystemIndexAndOrderIsByAddressThenPort) {
    SystemAddress a = addressOf(0x7F000001, 200), b = a;
    b.systemIndex = 4;
    EXPECT_EQ(a, b);
    // The order must agree with equality. If systemIndex took part in operator<, a set could hold
    // the same address twice.
    EXPECT_FALSE(a < b || b < a);
    EXPECT_NE(a, addressOf(0x7F000001, 201));
    EXPECT_NE(a, addressOf(0x7F000002, 200));
    const std::set<SystemAddress> ordered = {addressOf(0x0A000002, 1), addressOf(0x0A000001, 9), addressOf(0x0A000001, 2)};
    const std::vector<SystemAddress> expected = {addressOf(0x0A000001, 2), addressOf(0x0A000001, 9), addressOf(0x0A000002, 1)};
    EXPECT_EQ(std::vector<SystemAddress>(ordered.begin(), ordered.end()), expected);
    EXPECT_TRUE(RakNet::UNASSIGNED_SYSTEM_ADDRESS.IsUnassigned());
    EXPECT_EQ(RakNet::UNASSIGNED_SYSTEM_ADDRESS, addressOf(0, 0));
}

TEST(SystemAddressSockets, SockaddrRoundTrip) {
    const SystemAddress a = addressOf(0xC0A80114, 5200);
    const sockaddr_in in = toSockaddr(a);
    EXPECT_EQ(in.sin_family, AF_INET);
    // SystemAddress keeps host order and sockaddr_in wants network order, so both fields are
    // swapped on the way out and back again in fromSockaddr.
    EXPECT_EQ(in.sin_port, htons(5200));
    EXPECT_EQ(in.sin_addr.s_addr, htonl(0xC0A80114));
    EXPECT_EQ(fromSockaddr(in), a);
}

TEST(SystemAddressWire, SevenBytesWithInvertedOctets) {
    struct Case {
        SystemAddress address;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {addressOf(0x7F000001, 200), {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x00, 0xC8}},
        {addressOf(0x7F000001, 55832), {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0xDA, 0x18}},
        {RakNet::UNASSIGNED_SYSTEM_ADDRESS, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {addressOf(0xC0A80114, 0x1234), {0x04, 0x3F, 0x57, 0xFE, 0xEB, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        RakNet::wire::ByteWriter w(out);
        RakNet::wire::writeAddress(w, c.address);
        EXPECT_EQ(out, c.bytes) << c.address.ToString();
        RakNet::wire::ByteReader r(c.bytes);
        EXPECT_EQ(RakNet::wire::readAddress(r), c.address);
        EXPECT_TRUE(r.ok());
        // Being at the end shows that reading takes exactly seven bytes, so a field that follows
        // an address in a message starts at the right place.
        EXPECT_TRUE(r.atEnd());
    }
}

// The rows are version 6, version 0, a port cut in half, a lone version byte and no input at all.
TEST(SystemAddressWire, ReadingFailsOnOtherVersionsAndShortInput) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x06, 0x80, 0xFF, 0xFF, 0xFE, 0x00, 0xC8},
        {0x00, 0x80, 0xFF, 0xFF, 0xFE, 0x00, 0xC8},
        {0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x00},
        {0x04},
        {},
    };
    for (const auto& bytes : bad) {
        RakNet::wire::ByteReader r(bytes);
        EXPECT_EQ(RakNet::wire::readAddress(r), RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        // A caller has to look at ok(), because the returned value alone is ambiguous: the seven
        // bytes 04 FF FF FF FF 00 00 are valid and also read as the unassigned address.
        EXPECT_FALSE(r.ok()) << bytes.size() << " bytes";
    }
}

TEST(RakNetGuid, PrintsUnsignedDecimalAndDefaultsToUnassigned) {
    // This value is above 2^63, so printing it as a signed number would give a negative one.
    EXPECT_STREQ(RakNet::RakNetGUID(10634433478189854828ull).ToString(), "10634433478189854828");
    EXPECT_STREQ(RakNet::RakNetGUID(0).ToString(), "0");
    EXPECT_EQ(RakNet::RakNetGUID(), RakNet::UNASSIGNED_RAKNET_GUID);
    // Unassigned is all ones, not zero, so a GUID of 0 is an ordinary value and prints as "0".
    EXPECT_EQ(RakNet::UNASSIGNED_RAKNET_GUID.g, UINT64_MAX);
}

TEST(AddressOrGuid, FromPacket) {
    RakNet::Packet packet;
    packet.systemAddress = addressOf(0x7F000001, 200);
    packet.guid = RakNet::RakNetGUID(77);
    const RakNet::AddressOrGUID target(&packet);
    EXPECT_EQ(target.rakNetGuid, RakNet::RakNetGUID(77));
    EXPECT_EQ(target.systemAddress, packet.systemAddress);
    EXPECT_FALSE(target.IsUndefined());
    // The cast picks the constructor that takes a packet. A null packet must give an undefined
    // target and not be dereferenced.
    EXPECT_TRUE(RakNet::AddressOrGUID(static_cast<const RakNet::Packet*>(nullptr)).IsUndefined());
}

TEST(SocketDescriptorDefaults, FamilyIsIPv4) {
    const RakNet::SocketDescriptor any;
    EXPECT_EQ(any.port, 0);
    EXPECT_STREQ(any.hostAddress, "");
    EXPECT_EQ(any.socketFamily, AF_INET);
    const RakNet::SocketDescriptor bound(5200, "127.0.0.1");
    EXPECT_EQ(bound.port, 5200);
    EXPECT_STREQ(bound.hostAddress, "127.0.0.1");
    EXPECT_EQ(bound.socketFamily, AF_INET);
    const std::string longHost(100, 'h');
    const RakNet::SocketDescriptor cut(1, longHost.c_str());
    // A name that is too long is cut to the array's size less one, which leaves room for the
    // terminator, so the field can always be read as a C string.
    EXPECT_EQ(std::string(cut.hostAddress), longHost.substr(0, sizeof(cut.hostAddress) - 1));
    EXPECT_STREQ(RakNet::SocketDescriptor(1, nullptr).hostAddress, "");
}

struct SelectionCase {
    const char* what;
    std::vector<uint32_t> interfaces;
    std::vector<uint32_t> expected;
};

TEST(LocalAddresses, LanAddressesFirstLoopbackOnlyWhenAlone) {
    constexpr uint32_t LOOP = 0x7F000001;
    std::vector<uint32_t> twelve;
    for (uint32_t i = 12; i > 0; --i) twelve.push_back(0x0A000000 + i);
    std::vector<uint32_t> firstTen;
    for (uint32_t i = 1; i <= 10; ++i) firstTen.push_back(0x0A000000 + i);
    const SelectionCase cases[] = {
        {"loopback and a LAN address", {LOOP, 0xC0A80114}, {0xC0A80114}},
        {"loopback only", {LOOP}, {LOOP}},
        {"nothing", {}, {LOOP}},
        {"unassigned only", {0}, {LOOP}},
        {"sorted, duplicates removed", {0xC0A80114, 0x0A000001, 0xC0A80114, LOOP}, {0x0A000001, 0xC0A80114}},
        {"at most ten", twelve, firstTen},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RakNet::detail::selectInternalAddresses(c.interfaces), c.expected) << c.what;
}

TEST(LocalAddresses, ThisMachineHasAtLeastOne) {
    // The result depends on the machine, so only what must hold anywhere is checked: at least one
    // address, no more than the handshake has room for, in ascending order.
    const auto list = RakNet::detail::localIPv4Addresses();
    ASSERT_FALSE(list.empty());
    EXPECT_LE(list.size(), size_t(RakNet::MAXIMUM_NUMBER_OF_INTERNAL_IDS));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

}  // namespace
