/*
 * Keeps the SFML objects of the playing field and draws them from the match record. `setUp` builds
 * them for one seat and must run first; then each frame `place` moves the paddles and the ball,
 * `update` eases the grid and sets the scores, and `draw` paints. The ball shape's position links
 * these steps: `update` reads it to aim the grid and `draw` reads it to turn the field. Colours,
 * places and message choices come from the plain functions of SceneLogic.
 */
#include "Scene.h"

#include "FontSearch.h"

namespace {

// The origin depends on the text's current size, so this must run again after each change of
// string, font or character size.
void centreOrigin(sf::Text& text) {
    sf::FloatRect bounds = text.getLocalBounds();
    Point origin = centredOrigin(bounds.width, bounds.height);
    text.setOrigin(origin.x, origin.y);
}

}  // namespace

void Scene::setUp(bool isPlayer1) {
    ownPaddle = sf::RectangleShape({PADDLE_WIDTH, PADDLE_HEIGHT});
    opponentPaddle = sf::RectangleShape({PADDLE_WIDTH, PADDLE_HEIGHT});
    ballShape = sf::RectangleShape({BALL_SIZE, BALL_SIZE});
    ballShape.setPosition(BALL_PLACE.x, BALL_PLACE.y);

    fieldView = sf::View(sf::FloatRect(0, 0, FIELD_WIDTH, FIELD_HEIGHT));
    letterboxView = fieldView;
    fieldBackground = sf::RectangleShape({FIELD_WIDTH, FIELD_HEIGHT});
    fieldBackground.setFillColor(toColor(CLEAR_COLOUR));

    backdrop = BackdropGrid{};
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        backdropRows[i] = sf::RectangleShape({FIELD_WIDTH, 2});
        backdropColumns[i] = sf::RectangleShape({2, FIELD_HEIGHT});
        backdropRows[i].setFillColor(toColor(backdropColour(i)));
        backdropColumns[i].setFillColor(toColor(backdropColour(i)));
    }

    ownScoreText = sf::Text();
    opponentScoreText = sf::Text();
    messageText = sf::Text();
    messageBoard = MessageBoard{};
    messageTextShows = messageBoard.shown;
    messageText.setString(messageTextShows);
    messageText.setOrigin(0, 0);
    messageText.setPosition(MESSAGE_PLACE.x, MESSAGE_PLACE.y);
    messageText.setFillColor(toColor(MESSAGE_COLOUR));
    messageText.setCharacterSize(MESSAGE_CHARACTER_SIZE);

    // The texts keep a pointer to `font`, so it must stay where it is while they are in use.
    // Without a font SFML draws no glyphs, and the shapes still show.
    fontLoaded = loadFirstFont(font, fontCandidates(programFolder()));
    if (fontLoaded) {
        ownScoreText.setFont(font);
        opponentScoreText.setFont(font);
        messageText.setFont(font);
        ownScoreText.setCharacterSize(SCORE_CHARACTER_SIZE);
        opponentScoreText.setCharacterSize(SCORE_CHARACTER_SIZE);
    }

    SeatLayout layout = seatLayout(isPlayer1);
    verdictText = sf::Text();
    verdictText.setCharacterSize(VERDICT_CHARACTER_SIZE);
    verdictText.setFillColor(toColor(layout.ownPaddleColour));
    seatBannerText = sf::Text();
    seatBannerText.setString(seatBanner(isPlayer1));
    seatBannerText.setCharacterSize(SEAT_BANNER_CHARACTER_SIZE);
    seatBannerText.setFillColor(toColor(layout.ownPaddleColour));
    seatBannerFramesLeft = SEAT_BANNER_FRAMES;
    if (fontLoaded) {
        verdictText.setFont(font);
        seatBannerText.setFont(font);
        sf::FloatRect bounds = seatBannerText.getLocalBounds();
        // Centred across only: `bounds.left` is added because the glyphs need not begin at 0, and
        // the origin's 0 in y makes SEAT_BANNER_Y the text's top. The bounds are known only once
        // the font is set, hence the place inside this branch.
        seatBannerText.setOrigin(bounds.left + bounds.width / 2, 0);
        seatBannerText.setPosition(FIELD_WIDTH / 2, SEAT_BANNER_Y);
    }
    ownPaddle.setFillColor(toColor(layout.ownPaddleColour));
    ownPaddle.setPosition(layout.ownPaddlePlace.x, layout.ownPaddlePlace.y);
    opponentPaddle.setFillColor(toColor(layout.opponentPaddleColour));
    opponentPaddle.setPosition(layout.opponentPaddlePlace.x, layout.opponentPaddlePlace.y);

    for (int k = 0; k < BRICK_COUNT; ++k) {
        ownBricks[k] = sf::RectangleShape({BRICK_WIDTH, BRICK_HEIGHT});
        opponentBricks[k] = sf::RectangleShape({BRICK_WIDTH, BRICK_HEIGHT});
        Point own = brickPlace(layout.ownWallIsPlayer1, k);
        // The opponent's wall is the other side's, so brick k of both walls stands in the same
        // row, in mirrored columns.
        Point opponent = brickPlace(!layout.ownWallIsPlayer1, k);
        ownBricks[k].setFillColor(toColor(layout.ownBrickColour));
        ownBricks[k].setPosition(own.x, own.y);
        opponentBricks[k].setFillColor(toColor(layout.opponentBrickColour));
        opponentBricks[k].setPosition(opponent.x, opponent.y);
    }

    ownScoreText.setString("0");
    opponentScoreText.setString("0");
    centreOrigin(ownScoreText);
    centreOrigin(opponentScoreText);
    ownScoreText.setPosition(layout.ownScorePlace.x, layout.ownScorePlace.y);
    ownScoreText.setFillColor(toColor(layout.ownScoreColour));
    opponentScoreText.setPosition(layout.opponentScorePlace.x, layout.opponentScorePlace.y);
    opponentScoreText.setFillColor(toColor(layout.opponentScoreColour));

    ballShape.setFillColor(toColor(BALL_COLOUR));
    ballShape.setPosition(BALL_PLACE.x, BALL_PLACE.y);
}

