#include "OwnPaddle.h"

#include "GameClient.h"

float OwnPaddle::step(GameClient& client, ClientKeys& keys, float x, float height) {
    if (keys.upHeld()) {
        y -= OWN_PADDLE_STEP;
        if (y <= 0) y = 0;
        client.setOwnVelocity(-OWN_PADDLE_STEP);
    }
    if (keys.downHeld()) {
        y += OWN_PADDLE_STEP;
        float bottom = FIELD_HEIGHT - height;
        if (y >= bottom) y = bottom;
        client.setOwnVelocity(+OWN_PADDLE_STEP);
    }
    // The keys are read again here: a key let go in between counts as not held.
    if (!keys.upHeld() && !keys.downHeld()) client.setOwnVelocity(0.0f);
    client.setOwnPaddle(x, y);
    return y;
}
