// The start screen's keys and the notices' line breaks, without a window.

#include <gtest/gtest.h>

#include "StartScreen.h"

namespace {

// Builds keyboard events by hand and checks how startKeyOf() translates them, then checks
// wrapWords() on plain strings. A translated key carries either a list key or a number; no list
// key together with number 0 means the event is nothing to the start screen.
sf::Event keyPressed(sf::Keyboard::Key code) {
    sf::Event event{};
    event.type = sf::Event::KeyPressed;
    event.key.code = code;
    return event;
}

TEST(StartScreen, KeysOfTheListAndNumbersFromTheMainKeysOrTheKeypad) {
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Up)).key, ServerList::Key::Up);
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Down)).key, ServerList::Key::Down);
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Enter)).key, ServerList::Key::Enter);
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Num1)).number, 1);
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Num9)).number, 9);
    EXPECT_EQ(startKeyOf(keyPressed(sf::Keyboard::Numpad4)).number, 4);
    for (sf::Keyboard::Key other : {sf::Keyboard::Num0, sf::Keyboard::Space, sf::Keyboard::A}) {
        const StartKey key = startKeyOf(keyPressed(other));
        EXPECT_FALSE(key.key);
        EXPECT_EQ(key.number, 0);
    }
    // Only the type changes and the code is still Enter, so startKeyOf() has to look at the type,
    // or one keystroke would count twice.
    sf::Event released = keyPressed(sf::Keyboard::Enter);
    released.type = sf::Event::KeyReleased;
    EXPECT_FALSE(startKeyOf(released).key);
}

TEST(StartScreen, NoticesBreakBetweenWords) {
    // The first line has 31 characters; a space and the next word of 9 would make 41, one over the
    // limit.
    EXPECT_EQ(wrapWords("No TRAMBOLIX server answered at 127.0.0.1 port 5200.", 40),
              "No TRAMBOLIX server answered at\n127.0.0.1 port 5200.");
    EXPECT_EQ(wrapWords("short  words", 40), "short words");
    EXPECT_EQ(wrapWords("averyveryverylongword x", 5), "averyveryverylongword\nx") << "a long word keeps its line";
}

}  // namespace
