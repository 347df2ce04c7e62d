// A gamepad as the game's keys: stick and D-pad with their dead zone, the first button as
// Space, read through a joystick source the test fills in.

#include <gtest/gtest.h>

#include "Gamepad.h"

namespace {

class FakeJoystick : public JoystickSource {
public:
    // Returns a copy of `reading`, so a test changes the pad's state by assigning the field, and
    // the change counts only when the source is asked again.
    JoystickReading firstGamepad() override { return reading; }
    JoystickReading reading;
};

class FakeKeyboard : public ClientKeys {
public:
    bool upHeld() override { return up; }
    bool downHeld() override { return down; }
    bool spaceHeld() override { return space; }
    bool up = false, down = false, space = false;
};

// The D-pad's sign for "down" as SFML reports it on this system.
#ifdef _WIN32
constexpr float DPAD_DOWN = -100;
#else
// The table uses this constant for down and its negation for up, so the same rows hold with either
// sign.
constexpr float DPAD_DOWN = +100;
#endif

struct Case {
    const char* what;
    JoystickReading reading;
    GamepadKeyState keys;
};

// An absent pad holds no key, even if its reading has the stick at -100 and the button down. The
// dead zone includes its edge: 25 gives no key, while 25.1 gives down and -25.1 gives up.
TEST(Gamepad, MapsStickDpadAndButtonToKeys) {
    const Case cases[] = {
        {"no pad", {false, -100, 0, true}, {}},
        {"centred", {true, 0, 0, false}, {}},
        {"stick up", {true, -100, 0, false}, {true, false, false}},
        {"stick down", {true, 100, 0, false}, {false, true, false}},
        {"inside the dead zone", {true, 24.9f, 0, false}, {}},
        {"inside the dead zone, up", {true, -24.9f, 0, false}, {}},
        {"at the dead zone's edge", {true, 25, 0, false}, {}},
        {"just past it", {true, 25.1f, 0, false}, {false, true, false}},
        {"just past it, up", {true, -25.1f, 0, false}, {true, false, false}},
        {"D-pad down", {true, 0, DPAD_DOWN, false}, {false, true, false}},
        {"D-pad up", {true, 0, -DPAD_DOWN, false}, {true, false, false}},
        {"stick up, D-pad down: both held, as two keys", {true, -80, DPAD_DOWN, false}, {true, true, false}},
        {"first button", {true, 0, 0, true}, {false, false, true}},
        {"button while moving", {true, 60, 0, true}, {false, true, true}},
    };
    FakeJoystick joystick;
    // One pad serves the whole table, so a key that stayed held after its row would fail a later
    // one: "stick down" expects up to be released right after "stick up".
    GamepadKeys pad(joystick);
    for (const Case& c : cases) {
        joystick.reading = c.reading;
        pad.poll();
        EXPECT_EQ(pad.upHeld(), c.keys.up) << c.what;
        EXPECT_EQ(pad.downHeld(), c.keys.down) << c.what;
        EXPECT_EQ(pad.spaceHeld(), c.keys.space) << c.what;
    }
}

TEST(Gamepad, AFrameSeesOneReadingUntilTheNextPoll) {
    FakeJoystick joystick;
    GamepadKeys pad(joystick);
    joystick.reading = {true, -100, 0, false};
    pad.poll();
    // The source now says down, but the queries must still answer from the polled reading of -100,
    // so up and down cannot disagree within one frame.
    joystick.reading = {true, 100, 0, false};
    EXPECT_TRUE(pad.upHeld());
    EXPECT_FALSE(pad.downHeld());
    pad.poll();
    EXPECT_TRUE(pad.downHeld());
}

TEST(Gamepad, KeyboardKeepsWorkingBesideIt) {
    struct Both {
        bool keyboardUp, padUp, held;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    FakeJoystick joystick;
    GamepadKeys pad(joystick);
    FakeKeyboard keyboard;
    EitherKeys keys(keyboard, pad);
    for (const Both& c : cases) {
        keyboard.up = c.keyboardUp;
        // Up and space follow the same flag on either device, so the single `held` value, true
        // when at least one device holds the key, checks both.
        keyboard.space = c.keyboardUp;
        joystick.reading = {true, c.padUp ? -100.0f : 0.0f, 0, c.padUp};
        pad.poll();
        EXPECT_EQ(keys.upHeld(), c.held) << c.keyboardUp << c.padUp;
        EXPECT_EQ(keys.spaceHeld(), c.held) << c.keyboardUp << c.padUp;
        EXPECT_FALSE(keys.downHeld());
    }
}

}  // namespace
