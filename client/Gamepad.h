#pragma once

// The first connected gamepad as game keys: its vertical stick or D-pad acts as Up and Down,
// its first button as Space. The mapping is plain code over a reading; where readings come
// from (SFML's joystick state, or a test's table) is a JoystickSource.

#include "OwnPaddle.h"

// One gamepad's controls, in SFML's units: axes from -100 to 100, positive downwards.
struct JoystickReading {
    bool connected = false;
    float axisY = 0;   // the main stick's vertical axis
    float povY = 0;    // the D-pad's vertical axis
    bool firstButton = false;
};

// A stick deflection below this share of its travel counts as centred: sticks rarely rest at 0.
constexpr float GAMEPAD_DEAD_ZONE = 25;  // of 100

struct GamepadKeyState {
    bool up = false;
    bool down = false;
    bool space = false;
    bool operator==(const GamepadKeyState&) const = default;
};

// The keys a reading holds; a disconnected pad holds none.
GamepadKeyState gamepadKeys(const JoystickReading& reading);

// Where readings come from.
class JoystickSource {
public:
    virtual ~JoystickSource() = default;
    // The first connected gamepad's controls now, or a reading with connected false.
    virtual JoystickReading firstGamepad() = 0;
};

// While no gamepad is connected, the joysticks are searched for one only every so many calls
// (once a frame: a new pad is found within half a second, and idle frames stay cheap).
constexpr int GAMEPAD_SEARCH_INTERVAL = 30;

// SFML's joystick state, which the window's event polling keeps up to date.
class SfmlJoystickSource : public JoystickSource {
public:
    JoystickReading firstGamepad() override;

    int connectedId = -1;     // the pad being read, or -1 while none is
    int callsUntilSearch = 0;
};

// The game keys from a gamepad, read once a frame (`poll`) so a frame sees one state.
class GamepadKeys : public ClientKeys {
public:
    explicit GamepadKeys(JoystickSource& source) : source(source) {}
    void poll() { held = gamepadKeys(source.firstGamepad()); }
    bool upHeld() override { return held.up; }
    bool downHeld() override { return held.down; }
    bool spaceHeld() override { return held.space; }

    JoystickSource& source;
    GamepadKeyState held;
};

// Either of two inputs: a key counts as held when one of them holds it.
class EitherKeys : public ClientKeys {
public:
    EitherKeys(ClientKeys& first, ClientKeys& second) : first(first), second(second) {}
    bool upHeld() override { return first.upHeld() || second.upHeld(); }
    bool downHeld() override { return first.downHeld() || second.downHeld(); }
    bool spaceHeld() override { return first.spaceHeld() || second.spaceHeld(); }

    ClientKeys& first;
    ClientKeys& second;
};
