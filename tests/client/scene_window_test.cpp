// The scene drawn for real (into an off-screen texture on a private X server): score texts
// of any length centred alike, bricks shown only for a flag of 1, no message in play, and
// a scene without a font.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <SFML/Graphics.hpp>

#include "Scene.h"
#include "XvfbTest.h"

namespace {

const std::string CLIENT_DIR = std::string(TRAMBOLIX_BINARY_DIR) + "/client";

MatchState layoutRecord() {
    MatchState s;
    std::memset(&s, 0, sizeof s);
    std::memset(s.player1.brickAlive, 1, sizeof s.player1.brickAlive);
    std::memset(s.player2.brickAlive, 1, sizeof s.player2.brickAlive);
    return s;
}

class SceneWindowTest : public XvfbTest {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (HasFatalFailure()) return;
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        previousDir = here;
        ASSERT_EQ(::chdir(CLIENT_DIR.c_str()), 0) << "font.otf lives in " << CLIENT_DIR;
    }
    void TearDown() override {
        if (!previousDir.empty()) {
            EXPECT_EQ(::chdir(previousDir.c_str()), 0);
        }
        XvfbTest::TearDown();
    }

    sf::Image render(Scene& scene, const MatchState& state, bool isPlayer1) {
        sf::RenderTexture texture;
        EXPECT_TRUE(texture.create(1024, 768));
        scene.draw(texture, state, isPlayer1);
        texture.display();
        return texture.getTexture().copyToImage();
    }

    std::string previousDir;
};

sf::Vector2f centreOf(const sf::Text& text) {
    sf::FloatRect b = text.getGlobalBounds();
    return {b.left + b.width / 2, b.top + b.height / 2};
}

TEST_F(SceneWindowTest, ScoresOfAnyLengthAreCentredOnTheSamePlace) {
    Scene scene;
    scene.setUp(true);
    ASSERT_TRUE(scene.fontLoaded);
    EXPECT_EQ(scene.ownScoreText.getCharacterSize(), 400u);
    MatchState state = layoutRecord();
    scene.update(state, true);
    sf::Vector2f oneDigit = centreOf(scene.ownScoreText);
    float oneWidth = scene.ownScoreText.getGlobalBounds().width;
    EXPECT_NEAR(oneDigit.x, 256, 40);
    for (int32_t score : {7, 42, 50, 123}) {
        state.player1.score = score;
        state.player2.score = score;
        scene.update(state, true);
        sf::Vector2f own = centreOf(scene.ownScoreText);
        sf::Vector2f opponent = centreOf(scene.opponentScoreText);
        // The origin is half the bounds' size, so the glyphs' left bearings still count (24 px
        // for "123"); a number that is not re-centred is off by 100 px and more per extra digit.
        EXPECT_NEAR(own.x, oneDigit.x, 30) << score;
        EXPECT_NEAR(own.y, oneDigit.y, 30) << score;
        EXPECT_NEAR(opponent.x - 768, own.x - 256, 2) << score;
        if (score >= 10) {
            EXPECT_GT(scene.ownScoreText.getGlobalBounds().width, 1.5f * oneWidth) << score;
        }
    }
}

TEST_F(SceneWindowTest, OnlyBricksFlaggedOneAreDrawnAndNoMessageInPlay) {
    Scene scene;
    scene.setUp(false);  // own wall on the right
    MatchState state = layoutRecord();
    state.inPlay = 1;
    state.player2.brickAlive[5][0] = 0;  // own brick 5: column 0, row 5, at (994, 659)
    state.player2.brickAlive[4][0] = 2;  // own brick 4 at (994, 534)
    state.player1.brickAlive[5][0] = 7;  // opponent's brick 5 at (10, 659)
    scene.place({{804, 334}, {200, 334}, {502, 374}});
    sf::Image image = render(scene, state, false);
    auto isWhite = [&](unsigned x, unsigned y) { return image.getPixel(x, y) == sf::Color::White; };
    EXPECT_TRUE(isWhite(1004, 700)) << "flag 0";
    EXPECT_TRUE(isWhite(1004, 560)) << "flag 2";
    EXPECT_TRUE(isWhite(20, 700)) << "flag 7";
    EXPECT_FALSE(isWhite(1004, 440)) << "flag 1, own";
    EXPECT_FALSE(isWhite(20, 560)) << "flag 1, opponent";
    // In play: the waiting text's area holds no text colour.
    int dark = 0;
    for (unsigned y = 120; y < 330; ++y)
        for (unsigned x = 120; x < 500; ++x)
            if (image.getPixel(x, y).r < 180) ++dark;
    EXPECT_EQ(dark, 0);

    state.inPlay = 0;
    image = render(scene, state, false);
    dark = 0;
    for (unsigned y = 120; y < 330; ++y)
        for (unsigned x = 120; x < 500; ++x)
            if (image.getPixel(x, y).r < 180) ++dark;
    EXPECT_GT(dark, 1500) << "not in play: the message is drawn";
}

