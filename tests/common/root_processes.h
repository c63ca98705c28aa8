// The programs a test started, found by the folders it made: whatever runs
// from under them, from their folders, or on their machine root, started
// directly or through the program under test (a service of the private
// machine runs detached, in a session of its own, yet keeps the root in its
// environment).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvara_test {

struct RootProcess {
    pid_t pid = 0;
    std::string exe;  // its executable; "" when unknown
};

// Processes other than the caller whose executable or current folder lies
// under one of `roots`, or whose KELVARA_SYSROOT does.
std::vector<RootProcess> ProcessesUnder(const std::vector<std::string>& roots);

// Kills them (SIGKILL through a pidfd, the process checked again once it is
// pinned) round after round until none is left or timeoutMs have passed,
// sparing `spared` too (a test whose current folder went there). Returns
// those found at the first look.
std::vector<RootProcess> EndProcessesUnder(const std::vector<std::string>& roots, int timeoutMs = 30000,
                                           pid_t spared = 0);

// "spawnmon (pid 123), ..." for a failure message.
std::string Describe(const std::vector<RootProcess>& processes);

// The names of the threads of process `pid`, as ps and /proc show them.
std::vector<std::string> ThreadNames(pid_t pid);

}  // namespace kelvara_test
