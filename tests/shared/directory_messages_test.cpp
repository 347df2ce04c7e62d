// The directory's messages: each decodes to what was encoded, and bytes that are not a
// well-formed message of the kind (cut short, trailing bytes, a name the list cannot show,
// a code outside the alphabet) decode to nothing.

#include <gtest/gtest.h>

#include <random>

#include "DirectoryMessages.h"
#include "InviteCode.h"

namespace {

// A listing that decodes as it stands; the refusal tests spoil one field of it at a time. Free
// seats and seats differ (3 and 8), so a mix-up of the two would show.
ServerListing sampleListing() {
    ServerListing l;
    l.code = "K7QM2XTA";
    l.address = RakNet::SystemAddress("198.18.0.7", 5200);
    l.reach = Reach::BehindNat;
    l.freeSeats = 3;
    l.seats = 8;
    l.password = true;
    l.name = "Anna's den";
    l.version = "1.0";
    l.directoryRoundTripMs = 41;
    return l;
}

// All 8 of 8 seats are free, the highest count that makes sense, and the name is a single
// character.
Registration sampleRegistration() {
    Registration r;
    r.version = "1.0";
    r.freeSeats = 8;
    r.seats = 8;
    r.name = "x";
    r.code = "K7QM2XTA";
    return r;
}

// Compares field by field with EXPECT, so one run names every field that differs.
void expectSameListing(const ServerListing& a, const ServerListing& b) {
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.reach, b.reach);
    EXPECT_EQ(a.freeSeats, b.freeSeats);
    EXPECT_EQ(a.seats, b.seats);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.directoryRoundTripMs, b.directoryRoundTripMs);
}

TEST(DirectoryMessages, EachMessageDecodesToWhatWasEncoded) {
    Registration r = sampleRegistration();
    // A registration may come without a code: the empty one must decode to a registration with an
    // empty code, not to nothing.
    for (const std::string& code : {std::string(), std::string("K7QM2XTA")}) {
        r.code = code;
        const auto back = decodeRegistration(encodeRegistration(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->code, code);
        EXPECT_EQ(back->name, r.name);
        EXPECT_EQ(back->freeSeats, 8);
    }
    // The eight bytes all differ and the top bit is set, so a wrong byte order, a cut to 32 bits
    // or a sign error would change the value. Comparing the optional with a plain value also fails
    // if nothing was decoded.
    EXPECT_EQ(decodeChallenge(encodeChallenge(0xFEDCBA9876543210ull)), 0xFEDCBA9876543210ull);
    EXPECT_EQ(decodeProof(encodeProof(7)), 7u);
    const auto registered = decodeRegistered(encodeRegistered({"K7QM2XTA", Reach::Direct, 30}));
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->reach, Reach::Direct);
    EXPECT_EQ(registered->heartbeatSeconds, 30);
    EXPECT_EQ(decodeLookup(encodeLookup("K7QM2XTA")), "K7QM2XTA");
    const auto found = decodeFound(encodeFound(sampleListing()));
    ASSERT_TRUE(found);
    expectSameListing(*found, sampleListing());
    ListPage page;
    // As many listings as one message may hold; the refusal test below claims one more.
    page.listings.assign(LISTINGS_PER_MESSAGE, sampleListing());
    page.last = false;
    const auto pageBack = decodeListPage(encodeListPage(page));
    ASSERT_TRUE(pageBack);
    EXPECT_FALSE(pageBack->last);
    ASSERT_EQ(pageBack->listings.size(), LISTINGS_PER_MESSAGE);
    // The last listing is the telling one: a wrong length in any listing before it would shift its
    // fields.
    expectSameListing(pageBack->listings.back(), sampleListing());
    EXPECT_TRUE(decodeListRequest(encodeListRequest()));
    EXPECT_EQ(decodeRefused(encodeRefused(Refusal::UnknownCode)), Refusal::UnknownCode);
    EXPECT_EQ(decodeIntroduce(encodeIntroduce("K7QM2XTA")), "K7QM2XTA");
    EXPECT_EQ(decodeRelayRequest(encodeRelayRequest("K7QM2XTA")), "K7QM2XTA");
    const auto introduction = decodeIntroduction(encodeIntroduction({sampleListing().address, 140}));
    ASSERT_TRUE(introduction);
    EXPECT_EQ(introduction->peer, sampleListing().address);
    EXPECT_EQ(introduction->startInMs, 140);
    const auto relayed = decodeRelayed(encodeRelayed({sampleListing().address, 0xFEDCBA9876543210ull}));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->tag, 0xFEDCBA9876543210ull);
    // An address that was never set must not come back as a player to relay for.
    EXPECT_FALSE(decodeRelayed(encodeRelayed({RakNet::SystemAddress(), 1}))) << "nobody's address";
}