void Scene::place(const ShownPositions& shown) {
    ownPaddle.setPosition(shown.ownPaddle.x, shown.ownPaddle.y);
    opponentPaddle.setPosition(shown.opponentPaddle.x, shown.opponentPaddle.y);
    ballShape.setPosition(shown.ball.x, shown.ball.y);
}

void Scene::update(const MatchState& state, bool isPlayer1) {
    sf::Vector2f ball = ballShape.getPosition();
    // Aims at the ball where `place` last put it, so calling `update` first would leave the grid a
    // frame behind.
    backdrop.ease(ball.x, ball.y);
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        // A row moves only up and down and a column only sideways; the other coordinate is kept as
        // it was.
        backdropRows[i].setPosition(backdropRows[i].getPosition().x, backdrop.rowY[i]);
        backdropColumns[i].setPosition(backdrop.columnX[i], backdropColumns[i].getPosition().y);
    }

    const PlayerState& own = isPlayer1 ? state.player1 : state.player2;
    const PlayerState& opponent = isPlayer1 ? state.player2 : state.player1;
    ownScoreText.setString(scoreText(own.score));
    opponentScoreText.setString(scoreText(opponent.score));
    // Centred anew because the width changes with the digits, as from "9" to "10".
    centreOrigin(opponentScoreText);
    centreOrigin(ownScoreText);
}

void Scene::draw(sf::RenderTarget& target, const MatchState& state, bool isPlayer1) {
    Viewport box = letterboxViewport({target.getSize().x, target.getSize().y});
    letterboxView.setViewport({box.left, box.top, box.width, box.height});
    if (box.fillsWindow()) {
        target.clear(toColor(CLEAR_COLOUR));
    } else {
        // `clear` paints the whole target whatever the view, so the bars come out black; the
        // field's rectangle then covers the middle in white. It is drawn on the unturned view so
        // that its edges stay parallel to the window's.
        target.clear(LETTERBOX_COLOUR);
        target.setView(letterboxView);
        target.draw(fieldBackground);
    }
    fieldView.setViewport({box.left, box.top, box.width, box.height});
    // The turn is slight: a ball at x 887 gives (887 - 512) / 125 = 3 degrees, one at 512 none.
    // The target copies the view it is given, so viewport and rotation are set before `setView`.
    fieldView.setRotation(viewRotationDegrees(ballShape.getPosition().x));
    target.setView(fieldView);
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        target.draw(backdropRows[i]);
        target.draw(backdropColumns[i]);
    }

    if (endMessage == nullptr) {
        // `frame` returns the string chosen in an earlier frame, which `messageText` still holds,
        // and stores the next choice in `shown`. Hence the order here: draw the text, place the
        // verdict by it, and only then load the new string. Loading it earlier would show the new
        // message a frame sooner and could put the verdict beside the wrong text.
        if (const char* drawn = messageBoard.frame(state)) {
            target.draw(messageText);
            if (const char* verdict = verdictFor(drawn, isPlayer1)) drawVerdict(target, verdict);
            // The board has chosen the string for the frames that follow.
            if (messageTextShows != messageBoard.shown) {
                messageTextShows = messageBoard.shown;
                messageText.setString(messageTextShows);
            }
        }
    }

    const PlayerState& own = isPlayer1 ? state.player1 : state.player2;
    const PlayerState& opponent = isPlayer1 ? state.player2 : state.player1;
    for (int k = 0; k < BRICK_COUNT; ++k)
        if (brickVisible(own, k)) target.draw(ownBricks[k]);
    for (int k = 0; k < BRICK_COUNT; ++k)
        if (brickVisible(opponent, k)) target.draw(opponentBricks[k]);

    target.draw(ownPaddle);
    target.draw(opponentPaddle);
    target.draw(ballShape);
    target.draw(ownScoreText);
    target.draw(opponentScoreText);

    // From here on nothing turns with the ball: the end message and the seat banner use the
    // upright view, over everything drawn so far.
    target.setView(letterboxView);
    if (endMessage != nullptr) {
        // Pointers are compared, not characters. Another copy of the same text would cost one more
        // `setString` and look the same.
        if (messageTextShows != endMessage) {
            messageTextShows = endMessage;
            messageText.setString(messageTextShows);
        }
        target.draw(messageText);
    }
    if (seatBannerFramesLeft > 0) {
        // Counted in calls of `draw`, not in time, so the banner lasts longer when frames come
        // slower.
        --seatBannerFramesLeft;
        target.draw(seatBannerText);
    }
}

void Scene::drawVerdict(sf::RenderTarget& target, const char* verdict) {
    verdictText.setString(verdict);
    // On the first line, after "P1 WINS...".
    const std::string shown = messageText.getString();
    // The index of the first line break gives the point just after the first line's last
    // character. `findCharacterPos` includes the text's own position, so only the gap is added to
    // x. This relies on `messageText` still holding the winner text for which the verdict was
    // chosen.
    const sf::Vector2f lineEnd = messageText.findCharacterPos(shown.find('\n'));
    verdictText.setPosition(lineEnd.x + VERDICT_GAP, MESSAGE_PLACE.y);
    target.draw(verdictText);
}
