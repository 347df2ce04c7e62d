#pragma once

// The player's own paddle, driven by two held keys: 5 pixels a frame, held within the field.
// The program feeds it the keyboard; a bot can feed it its own decisions.

#include "SceneLogic.h"

class GameClient;

// The held state of the game's keys, asked at the moments the frame reads them.
class ClientKeys {
public:
    virtual ~ClientKeys() = default;
    virtual bool upHeld() = 0;
    virtual bool downHeld() = 0;
    virtual bool spaceHeld() = 0;
};

constexpr float OWN_PADDLE_STEP = 5;
constexpr float OWN_PADDLE_START_Y = 334;

struct OwnPaddle {
    float y = OWN_PADDLE_START_Y;  // top edge of the own paddle

    // One frame: moves y by the keys, writes the velocity (-5, 0 or +5) and the paddle at
    // (x, y) into the client's record, and returns y. Both keys held: no move, velocity +5.
    float step(GameClient& client, ClientKeys& keys, float x, float height = PADDLE_HEIGHT);
};
