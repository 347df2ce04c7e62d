#pragma once

// The windows the client shows before the match: the start screen, which lists the servers
// it knows of while the console prompt waits, and the notice shown while it connects or when
// it cannot. Both are drawn unturned on the field's place in the window; the match scene is
// Scene's.

#include <optional>
#include <string>

#include <SFML/Graphics.hpp>

#include "ServerList.h"

constexpr unsigned START_TITLE_CHARACTER_SIZE = 90;
constexpr unsigned START_HEADING_CHARACTER_SIZE = 30;
constexpr unsigned START_ENTRY_CHARACTER_SIZE = 30;
constexpr unsigned START_HINT_CHARACTER_SIZE = 20;
constexpr unsigned NOTICE_CHARACTER_SIZE = 40;
constexpr float START_LIST_TOP = 200;
constexpr float START_ROW_HEIGHT = 40;
constexpr float START_MARGIN = 60;

// The selected entry's bar, and the screens' text.
inline const sf::Color START_SELECTION_COLOUR(10, 10, 200, 60);
inline const sf::Color START_TEXT_COLOUR(10, 10, 25, 255);

constexpr const char* START_HINT =
    "Up and Down, then Enter, or the number of a server, to join it. Or type an address in the console.";
constexpr const char* START_NONE_FOUND = "No server found yet; still looking.";

// The key a window event stands for on the start screen, if any: Up, Down, Enter, or a
// number from 1 to 9 (main keys or keypad).
struct StartKey {
    std::optional<ServerList::Key> key;
    int number = 0;
};
StartKey startKeyOf(const sf::Event& event);

// Draws the list: the title, each source's heading and numbered entries, the selection.
void drawStartScreen(sf::RenderTarget& target, const sf::Font& font, const ServerList& list);

// Draws one notice, such as "CONNECTING TO localhost:5200", across the middle of the field;
// long lines are broken between words.
void drawNotice(sf::RenderTarget& target, const sf::Font& font, const std::string& text);

// The text broken between words into lines of at most `width` characters.
std::string wrapWords(const std::string& text, size_t width);
