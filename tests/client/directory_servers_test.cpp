// The directory's servers as the start screen lists them: picked by their code.

#include <gtest/gtest.h>

#include "DirectoryServers.h"

namespace {

TEST(DirectoryServers, AnEntryIsTheCodeWithTheServersNameWhereaboutsAndSeats) {
    ServerListing listing;
    listing.code = "K7QM2XTA";
    listing.address = RakNet::SystemAddress("198.18.0.7", 5200);
    listing.reach = Reach::BehindNat;
    listing.freeSeats = 3;
    listing.seats = 8;
    listing.name = "Anna's \\den";
    listing.version = "1.0";
    ServerEntry entry = entryOf(listing);
    // The eight characters are split after the fourth: K7QM2XTA becomes K7QM-2XTA.
    EXPECT_EQ(entry.host, "K7QM-2XTA") << "picking it connects as the typed code does";
    // Behind NAT the words replace the address; the name's backslash is shown as \x5c and its
    // apostrophe stays.
    EXPECT_EQ(entry.detail, "Anna's \\x5cden, behind NAT, 3 of 8 seats free");
    listing.reach = Reach::Direct;
    listing.password = true;
    // With direct reach the address and port appear instead, and a password adds a last word.
    EXPECT_EQ(entryOf(listing).detail, "Anna's \\x5cden, 198.18.0.7 5200, 3 of 8 seats free, password");
}

}  // namespace
