// Starting the Python stand-in peers from a test and driving them.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kelvara_test {

// A peer program (python3 tests/peers/<script>) run as a child process. Its
// stdout lines "<name> <port>" are collected until it prints "ready".
class PeerProcess {
public:
    PeerProcess(const std::string& script, const std::vector<std::string>& args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The port announced under name ("server", "control", "registry"); -1 when none.
    int Port(const std::string& name) const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::map<std::string, int> ports_;
};

// One line-based control connection to a peer.
class PeerControl {
public:
    explicit PeerControl(int port);
    ~PeerControl();
    PeerControl(const PeerControl&) = delete;
    PeerControl& operator=(const PeerControl&) = delete;

    // Sends one command line; the reply line without its end.
    std::string Command(const std::string& line);
    // The reply split into words ("ok", ...).
    std::vector<std::string> Words(const std::string& line);

private:
    int fd_ = -1;
    std::string pending_;
};

// The message server peer (optionally with its registry) and its control.
class MessageServerPeer {
public:
    explicit MessageServerPeer(const std::vector<std::string>& args = {});
    int ServerPort() const { return process_.Port("server"); }
    int RegistryPort() const { return process_.Port("registry"); }
    pid_t pid() const { return process_.pid(); }
    PeerControl& control() { return control_; }
    std::string Command(const std::string& line) { return control_.Command(line); }
    // Bodies of the captured packets of a type, with whether each arrived
    // inside a compressed packet.
    struct Captured {
        std::string body;
        bool compressed;
    };
    std::vector<Captured> CapturedPackets(int type);
    // When each captured packet of a type arrived (seconds since the epoch),
    // in the order of CapturedPackets.
    std::vector<double> Arrivals(int type);

private:
    PeerProcess process_;
    PeerControl control_;
};

std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace kelvara_test
