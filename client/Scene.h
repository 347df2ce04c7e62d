#pragma once

// Everything the client draws: the tilting field with its eased backdrop grid, both brick
// walls, both paddles, the ball, both scores and the message while the match is not running.

#include <SFML/Graphics.hpp>

#include "FrameLogic.h"
#include "SceneLogic.h"
#include "WindowFit.h"

class Scene {
public:
    // Builds every object for the seat; the font is looked for in the working directory.
    void setUp(bool isPlayer1);
    // Moves the paddles and the ball to the positions the frame logic computed.
    void place(const ShownPositions& shown);
    // Backdrop easing toward the ball and the score texts, once a frame after the moves.
    void update(const MatchState& state, bool isPlayer1);
    // One frame in the fixed order; the caller displays it.
    void draw(sf::RenderTarget& target, const MatchState& state, bool isPlayer1);
    void drawVerdict(sf::RenderTarget& target, const char* verdict);

    sf::RectangleShape ownPaddle;
    sf::RectangleShape opponentPaddle;
    sf::RectangleShape ballShape;
    sf::RectangleShape backdropRows[BACKDROP_LINES];
    sf::RectangleShape backdropColumns[BACKDROP_LINES];
    sf::View fieldView;
    sf::RectangleShape ownBricks[BRICK_COUNT];
    sf::RectangleShape opponentBricks[BRICK_COUNT];
    sf::Text ownScoreText;
    sf::Text opponentScoreText;
    sf::Text messageText;
    sf::Text verdictText;     // beside a winner text: "YOU WIN" or "YOU LOSE"
    sf::Text seatBannerText;  // which side is the player's, for the first frames
    int seatBannerFramesLeft = 0;
    sf::Font font;
    bool fontLoaded = false;

    BackdropGrid backdrop;
    MessageBoard messageBoard;
    const char* messageTextShows = nullptr;  // the board string messageText holds
    // Set when the connection has ended: drawn instead of the board's message, in play or not,
    // on the unturned view, so it is whole however the field was turned.
    const char* endMessage = nullptr;

    // A window of another shape than the field's: black bars, and the field's white behind
    // the turning scene, both on an unturned view of the field, which also carries the texts
    // that do not turn with the field.
    sf::View letterboxView;
    sf::RectangleShape fieldBackground;
};

inline const sf::Color LETTERBOX_COLOUR = sf::Color::Black;
// Between the end of a winner text's first line and the verdict beside it; smaller than the
// message, so that "YOU LOSE" fits beside "P1 WINS..." also with the field turned.
constexpr float VERDICT_GAP = 40;
constexpr unsigned VERDICT_CHARACTER_SIZE = 80;

inline sf::Color toColor(Rgba c) { return sf::Color(c.r, c.g, c.b, c.a); }
