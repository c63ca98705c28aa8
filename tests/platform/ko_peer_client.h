// Drives a kelvara_ko_peer process: one command line out, one answer line back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

namespace kelvara_test {

class Peer {
public:
    explicit Peer(const std::string& program = TestBinPath("kelvara_ko_peer")) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        plat::SpawnOptions o;
        o.stdinFd = in[0];
        o.stdoutFd = out[1];
        child_ = plat::Spawn({program}, o);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Peer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }
    bool ok() const { return child_.valid(); }
    plat::ChildProcess& child() { return child_; }

    // Sends a command and returns its answer ("" when the peer does not answer in 20 s).
    std::string Cmd(const std::string& line) {
        const std::string msg = line + "\n";
        if (write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return answer;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return "";
            char chunk[512];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    plat::ChildProcess child_;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

// Waits (up to 20 s) until thread `tid` of `pid` sleeps in a futex wait (one or several), so a
// test knows the waiter began before it acts.
inline bool WaitUntilBlockedInFutex(pid_t pid, pid_t tid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    const std::string futex = std::to_string(SYS_futex) + " ";
    const std::string futexv = std::to_string(SYS_futex_waitv) + " ";
    for (int i = 0; i < 2000; ++i) {
        const std::string now = ReadFile(path);
        if (now.rfind(futex, 0) == 0 || now.rfind(futexv, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace kelvara_test
