#pragma once

// The Windows programs under Wine: each test gets a Wine prefix of its own in a temporary
// folder, removed with its Wine server at the end. Making a prefix costs about 5 s of CPU, so
// one is made per build tree (by the first test that needs it, the others wait for it) and
// each test starts from a copy of it, which takes under a second.
//
//     SKIP_WITHOUT_WINE();
//     wine::Prefix prefix;
//     ChildProcess server(prefix.command(wine::SERVER, {"--headless", "--port", "5200"}), prefix.options());

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// The prefix every test's own is copied from, and the Wine version it was made by (a newer
// Wine makes it again).
inline const std::filesystem::path TEMPLATE = std::filesystem::path(TRAMBOLIX_BINARY_DIR) / "wine-prefix-template";
inline const std::filesystem::path TEMPLATE_VERSION = TEMPLATE / "made-by-wine-version";

inline std::string wineVersion() {
    return ChildProcess::run({"wine", "--version"}, std::chrono::seconds(10)).output;
}

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The template, made now unless it is there already for this Wine. Tests running at once
// take turns on a lock beside it.
inline void ensureTemplate(const ChildProcess::Options& baseOptions) {
    const std::filesystem::path lockPath = TEMPLATE.string() + ".lock";
    const int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        throw std::runtime_error("cannot lock " + lockPath.string());
    }
    const std::string version = wineVersion();
    if (fileText(TEMPLATE_VERSION) != version) {
        std::error_code ignored;
        std::filesystem::remove_all(TEMPLATE, ignored);
        ChildProcess::Options o = baseOptions;
        for (auto& [name, value] : o.environment)
            if (name == "WINEPREFIX") value = TEMPLATE.string();
        ChildProcess::run({"wine", SERVER, "--help"}, PREFIX_DEADLINE, o);
        ChildProcess::run({"wineserver", "-w"}, PREFIX_DEADLINE, o);  // everything written out
        std::ofstream(TEMPLATE_VERSION) << version;
    }
    ::close(lock);  // and so unlocked
}

class Prefix {
public:
    Prefix() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trambolix-wine-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the Wine prefix");
        path_ = pattern;
        ensureTemplate(options());
        copyTemplate();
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
    // Wine's own DLLs (most of a prefix's 700 MB), which no program here writes, are linked;
    // everything else (the registry, the user's folders, the .ini files) is copied.
    void copyTemplate() const {
        namespace fs = std::filesystem;
        const fs::path windows = TEMPLATE / "drive_c" / "windows";
        auto isShared = [&](const fs::path& p) {
            const fs::path relative = p.lexically_relative(windows);
            return !relative.empty() && (*relative.begin() == "system32" || *relative.begin() == "syswow64" ||
                                         *relative.begin() == "winsxs");
        };
        for (auto it = fs::recursive_directory_iterator(TEMPLATE); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path to = fs::path(path_) / it->path().lexically_relative(TEMPLATE);
            if (it->is_symlink()) fs::copy_symlink(it->path(), to);
            else if (it->is_directory()) fs::create_directory(to);
            else {
                std::error_code linkFailed;  // as on two file systems: copied then
                const bool shared = isShared(it->path());
                if (shared) fs::create_hard_link(it->path(), to, linkFailed);
                if (!shared || linkFailed) fs::copy_file(it->path(), to);
            }
        }
    }

    std::string path_;
};

// A parameterized suite whose cases share one prefix: made before the first case (where Wine
// can run), removed after the last.
template <typename Param>
class SuiteWithPrefix : public testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() {
        if (!missingPiece().empty()) return;
        prefix = new Prefix;
        prefix->prepare();
    }
    static void TearDownTestSuite() {
        delete prefix;
        prefix = nullptr;
    }
    static inline Prefix* prefix = nullptr;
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
