#include "Gamepad.h"

#include <SFML/Window/Joystick.hpp>

namespace {

// SFML hands on the system's D-pad values: on Linux and macOS up is negative, as on the stick;
// on Windows it is positive.
#ifdef _WIN32
constexpr float POV_Y_DOWN_SIGN = -1;
#else
constexpr float POV_Y_DOWN_SIGN = +1;
#endif

}  // namespace

GamepadKeyState gamepadKeys(const JoystickReading& reading) {
    if (!reading.connected) return {};
    const float pov = reading.povY * POV_Y_DOWN_SIGN;
    GamepadKeyState keys;
    keys.up = reading.axisY < -GAMEPAD_DEAD_ZONE || pov < -GAMEPAD_DEAD_ZONE;
    keys.down = reading.axisY > GAMEPAD_DEAD_ZONE || pov > GAMEPAD_DEAD_ZONE;
    keys.space = reading.firstButton;
    return keys;
}

JoystickReading SfmlJoystickSource::firstGamepad() {
    // A pad that was read stays the one read while it is connected; a lower one plugged in
    // meanwhile waits until this one goes.
    if (connectedId >= 0 && !sf::Joystick::isConnected(unsigned(connectedId))) connectedId = -1;
    if (connectedId < 0) {
        if (callsUntilSearch-- > 0) return {};
        callsUntilSearch = GAMEPAD_SEARCH_INTERVAL - 1;
        for (unsigned id = 0; id < sf::Joystick::Count && connectedId < 0; ++id)
            if (sf::Joystick::isConnected(id)) connectedId = int(id);
        if (connectedId < 0) return {};
    }
    const unsigned id = unsigned(connectedId);
    JoystickReading reading;
    reading.connected = true;
    if (sf::Joystick::hasAxis(id, sf::Joystick::Y))
        reading.axisY = sf::Joystick::getAxisPosition(id, sf::Joystick::Y);
    if (sf::Joystick::hasAxis(id, sf::Joystick::PovY))
        reading.povY = sf::Joystick::getAxisPosition(id, sf::Joystick::PovY);
    reading.firstButton = sf::Joystick::getButtonCount(id) > 0 && sf::Joystick::isButtonPressed(id, 0);
    return reading;
}
