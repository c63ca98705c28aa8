// Starts the channel_peer helper as a child process and talks to it one line
// at a time.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvara_test {

class ChannelPeerProcess {
public:
    ChannelPeerProcess();  // starts build/tests/channel_peer
    ~ChannelPeerProcess();  // kills the peer if it still runs
    ChannelPeerProcess(const ChannelPeerProcess&) = delete;
    ChannelPeerProcess& operator=(const ChannelPeerProcess&) = delete;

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
