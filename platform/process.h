// Processes: starting programs (never through a shell), killing and reaping
// them through pidfds so a reused pid is never hit, the process list, and the
// single-instance lock.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat {

// The account a child runs under (CreateProcessAsUser): only root may give one.
struct UserCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

struct SpawnOptions {
    std::string workingDirectory;          // empty: the caller's
    bool inheritEnvironment = true;        // false: only `environment`
    std::vector<std::string> environment;  // "NAME=value", added to or replacing inherited ones
    int stdinFd = -1;                      // -1: the caller's; otherwise dup'ed onto 0, 1, 2
    int stdoutFd = -1;
    int stderrFd = -1;
    bool newSession = false;               // the child leads a session of its own (services)
    // Set: the child drops to this account before it runs the program, and
    // inherits no descriptor beyond 0, 1 and 2.
    std::optional<UserCredentials> runAs;
};

// A started child. Destroying a child that still runs kills and reaps it,
// unless Detach() was called.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool valid() const { return pidfd_ >= 0; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    // Signals the child by pidfd; false once it has been reaped.
    bool Kill(int sig = SIGKILL);
    // WAIT_OBJECT_0 once the child has ended and was reaped, WAIT_TIMEOUT, or WAIT_FAILED.
    DWORD Wait(DWORD milliseconds = INFINITE);
    bool reaped() const { return reaped_; }
    // After a reap: the exit code of a normal exit, or 128 + signal.
    int exitCode() const { return exitCode_; }
    int termSignal() const { return termSignal_; }  // 0 for a normal exit
    // Leaves the child running on its own; it is reaped by ReapDetachedChildren.
    void Detach();

private:
    friend ChildProcess Spawn(const std::vector<std::string>&, const SpawnOptions&);
    void End();
    void Reset();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int exitCode_ = -1;
    int termSignal_ = 0;
};

// Starts argv[0] (an absolute path; no PATH search, no shell) with argv.
// Signals start at their defaults with nothing blocked. On failure the result
// is not valid() and GetLastError() tells why (ERROR_FILE_NOT_FOUND, ...).
ChildProcess Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs a program to its end and collects its standard output.
// Returns FALSE if it could not be started or did not end within the time.
BOOL RunAndCapture(const std::vector<std::string>& argv, std::string* output, int* exitCode,
                   DWORD milliseconds = INFINITE, const SpawnOptions& options = {});

// An installer's "success, restart needed". A Linux exit status has 8 bits,
// so an installer says it the Debian way: it exits 0 and creates
// /run/reboot-required.
constexpr int kExitSuccessRestartRequired = 3010;

// Runs an installer to its end. Its exit code; kExitSuccessRestartRequired
// when it exited 0 and $KELVARA_SYSROOT/run/reboot-required appeared or
// changed during the run; -1 when it could not be started (GetLastError()
// tells why) or waited for.
int RunInstaller(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Reaps detached children that have ended.
void ReapDetachedChildren();

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parentPid = 0;
    std::string imagePath;  // canonical executable path; "" when unknown (kernel threads, no access)
    std::string imageName;  // last component of imagePath, or the kernel's short name
};

std::vector<ProcessEntry> ListProcesses();
// readlink /proc/PID/exe without " (deleted)"; "" when unknown.
std::string ProcessImagePath(pid_t pid);
// Processes whose image path is exactly `imagePath`.
std::vector<pid_t> FindProcessesByImagePath(const std::string& imagePath);
// Signals every process (except the caller) whose image path is exactly
// `imagePath`, each through a pidfd checked again after opening. Returns the count.
int KillProcessesByImagePath(const std::string& imagePath, int sig = SIGKILL);
// Signals the one process `pid` through a pidfd, only while its image path is
// exactly `imagePath` (a reused pid is never hit). FALSE when it is not there.
BOOL KillProcess(pid_t pid, const std::string& imagePath, int sig = SIGTERM);

struct SECURITY_ATTRIBUTES;

// A program refuses to run twice: an exclusive lock on "<programName>.lock" in
// the object folder, held until Release or the process ends. With
// interactiveUser attributes it is a record lock on a byte (one per program
// name) of the desktop-facing folder's own lock file, which root made 0660
// for the group "kelvara": any member's copy finds another member's, and no
// member can make the lock a file of their own.
class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock() { Release(); }
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // FALSE when another process holds it (ERROR_ALREADY_EXISTS) or on error.
    BOOL Acquire(const std::string& programName, const SECURITY_ATTRIBUTES* sa = nullptr);
    void Release();
    bool held() const { return fd_ >= 0; }

    // Tests only: called with the lock file's path between its open and its
    // lock, so a test can make another process's sweep fall at that moment.
    static inline void (*betweenOpenAndLock)(const std::string& path) = nullptr;

private:
    int fd_ = -1;
};

}  // namespace plat
