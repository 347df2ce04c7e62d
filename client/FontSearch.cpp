#include "FontSearch.h"

#include <exception>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

std::filesystem::path programFolder() {
#ifdef _WIN32
    // A path that fills the buffer may have been cut short: then the folder is unknown.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::filesystem::path(path, path + length).parent_path();
#else
    std::error_code unreadable;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", unreadable);
    if (unreadable) return {};
    return program.parent_path();
#endif
}

std::vector<std::string> fontCandidates(const std::filesystem::path& folder) {
    std::vector<std::string> files(std::begin(FONT_FILES), std::end(FONT_FILES));
    if (folder.empty()) return files;
    try {
        files.push_back((folder / FONT_BESIDE_PROGRAM).string());
        files.push_back((folder / FONT_IN_INSTALLED_TREE).lexically_normal().string());
    } catch (const std::exception&) {
        // A Windows folder name that has no narrow spelling: only the working directory is left.
    }
    return files;
}

bool loadFirstFont(sf::Font& font, std::span<const std::string> files) {
    for (const std::string& file : files) {
        std::error_code unexaminable;
        if (!std::filesystem::exists(file, unexaminable)) continue;
        if (font.loadFromFile(file)) return true;
    }
    return false;
}
