// Starts the channel_peer helper as a child process and talks to it one line
// at a time.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvara_test {

class PeerProcess {
public:
    PeerProcess();  // starts build/tests/channel_peer
    ~PeerProcess();  // kills the peer if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Sends one command and waits (generously) for its one-line answer.
    std::string Ask(const std::string& command);
    // Sends a command without waiting; Answer() collects the reply later.
    void Send(const std::string& command);
    std::string Answer();

    void Kill(int signal);
    // Exit status as from waitpid.
    int Wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
};

}  // namespace kelvara_test