// Every prefix of a message is refused, and so is the message with a byte more.
TEST(DirectoryMessages, CutOrLengthenedMessagesAreRefused) {
    const std::vector<std::pair<const char*, Bytes>> messages = {
        {"registration", encodeRegistration(sampleRegistration())},
        {"found", encodeFound(sampleListing())},
        {"list page", encodeListPage({{sampleListing(), sampleListing()}, true})},
        {"registered", encodeRegistered({"K7QM2XTA", Reach::Direct, 30})},
        {"lookup", encodeLookup("K7QM2XTA")},
        {"proof", encodeProof(1)},
        {"introduction", encodeIntroduction({sampleListing().address, 1})},
        {"relayed", encodeRelayed({sampleListing().address, 1})},
        {"relay request", encodeRelayRequest("K7QM2XTA")},
    };
    // Tries the decoders of all the kinds above, so a cut message must not pass as a message of
    // another kind either.
    auto decodes = [](const Bytes& b) {
        return decodeRegistration(b) || decodeFound(b) || decodeListPage(b) || decodeRegistered(b) ||
               decodeLookup(b) || decodeProof(b) || decodeIntroduction(b) || decodeRelayed(b) || decodeRelayRequest(b);
    };
    for (const auto& [kind, bytes] : messages) {
        // The whole message has to decode first, or the refusals below would prove nothing.
        ASSERT_TRUE(decodes(bytes)) << kind;
        // From the empty message to one byte short. For the page of two listings this includes the
        // cut right after the first, where what is left looks complete but for its count.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(decodes(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)))) << kind << " cut to " << n;
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(decodes(longer)) << kind << " with a byte more";
    }
}

TEST(DirectoryMessages, ListingsTheListCannotShowAreRefused) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*spoil)(ServerListing&);
    };
    // Each case breaks one rule and leaves the rest of the sample valid, so a refusal can only
    // come from that field. Several sit just past a limit, such as 9 free seats of 8.
    const Case cases[] = {
        {"an empty name", [](ServerListing& l) { l.name.clear(); }},
        {"a name of 33 characters", [](ServerListing& l) { l.name.assign(33, 'a'); }},
        {"an escape in the name", [](ServerListing& l) { l.name = "a\x1b[2Jb"; }},
        {"a byte above 126 in the version", [](ServerListing& l) { l.version = "1.\xC3\xA9"; }},
        {"a code with a look-alike", [](ServerListing& l) { l.code = "K7QM2XT0"; }},
        {"a code in lower case", [](ServerListing& l) { l.code = "k7qm2xta"; }},
        {"more free seats than seats", [](ServerListing& l) { l.freeSeats = 9; }},
        {"an unknown reach", [](ServerListing& l) { l.reach = Reach(3); }},
    };
    for (const Case& c : cases) {
        ServerListing l = sampleListing();
        c.spoil(l);
        EXPECT_FALSE(decodeFound(encodeFound(l))) << c.what;
    }
    // A page claiming more listings than a page holds.
    Bytes page = encodeListPage({{}, true});
    // The count of listings is the third byte. It is overwritten by hand, from 0 to one above the
    // limit.
    page[2] = uint8_t(LISTINGS_PER_MESSAGE + 1);
    EXPECT_FALSE(decodeListPage(page));
    // Also built by hand: the identifier, then 0, which is no known reason for a refusal.
    EXPECT_FALSE(decodeRefused(Bytes{ID_DIRECTORY_REFUSED, 0}));
    EXPECT_FALSE(decodeRegistered(encodeRegistered({"K7QM2XTA", Reach::Direct, 0}))) << "a heartbeat of 0 s";
}

TEST(InviteCodes, TypedFormsAndTheirSymbols) {
    // A null second entry means that the text is not an invite code. The dash must stand after the
    // fourth symbol with four more behind it. Small letters are accepted here, because people type
    // them, though a code inside a message must be in capitals.
    const std::pair<const char*, const char*> cases[] = {
        {"K7QM-2XTA", "K7QM2XTA"}, {"k7qm-2xta", "K7QM2XTA"}, {"K7QM2XTA", nullptr},    // no dash: a host name
        {"K7QM-2XT0", nullptr},    {"K7QM-2XTI", nullptr},    {"K7QM-2XT", nullptr},     {"K7QM-2XTAB", nullptr},
        {"K7Q-M2XTA", nullptr},    {"localhost", nullptr},    {"198.18.0.1", nullptr},
    };
    for (const auto& [typed, symbols] : cases) {
        const auto parsed = parseInviteCode(typed);
        if (symbols == nullptr) {
            EXPECT_FALSE(parsed) << typed;
        } else {
            ASSERT_TRUE(parsed) << typed;
            EXPECT_EQ(*parsed, symbols);
        }
    }
    // The way back puts the dash in again, for showing the code to people.
    EXPECT_EQ(formatInviteCode("K7QM2XTA"), "K7QM-2XTA");
}

TEST(InviteCodes, DrawnCodesUseEverySymbolAndNoOther) {
    // A fixed seed, so each run draws the same codes and the test cannot fail by chance.
    std::mt19937_64 random(5);
    std::string seen;
    // 200 codes of 8 symbols are 1600 draws, plenty for each symbol of the alphabet to turn up.
    for (int i = 0; i < 200; ++i) {
        const std::string code = drawInviteCode(random);
        ASSERT_TRUE(isInviteCodeSymbols(code)) << code;
        seen += code;
    }
    for (char c : INVITE_CODE_ALPHABET) EXPECT_NE(seen.find(c), std::string::npos) << c;
    for (char c : std::string("01ILO")) EXPECT_EQ(INVITE_CODE_ALPHABET.find(c), std::string::npos) << c;
}

}  // namespace
