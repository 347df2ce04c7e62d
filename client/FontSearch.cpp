#include "FontSearch.h"

#include <filesystem>
#include <system_error>

bool loadFirstFont(sf::Font& font, std::span<const char* const> files) {
    for (const char* file : files) {
        std::error_code unexaminable;
        if (!std::filesystem::exists(file, unexaminable)) continue;
        if (font.loadFromFile(file)) return true;
    }
    return false;
}
