#pragma once

// Finding the font the scene draws its texts with.

#include <span>

#include <SFML/Graphics/Font.hpp>

#include "SceneLogic.h"

// Loads into `font` the first of `files` that loads, and says whether one did. A file that
// is missing, or whose path cannot even be examined (a symlink loop, a name too long, a
// folder that cannot be searched), is skipped quietly like a missing one: SFML would print
// an error for each, and the search must never end the client.
bool loadFirstFont(sf::Font& font, std::span<const char* const> files = FONT_FILES);
