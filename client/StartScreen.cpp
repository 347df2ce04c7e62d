/*
 * Draws the screens that precede a match and turns window events into start-screen keys. Both
 * drawing functions call beginField first, because it sets the view that lets everything after it
 * be placed in field units whatever the window's size. Neither calls display, so the caller
 * presents the finished frame. Nothing is kept between calls: the list, its selection and the font
 * come in as arguments each time.
 */
#include "StartScreen.h"

#include <sstream>

#include "Scene.h"
#include "WindowFit.h"

namespace {

// Characters per line of a notice, at its size across the field.
constexpr size_t NOTICE_LINE_CHARACTERS = 40;

// The field's place in the window, unturned, cleared to the field's colour.
void beginField(sf::RenderTarget& target) {
    Viewport box = letterboxViewport({target.getSize().x, target.getSize().y});
    sf::View view(sf::FloatRect(0, 0, FIELD_WIDTH, FIELD_HEIGHT));
    view.setViewport({box.left, box.top, box.width, box.height});
    // The clear covers the whole target whatever the view, so when there are bars it paints their
    // colour and the field is then drawn over it as a rectangle.
    target.clear(box.fillsWindow() ? toColor(CLEAR_COLOUR) : LETTERBOX_COLOUR);
    target.setView(view);
    if (!box.fillsWindow()) {
        sf::RectangleShape field({FIELD_WIDTH, FIELD_HEIGHT});
        field.setFillColor(toColor(CLEAR_COLOUR));
        target.draw(field);
    }
}

void drawText(sf::RenderTarget& target, const sf::Font& font, const std::string& text, unsigned size, float x,
              float y, sf::Color colour = START_TEXT_COLOUR) {
    sf::Text drawn(text, font, size);
    drawn.setFillColor(colour);
    drawn.setPosition(x, y);
    target.draw(drawn);
}

}  // namespace

StartKey startKeyOf(const sf::Event& event) {
    // Starts with no key and number 0, which is how a caller sees that the event means nothing
    // here.
    StartKey pressed;
    if (event.type != sf::Event::KeyPressed) return pressed;
    const sf::Keyboard::Key code = event.key.code;
    if (code == sf::Keyboard::Up) pressed.key = ServerList::Key::Up;
    if (code == sf::Keyboard::Down) pressed.key = ServerList::Key::Down;
    if (code == sf::Keyboard::Enter) pressed.key = ServerList::Key::Enter;
    // The digit codes are consecutive, so Num5 gives 1 + 4 = 5; Num0 lies outside the range and
    // leaves 0.
    if (code >= sf::Keyboard::Num1 && code <= sf::Keyboard::Num9) pressed.number = 1 + (code - sf::Keyboard::Num1);
    if (code >= sf::Keyboard::Numpad1 && code <= sf::Keyboard::Numpad9)
        pressed.number = 1 + (code - sf::Keyboard::Numpad1);
    return pressed;
}

void drawStartScreen(sf::RenderTarget& target, const sf::Font& font, const ServerList& list) {
    beginField(target);
    drawText(target, font, "TRAMBOLIX", START_TITLE_CHARACTER_SIZE, START_MARGIN, 40);
    // Running height of the next row. A first section with two entries takes 60 + 80 + 40, so the
    // next heading lands at 380.
    float y = START_LIST_TOP;
    for (const ServerList::Section& section : list.sections) {
        drawText(target, font, section.heading, START_HEADING_CHARACTER_SIZE, START_MARGIN, y);
        y += START_ROW_HEIGHT * 1.5f;
        if (section.count == 0) {
            drawText(target, font, START_NONE_FOUND, START_ENTRY_CHARACTER_SIZE, START_MARGIN, y);
            y += START_ROW_HEIGHT;
        }
        // The index runs over the whole list, so numbering carries on across sections: first 3 and
        // count 2 show as 4 and 5.
        for (size_t i = section.first; i < section.first + section.count; ++i) {
            const ServerEntry& entry = list.entries[i];
            // Drawn before the row's texts so that they lie on top of the bar.
            if (i == list.selected) {
                sf::RectangleShape bar({FIELD_WIDTH - 2 * START_MARGIN + 20, START_ROW_HEIGHT});
                bar.setPosition(START_MARGIN - 10, y);
                bar.setFillColor(START_SELECTION_COLOUR);
                target.draw(bar);
            }
            const std::string number = i < NUMBERED_ENTRIES ? std::to_string(i + 1) : "";
            drawText(target, font, number, START_ENTRY_CHARACTER_SIZE, START_MARGIN, y);
            drawText(target, font, entry.host, START_ENTRY_CHARACTER_SIZE, START_MARGIN + 50, y);
            drawText(target, font, "port " + std::to_string(entry.port), START_ENTRY_CHARACTER_SIZE, 420, y);
            drawText(target, font, entry.detail, START_ENTRY_CHARACTER_SIZE, 600, y);
            y += START_ROW_HEIGHT;
        }
        y += START_ROW_HEIGHT;
    }
    drawText(target, font, START_HINT, START_HINT_CHARACTER_SIZE, START_MARGIN, FIELD_HEIGHT - 70);
}

void drawNotice(sf::RenderTarget& target, const sf::Font& font, const std::string& text) {
    beginField(target);
    sf::Text drawn(wrapWords(text, NOTICE_LINE_CHARACTERS), font, NOTICE_CHARACTER_SIZE);
    drawn.setFillColor(START_TEXT_COLOUR);
    sf::FloatRect bounds = drawn.getLocalBounds();
    // A text's local bounds need not start at zero, so their offset is included to centre the
    // visible glyphs.
    drawn.setOrigin(bounds.left + bounds.width / 2, bounds.top + bounds.height / 2);
    drawn.setPosition(FIELD_WIDTH / 2, FIELD_HEIGHT / 2);
    target.draw(drawn);
}

std::string wrapWords(const std::string& text, size_t width) {
    std::istringstream words(text);
    std::string wrapped;
    size_t lineLength = 0;
    // Extraction skips any run of whitespace, so line breaks already in the text become ordinary
    // word gaps.
    for (std::string word; words >> word;) {
        // The 1 is the joining space: at width 10, a 7-letter word and a 3-letter one need 11 and
        // are split. The first test prevents a break before the first word.
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            wrapped += '\n';
            lineLength = 0;
        } else if (lineLength > 0) {
            wrapped += ' ';
            ++lineLength;
        }
        wrapped += word;
        lineLength += word.size();
    }
    return wrapped;
}
