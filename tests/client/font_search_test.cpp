// The scene's font search: candidates that are missing, unloadable or cannot even be
// examined are passed over, and the search goes on to the next one.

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
        const char* files[] = {bad.c_str(), REAL_FONT.c_str()};
        sf::Font font;
        EXPECT_TRUE(loadFirstFont(font, files));
        EXPECT_EQ(font.getInfo().family, "FreeSans");
    }
}

TEST_F(FontSearchTest, NoFontWhenNoCandidateLoads) {
    const std::string tooLong = inFolder(std::string(300, 'n') + "/font.otf");
    const std::string loop = inFolder("loop/font.otf");
    const std::string missing = inFolder("font.otf");
    const char* files[] = {loop.c_str(), tooLong.c_str(), missing.c_str()};
    sf::Font font;
    EXPECT_FALSE(loadFirstFont(font, files));
}

}  // namespace
