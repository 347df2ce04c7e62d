#pragma once

// The Windows programs under Wine: each test gets a Wine prefix of its own in a temporary
// folder (made on the first start, about 5 s), removed with its Wine server at the end.
//
//     SKIP_WITHOUT_WINE();
//     wine::Prefix prefix;
//     ChildProcess server(prefix.command(wine::SERVER, {"--headless", "--port", "5200"}), prefix.options());

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"

namespace wine {

inline const std::string SERVER = std::string(TRAMBOLIX_WINDOWS_DIR) + "/server/trambolix-server.exe";
inline const std::string CLIENT = std::string(TRAMBOLIX_WINDOWS_DIR) + "/client/trambolix-client.exe";
// The first start of a prefix makes it; this is far beyond what that takes.
constexpr auto PREFIX_DEADLINE = std::chrono::seconds(60);

inline bool onPath(const std::string& program) {
    return ChildProcess::run({"sh", "-c", "command -v " + program}, std::chrono::seconds(5)).status->exitedWith(0);
}

// Why the Windows programs cannot run here, in one line; empty when they can.
inline std::string missingPiece() {
    if (!onPath("wine") || !onPath("wineserver")) return "Wine is not installed (apt-get install wine wine64)";
    struct stat st {};
    for (const std::string& program : {SERVER, CLIENT})
        if (::stat(program.c_str(), &st) != 0) return program + " is not built (./trambolix windows builds it)";
    return "";
}

class Prefix {
public:
    Prefix() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trambolix-wine-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the Wine prefix");
        path_ = pattern;
    }
    ~Prefix() {
        ChildProcess::run({"wineserver", "-k"}, std::chrono::seconds(10), options());
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Prefix(const Prefix&) = delete;
    Prefix& operator=(const Prefix&) = delete;

    // The environment for a Windows program (and `more` on top of it). No Mono or Gecko:
    // the prefix is made without asking to install them.
    ChildProcess::Options options(std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) const {
        ChildProcess::Options o;
        o.environment = {{"WINEPREFIX", path_}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        o.environment.insert(o.environment.end(), more.begin(), more.end());
        return o;
    }
    std::vector<std::string> command(const std::string& program, std::vector<std::string> args) const {
        std::vector<std::string> argv{"wine", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Makes the prefix now, so the tests' own deadlines do not include it.
    void prepare() const {
        ChildProcess::run(command(SERVER, {"--help"}), PREFIX_DEADLINE, options());
    }

private:
    std::string path_;
};

// Windows console lines end with CR LF; the Linux programs' with LF.
inline std::string withoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

}  // namespace wine

#define SKIP_WITHOUT_WINE()                                                        \
    do {                                                                           \
        if (const std::string missing = wine::missingPiece(); !missing.empty())    \
            GTEST_SKIP() << missing;                                               \
    } while (false)
