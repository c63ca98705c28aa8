/*
 * Gives tests throwaway folders, a private machine root, and helpers for paths, ports, files and
 * polling. ScopedSysroot builds on TempDir: it makes the folder, starts a watcher on it and only
 * then sets KELVARA_SYSROOT; at the end it ends leftover programs, lets the watcher go and
 * restores the variable before the folder is deleted. That variable belongs to the whole process,
 * so nested scopes must end in reverse order.
 */
#include "test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mounts.h"
#include "root_processes.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kelvara_test {

TempDir::TempDir(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator. With TMPDIR unset or empty and the tag "kv", the template is /tmp/kv-XXXXXX.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // What a program killed outright left mounted here (a Blocker's own
    // mount of its scope) would keep the folder.
    plat::DetachMountsUnder(path_);
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Starts kelvara_reaper --at-eof on `root`; the write end of its standard
// input, which only this process holds.
int StartWatcher(const std::string& root) {
    int fds[2];
    // Close-on-exec keeps the write end out of other programs the test starts. One that inherited
    // it would hold the pipe open after the test's death, and the watcher would never see the end
    // of its input.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = TestBinPath("kelvara_reaper");
    std::vector<std::string> args{program, "--at-eof", root};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Not on the root itself, or it would find itself there.
    std::vector<char*> envp;
    // The 16 characters include the equals sign, so a variable whose name merely starts the same
    // way is kept.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KELVARA_SYSROOT=", 16) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // The test runner reads the test's output until every holder is gone.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    int status = 0;
    // It returns once it has left for a process of its own.
    if (rc == 0) waitpid(pid, &status, 0);
    // A zero status says that the program ran and its first process left after forking; what the
    // detached one does later is not seen here.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(fds[1]);
        throw std::runtime_error("cannot start " + program);
    }
    return fds[1];
}

}  // namespace

ScopedSysroot::ScopedSysroot() : dir_("kvsys") {
    if (const char* old = std::getenv("KELVARA_SYSROOT")) {
        had_old_ = true;
        old_ = old;
    }
    // Started before the variable changes, so if this throws, the environment is as it was.
    watcher_ = StartWatcher(dir_.path());
    setenv("KELVARA_SYSROOT", dir_.path().c_str(), 1);
}

ScopedSysroot::~ScopedSysroot() {
    // The watcher is still alive during this, so a test killed here is cleaned up after as well.
    // The folder goes last, as a member destroyed after this body.
    const auto left = EndProcessesUnder({dir_.path()});
    EXPECT_TRUE(left.empty()) << "still running on the test's machine root " << dir_.path()
                              << " at its end, ended now: " << Describe(left);
    close(watcher_);
    if (had_old_)
        setenv("KELVARA_SYSROOT", old_.c_str(), 1);
    else
        unsetenv("KELVARA_SYSROOT");
}

static std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

#ifndef KELVARA_DEFAULT_BIN
#define KELVARA_DEFAULT_BIN "build/bin"
#define KELVARA_DEFAULT_TEST_BIN "build/tests"
#define KELVARA_DEFAULT_SOURCE "."
#endif

std::string BinPath(const std::string& name) { return EnvOr("KELVARA_BIN", KELVARA_DEFAULT_BIN) + "/" + name; }
std::string TestBinPath(const std::string& name) {
    return EnvOr("KELVARA_TEST_BIN", KELVARA_DEFAULT_TEST_BIN) + "/" + name;
}
std::string SourcePath(const std::string& rel) { return EnvOr("KELVARA_SOURCE", KELVARA_DEFAULT_SOURCE) + "/" + rel; }

int UnusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The port stays 0, which asks the kernel to pick a free one; getsockname then tells which.
    // Closing the socket gives it up again, so another program may take it before the test does.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void DropFile(const std::string& path, const std::string& bytes) {
    WriteFile(path + ".part", bytes);
    // The .part file lies in the same folder, hence on the same filesystem, where rename replaces
    // the target in one step. WriteFile has closed it by then.
    std::filesystem::rename(path + ".part", path);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs) {
    // Counts only the sleeps, not the time spent in done, and needs a positive stepMs to advance.
    // With timeoutMs 120 and stepMs 50 it asks at 0, 50 and 100, then a last time at 150.
    for (int waited = 0; waited < timeoutMs; waited += stepMs) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return done();
}

}  // namespace kelvara_test
