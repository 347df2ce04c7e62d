// The start screen's list: sources in order under their headings, the selection kept on its
// server while the list changes, Up and Down within the list, Enter and the number keys.

#include <gtest/gtest.h>

#include "ServerList.h"

namespace {

// Checks ServerList against hand-filled sources, so that no network takes part. The fixture
// registers both sources in a fixed order before each test. A test then sets a source's entries,
// calls refresh() so that the list takes them over, and looks at the entries, sections and
// selection or presses keys. Since the sources only return what they were given and count their
// refreshes, a wrong result comes from the list itself.
class ListedServers : public ServerSource {
public:
    explicit ListedServers(std::string heading) : name(std::move(heading)) {}
    std::string heading() const override { return name; }
    void refresh(std::chrono::steady_clock::time_point) override { ++refreshes; }
    std::vector<ServerEntry> entries() const override { return listed; }

    std::string name;
    std::vector<ServerEntry> listed;
    int refreshes = 0;
};

// The number goes into both the address and the text, so entries compare equal exactly when they
// were made from the same number, and expectations can be rebuilt instead of stored.
ServerEntry server(int n) { return {"198.18.0." + std::to_string(n), 5200, std::to_string(n) + " of 8 seats free"}; }

struct ServerListTest : testing::Test {
    ServerListTest() {
        list.addSource(local);
        list.addSource(internet);
    }
    void refresh() { list.refresh(std::chrono::steady_clock::now()); }

    // Tests change these sources after addSource and expect the list to follow, so it has to work
    // on the objects themselves. Declared before the list, they are also destroyed after it.
    ListedServers local{"ON YOUR NETWORK"};
    ListedServers internet{"ON THE INTERNET"};
    ServerList list;
};

TEST_F(ServerListTest, SourcesAreListedInOrderEachUnderItsHeading) {
    local.listed = {server(1), server(2)};
    internet.listed = {server(3)};
    refresh();
    EXPECT_EQ(local.refreshes, 1);
    EXPECT_EQ(internet.refreshes, 1);
    EXPECT_EQ(list.entries, (std::vector<ServerEntry>{server(1), server(2), server(3)}));
    ASSERT_EQ(list.sections.size(), 2u);
    EXPECT_EQ(list.sections[0].heading, "ON YOUR NETWORK");
    EXPECT_EQ(list.sections[0].first, 0u);
    EXPECT_EQ(list.sections[0].count, 2u);
    EXPECT_EQ(list.sections[1].heading, "ON THE INTERNET");
    EXPECT_EQ(list.sections[1].first, 2u);
    EXPECT_EQ(list.sections[1].count, 1u);
}

TEST_F(ServerListTest, UpAndDownStayInTheListAndEnterPicksTheSelected) {
    EXPECT_EQ(list.press(ServerList::Key::Enter), std::nullopt) << "nothing listed yet";
    local.listed = {server(1), server(2)};
    internet.listed = {server(3)};
    refresh();
    EXPECT_EQ(list.press(ServerList::Key::Up), std::nullopt);
    EXPECT_EQ(list.selected, 0u);
    // Five presses for three entries: the first two move the selection from 0 to 2, the other
    // three must leave it there.
    for (int i = 0; i < 5; ++i) list.press(ServerList::Key::Down);
    EXPECT_EQ(list.selected, 2u) << "across the sections, and no further than the last";
    EXPECT_EQ(list.press(ServerList::Key::Enter), server(3));
    list.press(ServerList::Key::Up);
    EXPECT_EQ(list.press(ServerList::Key::Enter), server(2));
}

TEST_F(ServerListTest, TheSelectionStaysOnItsServerWhileTheListChanges) {
    local.listed = {server(1), server(2), server(3)};
    refresh();
    list.press(ServerList::Key::Down);  // server 2
    // Server 2 moves from place 1 to place 2, so a selection kept as a bare index would now point
    // at server 1.
    local.listed = {server(5), server(1), server(2)};
    refresh();
    EXPECT_EQ(list.entries[list.selected], server(2));
    local.listed = {server(5)};  // gone: the nearest place that is left
    refresh();
    EXPECT_EQ(list.selected, 0u);
    local.listed = {};
    refresh();
    EXPECT_EQ(list.press(ServerList::Key::Enter), std::nullopt);
}

TEST_F(ServerListTest, NumberKeysPickTheFirstNineAndTheListIsBounded) {
    // Twenty must be no fewer than MAX_LISTED_ENTRIES, or the size check below could not hold.
    for (int n = 1; n <= 20; ++n) local.listed.push_back(server(n));
    refresh();
    EXPECT_EQ(list.entries.size(), MAX_LISTED_ENTRIES);
    EXPECT_EQ(list.pressNumber(1), server(1));
    EXPECT_EQ(list.pressNumber(9), server(9));
    // Entries are numbered from 1, so 0 names none of them, and 10 lies beyond the nine that have
    // a key.
    EXPECT_EQ(list.pressNumber(0), std::nullopt);
    EXPECT_EQ(list.pressNumber(10), std::nullopt);
    local.listed = {server(1)};
    refresh();
    EXPECT_EQ(list.pressNumber(2), std::nullopt) << "no second entry";
}

}  // namespace
