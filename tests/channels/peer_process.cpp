/*
 * Runs a helper program as a child and exchanges text lines with it over two pipes, one to its
 * standard input and one from its standard output. Commands and answers carry no numbers, so they
 * pair up by order alone: a caller that uses Send owes one Answer before its next Ask.
 */
#include "tests/channels/peer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "test_env.h"

namespace kelvara_test {

namespace {
constexpr int kAnswerTimeoutMs = 60000;
}

ChannelPeerProcess::ChannelPeerProcess() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string path = TestBinPath("channel_peer");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        // Reached when execv fails; _exit skips the exit handlers copied from the test process.
        _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, read can report end of file once the peer has gone.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Writing to an ended peer now fails in write, so Send throws instead of the signal ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
}

ChannelPeerProcess::~ChannelPeerProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ChannelPeerProcess::Send(const std::string& command) {
    std::string line = command + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(to_, p, left);
        if (n <= 0) throw std::runtime_error("peer does not take commands");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string ChannelPeerProcess::Answer() {
    for (;;) {
        std::size_t nl = buffered_.find('\n');
        // One read may bring several lines: from "ok\ndone\n" this returns "ok" and keeps "done\n"
        // for the next call.
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        pollfd pfd{from_, POLLIN, 0};
        if (poll(&pfd, 1, kAnswerTimeoutMs) <= 0) return "<no answer>";
        char buf[65536];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return "<peer ended>";
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string ChannelPeerProcess::Ask(const std::string& command) {
    Send(command);
    return Answer();
}

void ChannelPeerProcess::Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int ChannelPeerProcess::Wait() {
    int status = -1;
    if (pid_ > 0) {
        waitpid(pid_, &status, 0);
        // Forgetting the reaped id keeps Kill and the destructor from signalling a process that
        // may since have received the same number; a second Wait returns -1.
        pid_ = -1;
    }
    return status;
}

}  // namespace kelvara_test
