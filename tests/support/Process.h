#pragma once

// Runs a program as a child process with its standard streams on pipes: read its output
// line by line with deadlines, write to its input, send it signals, collect its exit status.
// The destructor kills a child that is still running, so a failed test leaves nothing behind.
//
//     ChildProcess server({SERVER_PROGRAM, "--headless", "--port", "5200"});
//     auto line = server.waitForLine("IP address", std::chrono::seconds(5));
//     server.sendSignal(SIGTERM);
//     auto status = server.waitForExit(std::chrono::seconds(5));   // status->exitedWith(0)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

struct ExitStatus {
    bool exited = false;  // ended by exit (code), else killed by a signal (signal)
    int code = 0;
    int signal = 0;

    bool exitedWith(int expected) const { return exited && code == expected; }
    std::string describe() const {
        return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(signal);
    }
};

struct ChildProcessOptions {
    // Changes to our environment: a value sets the variable, no value removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string workingDirectory;  // empty: ours
    bool pipeInput = false;        // standard input from writeInput(); else /dev/null
    // The pipe of standard output holds about this many bytes (at least a page) rather than
    // the system's 64 KiB: a console that is full after a few lines while nobody reads it.
    int outputPipeBytes = 0;
    std::vector<int> inheritedFds;  // our descriptors the child keeps, as they are
    // The child leads a process group of its own, and the destructor kills the whole group:
    // for a script whose own children (a build, say) must not outlive a failed test.
    bool ownProcessGroup = false;
};

class ChildProcess {
public:
    using Milliseconds = std::chrono::milliseconds;

    using Options = ChildProcessOptions;

    // What run() gives back.
    struct Result {
        std::optional<ExitStatus> status;  // none: still running at the deadline (then killed)
        std::string output;
        std::string errors;
    };

    explicit ChildProcess(std::vector<std::string> argv, Options options = {}) { launch(std::move(argv), options); }
    ~ChildProcess() {
        if (pid_ > 0 && ownProcessGroup_) ::kill(-pid_, SIGKILL);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
        }
        closeFd(inFd_);
        closeFd(outFd_);
        closeFd(errFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs a program to its end (or kills it at the deadline) and collects its output.
    static Result run(std::vector<std::string> argv, Milliseconds timeout, Options options = {}) {
        ChildProcess child(std::move(argv), std::move(options));
        Result result;
        result.status = child.waitForExit(timeout);
        if (!result.status) {
            child.sendSignal(SIGKILL);
            child.waitForExit(Milliseconds(2000));
        }
        const auto deadline = Clock::now() + Milliseconds(1000);
        while ((child.outFd_ >= 0 || child.errFd_ >= 0) && Clock::now() < deadline) child.pump(Milliseconds(50));
        result.output = std::move(child.out_);
        result.errors = std::move(child.err_);
        return result;
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output without its '\n'; none at the deadline, or at the end
    // of the output with nothing left (a last line without '\n' is still returned).
    std::optional<std::string> readLine(Milliseconds timeout) { return nextLine(out_, outFd_, timeout, outputLines_); }
    std::optional<std::string> readErrorLine(Milliseconds timeout) {
        return nextLine(err_, errFd_, timeout, errorLines_);
    }

    // Reads output lines until one contains `text`; that line, or none at the deadline.
    std::optional<std::string> waitForLine(std::string_view text, Milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            std::optional<std::string> line = readLine(remaining(deadline));
            if (!line) return std::nullopt;
            if (line->find(text) != std::string::npos) return line;
        }
    }

    // Every line read so far by readLine / waitForLine (and readErrorLine).
    const std::vector<std::string>& outputLines() const { return outputLines_; }
    const std::vector<std::string>& errorLines() const { return errorLines_; }

    void writeInput(std::string_view text) {
        if (inFd_ < 0) throw std::logic_error("standard input is not a pipe (Options::pipeInput)");
        while (!text.empty()) {
            const ssize_t n = ::write(inFd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
            text.remove_prefix(static_cast<size_t>(n));
        }
    }
    void closeInput() { closeFd(inFd_); }

    void sendSignal(int signalNumber) {
        if (pid_ > 0 && !status_) ::kill(pid_, signalNumber);
    }

    // The exit status once the child has ended; none if it still runs at the deadline.
    // Keeps draining the pipes meanwhile, so a chatty child cannot block on a full pipe.
    std::optional<ExitStatus> waitForExit(Milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                ExitStatus s;
                s.exited = WIFEXITED(raw);
                s.code = s.exited ? WEXITSTATUS(raw) : 0;
                s.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
                status_ = s;
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            pump(std::min(Milliseconds(5), remaining(deadline)));
            if (outFd_ < 0 && errFd_ < 0) std::this_thread::sleep_for(Milliseconds(2));
        }
        return status_;
    }

    bool running() {
        if (status_) return false;
        return !waitForExit(Milliseconds(0));
    }

private:
    using Clock = std::chrono::steady_clock;

    static Milliseconds remaining(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        return left.count() > 0 ? left : Milliseconds(0);
    }

    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    static std::string findProgram(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        while (true) {
            const size_t colon = dirs.find(':');
            std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (colon == std::string_view::npos) return name;
            dirs.remove_prefix(colon + 1);
        }
    }

    void launch(std::vector<std::string> argv, const Options& options) {
        if (argv.empty()) throw std::invalid_argument("no program to run");
        const std::string program = findProgram(argv[0]);

        // Everything the child needs is built before fork: after it, only exec-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry = *e;
            const std::string_view name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& change : options.environment) changed = changed || change.first == name;
            if (!changed) env.emplace_back(entry);
        }
        for (const auto& change : options.environment) {
            if (change.second) env.push_back(change.first + "=" + *change.second);
        }
        std::vector<char*> argvPointers;
        for (std::string& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (std::string& e : env) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);

