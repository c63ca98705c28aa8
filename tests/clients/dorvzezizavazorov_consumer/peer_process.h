// A started program whose standard output the test reads line by line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "test_env.h"

namespace sentry_test {

// The test peer program, found beside build/bin (CTest passes only the first
// variable of the test environment list, so KELVARA_TEST_BIN may be missing).
inline std::string PeerPath() {
    const std::filesystem::path bin = kelvara_test::BinPath("sentry_peer");
    return (bin.parent_path().parent_path() / "tests" / "sentry_peer").string();
}

class PeerProcess {
public:
    // withStderr: standard error joins the lines read.
    PeerProcess(const std::vector<std::string>& argv, const std::string& cwd, bool withStderr = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        plat::SpawnOptions opts;
        opts.workingDirectory = cwd;
        opts.stdoutFd = fds[1];
        if (withStderr) opts.stderrFd = fds[1];
        child_ = plat::Spawn(argv, opts);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~PeerProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    plat::ChildProcess& child() { return child_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // Waits until a line equal to `want` has been printed (also earlier).
    bool WaitLine(const std::string& want, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (std::size_t seen = 0;;) {
            for (; seen < lines_.size(); ++seen)
                if (lines_[seen] == want) {
                    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(seen) + 1);
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
        }
    }

    // Waits for a line that starts with `prefix`; returns it ("" on time-out).
    std::string WaitPrefix(const std::string& prefix, int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (std::size_t seen = 0;;) {
            for (; seen < lines_.size(); ++seen)
                if (lines_[seen].compare(0, prefix.size(), prefix) == 0) {
                    std::string line = lines_[seen];
                    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(seen) + 1);
                    return line;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left))) return {};
        }
    }

    // Every line printed so far, waiting up to waitMs for the first one.
    std::vector<std::string> TakeLines(int waitMs) {
        if (lines_.empty()) ReadSome(waitMs);
        while (ReadSome(0)) {
        }
        return std::exchange(lines_, {});
    }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    plat::ChildProcess child_;
    int fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace sentry_test
