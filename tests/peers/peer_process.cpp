/*
 * Starts Python helper scripts as child processes and talks to them from the tests. A script
 * prints lines of a name and a port on its standard output, then "ready"; until that line arrives
 * the constructor of PeerProcess does not return. PeerControl then connects to a port on the
 * loopback address and exchanges one-line commands and replies, and MessageServerPeer joins the
 * two and turns replies into packets and times. Failures to start, connect or answer are thrown as
 * exceptions.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "test_env.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// child.
extern char** environ;

namespace kelvara_test {

namespace {
// Python starts slowly on a loaded machine: a generous limit, only ever
// reached by a peer that fails.
constexpr int kStartTimeoutMs = 120000;
constexpr int kReplyTimeoutMs = 60000;

// Reads one line from fd within the time-out; false at the end or time-out.
bool ReadLine(int fd, std::string& pending, std::string& line, int timeoutMs) {
    // A steady clock keeps the limit right when the system time is changed, and one deadline
    // covers all partial reads of a line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            // Bytes after the newline stay in pending, so the caller must pass the same string
            // again to get the next line.
            pending.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted wait goes back to the deadline check, which decides whether
        // to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}
}  // namespace

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args) {
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 below
    // does not carry the flag and survives.
    if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // "-u" turns off Python's output buffering; otherwise the "ready" line could sit in the child
    // while the parent waits for it.
    std::vector<std::string> argv{"python3", "-u", SourcePath("tests/peers/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a child that exits early shows up as end of
    // file instead of a long wait.
    close(pipefd[1]);
    out_ = pipefd[0];
    if (rc != 0) throw std::runtime_error("cannot start python3");
    std::string pending, line;
    while (ReadLine(out_, pending, line, kStartTimeoutMs)) {
        if (line == "ready") return;
        std::istringstream in(line);
        std::string name;
        int port = -1;
        // Lines that are not a name followed by a number are skipped.
        if (in >> name >> port) ports_[name] = port;
    }
    throw std::runtime_error("peer " + script + " did not say \"ready\" within " +
                             std::to_string(kStartTimeoutMs / 1000) + " s");
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Reaps the child, so no zombie is left behind; this blocks until the script has ended.
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
}

// Returns -1 for a name the script did not announce.
int PeerProcess::Port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? -1 : it->second;
}

PeerControl::PeerControl(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot reach the peer's control port");
}

PeerControl::~PeerControl() {
    if (fd_ >= 0) close(fd_);
}

// Sends one line and waits for one line back, so replies pair with commands only if calls do not
// overlap.
std::string PeerControl::Command(const std::string& line) {
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("control send failed");
    std::string reply;
    if (!ReadLine(fd_, pending_, reply, kReplyTimeoutMs)) throw std::runtime_error("no control reply to " + line);
    return reply;
}

std::vector<std::string> PeerControl::Words(const std::string& line) {
    std::istringstream in(Command(line));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The control port is known only once process_ has been constructed, so process_ must stay
// declared before control_ in the class.
MessageServerPeer::MessageServerPeer(const std::vector<std::string>& args)
    : process_("msg_server.py", args), control_(process_.Port("control")) {}

std::vector<MessageServerPeer::Captured> MessageServerPeer::CapturedPackets(int type) {
    auto words = control_.Words("captured " + std::to_string(type));
    std::vector<Captured> out;
    // The first two words of the reply are skipped. In the others, a leading 'c' sets the flag,
    // the second character is passed over and the rest is hex.
    for (size_t i = 2; i < words.size(); ++i)
        out.push_back({FromHex(words[i].substr(2)), words[i][0] == 'c'});
    return out;
}

std::vector<double> MessageServerPeer::Arrivals(int type) {
    auto words = control_.Words("arrivals " + std::to_string(type));
    std::vector<double> out;
    for (size_t i = 2; i < words.size(); ++i) out.push_back(std::stod(words[i]));
    return out;
}

std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte above 127 could otherwise be negative and index outside the digits;
    // 0xa7 gives "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // Takes whole pairs only, so "abc" yields the single byte 0xab. std::stoi throws if a pair
    // does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace kelvara_test
