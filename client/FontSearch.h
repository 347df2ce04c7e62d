#pragma once

// Finding the font the scene draws its texts with.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <SFML/Graphics/Font.hpp>

#include "SceneLogic.h"

// Where the font lies relative to the program's folder: next to it (the build tree, the
// Windows zip), or in the data folder of an installed tree (PREFIX/games or PREFIX/bin beside
// PREFIX/share/trambolix).
constexpr const char* FONT_BESIDE_PROGRAM = "font.otf";
constexpr const char* FONT_IN_INSTALLED_TREE = "../share/trambolix/font.otf";

// The folder that holds the running program; empty when the system does not say.
std::filesystem::path programFolder();

// Every place the font is looked for, in order: FONT_FILES in the working directory, then
// beside the program and in its installed tree, when `programFolder` is known.
std::vector<std::string> fontCandidates(const std::filesystem::path& programFolder);

// Loads into `font` the first of `files` that loads, and says whether one did. A file that
// is missing, or whose path cannot even be examined (a symlink loop, a name too long, a
// folder that cannot be searched), is skipped quietly like a missing one: SFML would print
// an error for each, and the search must never end the client.
bool loadFirstFont(sf::Font& font, std::span<const std::string> files);