// Pixels of colour `want` (within a small tolerance) inside `box`.
int countNear(const sf::Image& image, sf::FloatRect box, sf::Color want) {
    int n = 0;
    for (unsigned y = unsigned(std::max(0.0f, box.top)); y < std::min(768.0f, box.top + box.height); ++y)
        for (unsigned x = unsigned(std::max(0.0f, box.left)); x < std::min(1024.0f, box.left + box.width); ++x) {
            sf::Color c = image.getPixel(x, y);
            if (std::abs(c.r - want.r) <= 8 && std::abs(c.g - want.g) <= 8 && std::abs(c.b - want.b) <= 8) ++n;
        }
    return n;
}

// The text that says the connection has ended is whole however far the field had turned (the
// ball of a lost connection, extrapolated, could stand far outside it).
TEST_F(SceneWindowTest, TheEndOfTheConnectionIsSaidInWholeTextOverAnyTilt) {
    Scene scene;
    scene.setUp(true);
    ASSERT_TRUE(scene.fontLoaded);
    for (int i = 0; i < BACKDROP_LINES; ++i) {  // out of the way: the lines share the text's colour
        scene.backdropRows[i].setPosition(0, -10000);
        scene.backdropColumns[i].setPosition(-10000, 0);
    }
    scene.endMessage = CONNECTION_LOST_MESSAGE;
    MatchState state = layoutRecord();
    state.inPlay = 1;
    const sf::Color text(158, 158, 164);  // (10, 10, 25, 100) over the white field
    scene.place({{200, 334}, {804, 334}, {502, 374}});
    sf::Image level = render(scene, state, true);
    const sf::FloatRect box = scene.messageText.getGlobalBounds();
    const int levelCount = countNear(level, box, text);
    EXPECT_GT(levelCount, 3000) << "the text is drawn";
    EXPECT_LE(box.left + box.width, 1024.0f) << "it fits across the field";
    for (float ballX : {-3000.0f, 0.0f, 1004.0f, 4000.0f}) {
        scene.place({{200, 334}, {804, 334}, {ballX, 374}});
        sf::Image turned = render(scene, state, true);
        EXPECT_GE(countNear(turned, box, text), levelCount * 95 / 100) << "ball at x " << ballX;
    }
}

// Beside a winner text stands the verdict for this player, in the player's colour.
TEST_F(SceneWindowTest, AWinnerTextHasTheVerdictBesideIt) {
    Scene scene;
    scene.setUp(false);
    MatchState state = layoutRecord();
    state.gameOver = 1;
    state.player1.score = 50;
    state.player2.score = 12;
    scene.place({{804, 334}, {200, 334}, {502, 374}});
    render(scene, state, false);  // the winner text is chosen, shown from the next frame
    sf::Image image = render(scene, state, false);
    const sf::FloatRect message = scene.messageText.getGlobalBounds();
    const sf::FloatRect beside(message.left + message.width / 2, 0, 1024, 130);
    EXPECT_GT(countNear(image, beside, sf::Color(10, 10, 200)), 1500) << "no YOU LOSE in blue on the first line";
    EXPECT_LE(scene.verdictText.getGlobalBounds().left + scene.verdictText.getGlobalBounds().width, 1024.0f);
    EXPECT_EQ(scene.verdictText.getString(), "YOU LOSE");
}

TEST_F(SceneWindowTest, WithoutAFontTheTextsStayInvisibleAndTheRestIsDrawn) {
    ASSERT_EQ(::chdir("/"), 0);
    Scene scene;
    scene.setUp(true);
    EXPECT_FALSE(scene.fontLoaded);
    MatchState state = layoutRecord();
    state.player1.score = 42;
    scene.update(state, true);
    EXPECT_EQ(scene.ownScoreText.getCharacterSize(), 30u) << "SFML's default size";
    sf::Image image = render(scene, state, true);
    EXPECT_EQ(image.getPixel(205, 360), sf::Color(200, 10, 10));
    EXPECT_EQ(image.getPixel(809, 360), sf::Color(10, 10, 200));
}

}  // namespace
