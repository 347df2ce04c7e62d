// The scene's font search: candidates that are missing, unloadable or cannot even be
// examined are passed over, and the search goes on to the next one; an installed client
// finds its font from its own folder, wherever it is started.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FontSearch.h"

namespace {

namespace fs = std::filesystem;

// The font the build copies next to the client.
const std::string REAL_FONT = std::string(TRAMBOLIX_BINARY_DIR) + "/client/font.otf";

class FontSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trambolix-fonts-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ASSERT_TRUE(fs::exists(REAL_FONT)) << REAL_FONT;
        // Unexaminable even for root, who may search any folder: "loop" points at itself
        // (ELOOP), and a path component longer than a file name may be (ENAMETOOLONG).
        fs::create_symlink("loop", folder / "loop");
        std::ofstream(folder / "not-a-font.otf") << "these bytes are not a font";
        fs::create_directory(folder / "a-folder.otf");
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string inFolder(const std::string& name) const { return (folder / name).string(); }

    fs::path folder;
};

TEST_F(FontSearchTest, EveryKindOfBadCandidateIsPassedOverForTheNextOne) {
    const std::string tooLong(300, 'n');
    const std::vector<std::string> badCandidates = {
        inFolder("missing/font.otf"),
        inFolder("loop/font.otf"),
        inFolder(tooLong + "/font.otf"),
        inFolder("not-a-font.otf"),
        inFolder("a-folder.otf"),
    };
    for (const std::string& bad : badCandidates) {
        SCOPED_TRACE(bad.substr(0, 80));
        const std::string files[] = {bad, REAL_FONT};
        sf::Font font;
        EXPECT_TRUE(loadFirstFont(font, files));
        EXPECT_EQ(font.getInfo().family, "FreeSans");
    }
}

TEST_F(FontSearchTest, NoFontWhenNoCandidateLoads) {
    const std::string tooLong = inFolder(std::string(300, 'n') + "/font.otf");
    const std::string loop = inFolder("loop/font.otf");
    const std::string missing = inFolder("font.otf");
    const std::string files[] = {loop, tooLong, missing};
    sf::Font font;
    EXPECT_FALSE(loadFirstFont(font, files));
}

// PREFIX/games/trambolix-client finds PREFIX/share/trambolix/font.otf (the package makes it a
// link to the system's font), and a client in the build tree or the Windows zip the font.otf
// beside it; the working directory's candidates come first, as before.
TEST_F(FontSearchTest, FromTheProgramsFolderBesideItOrInItsInstalledTree) {
    fs::create_directories(folder / "prefix/games");
    fs::create_directories(folder / "prefix/share/trambolix");
    fs::create_symlink(REAL_FONT, folder / "prefix/share/trambolix/font.otf");
    const std::vector<std::string> installed = fontCandidates(folder / "prefix/games");
    ASSERT_EQ(installed.size(), std::size(FONT_FILES) + 2);
    EXPECT_EQ(installed[0], FONT_FILES[0]);
    EXPECT_EQ(installed.back(), inFolder("prefix/share/trambolix/font.otf"));
    sf::Font font;
    EXPECT_TRUE(loadFirstFont(font, installed));

    fs::create_symlink(REAL_FONT, folder / "prefix/games/font.otf");
    EXPECT_EQ(fontCandidates(folder / "prefix/games")[std::size(FONT_FILES)], inFolder("prefix/games/font.otf"));

    EXPECT_EQ(fontCandidates({}).size(), std::size(FONT_FILES));
    EXPECT_FALSE(programFolder().empty());
}

}  // namespace