        int in[2] = {-1, -1}, out[2], err[2], exec[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0 ||
            (options.pipeInput && ::pipe2(in, O_CLOEXEC) != 0)) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        if (options.outputPipeBytes > 0) ::fcntl(out[1], F_SETPIPE_SZ, options.outputPipeBytes);
        const int devNull = options.pipeInput ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const char* workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        ownProcessGroup_ = options.ownProcessGroup;
        if (pid_ == 0) {
            ::dup2(options.pipeInput ? in[0] : devNull, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            for (int fd : options.inheritedFds) ::fcntl(fd, F_SETFD, 0);
            if (options.ownProcessGroup) ::setpgid(0, 0);
            // A test harness may have ignored or blocked signals; the child starts clean.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int failure = 0;
            if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) {
                failure = errno;
            } else {
                ::execve(program.c_str(), argvPointers.data(), envPointers.data());
                failure = errno;
            }
            [[maybe_unused]] ssize_t ignored = ::write(exec[1], &failure, sizeof failure);
            ::_exit(127);
        }
        if (ownProcessGroup_) ::setpgid(pid_, pid_);  // also here: the group exists before any kill
        ::close(out[1]);
        ::close(err[1]);
        ::close(exec[1]);
        if (in[0] >= 0) ::close(in[0]);
        if (devNull >= 0) ::close(devNull);
        inFd_ = in[1];
        outFd_ = out[0];
        errFd_ = err[0];
        ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
        ::fcntl(errFd_, F_SETFL, O_NONBLOCK);

        int failure = 0;
        ssize_t n;
        while ((n = ::read(exec[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
        ::close(exec[0]);
        if (n == static_cast<ssize_t>(sizeof failure)) {
            waitForExit(Milliseconds(1000));
            throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(failure));
        }
    }

    // Waits up to `timeout` for output on either pipe and appends what arrives.
    void pump(Milliseconds timeout) {
        pollfd fds[2];
        nfds_t count = 0;
        if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
        if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
        if (count == 0) return;
        if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const bool isOut = fds[i].fd == outFd_;
            readAvailable(isOut ? outFd_ : errFd_, isOut ? out_ : err_);
        }
    }

    static void readAvailable(int& fd, std::string& buffer) {
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) closeFd(fd);  // the child closed its end: no more output
            return;
        }
    }

    std::optional<std::string> nextLine(std::string& buffer, const int& fd, Milliseconds timeout,
                                        std::vector<std::string>& seen) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const size_t newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                seen.push_back(line);
                return line;
            }
            if (fd < 0) {
                if (buffer.empty()) return std::nullopt;
                std::string line = std::move(buffer);
                buffer.clear();
                seen.push_back(line);
                return line;
            }
            const Milliseconds left = remaining(deadline);
            if (left.count() == 0 && !readyNow(fd)) return std::nullopt;
            pump(left);
        }
    }

    static bool readyNow(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    pid_t pid_ = -1;
    bool ownProcessGroup_ = false;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::vector<std::string> outputLines_;
    std::vector<std::string> errorLines_;
    std::optional<ExitStatus> status_;
};
