/*
 * Starts child processes and follows them through pidfds, finds and signals other processes by the
 * path of their executable, and keeps a program to one running copy with file locks. Spawn returns
 * a ChildProcess that owns the pidfd; running an installer and capturing output are built on it.
 * Destroying a ChildProcess kills and reaps a child not yet waited for, unless Detach has moved
 * its pidfd to a process-wide list, which a later Spawn clears of ended children.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/proc_stat.h"
#include "platform/sysroot.h"

extern char** environ;

#ifndef P_PIDFD
// For headers without the name; 3 is the value the kernel's waitid takes for a pidfd.
#define P_PIDFD 3
#endif

namespace plat {
namespace {

// Milliseconds left of `ms` since `start` on CLOCK_MONOTONIC; -1 for INFINITE.
int RemainingMs(const timespec& start, DWORD ms) {
    if (ms == INFINITE) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s is
    // 2000 - 800 = 1200 ms spent, which leaves 300 of 1500.
    const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    return spent >= ms ? 0 : static_cast<int>(ms - spent);
}

// The kernel opens a pidfd close-on-exec, so programs started later do not inherit it.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::mutex g_detachedLock;
// The list is allocated once and never freed, so it can still be used while static objects are
// being destroyed. Callers hold g_detachedLock.
std::vector<int>& Detached() {
    static auto* v = new std::vector<int>;
    return *v;
}

// An entry without '=' is its own name: find gives npos and substr then takes the whole string.
std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnvironment(const SpawnOptions& o) {
    std::vector<std::string> env;
    if (o.inheritEnvironment)
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    // An added entry replaces those of the same name, so PATH=/b drops an inherited PATH=/a. Among
    // added entries of one name the last wins.
    for (const auto& add : o.environment) {
        const std::string name = EnvName(add);
        std::erase_if(env, [&](const std::string& cur) { return EnvName(cur) == name; });
        env.push_back(add);
    }
    return env;
}

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged. The
// closing null is what exec expects.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// fork and exec for a child that changes account on the way (posix_spawn
// cannot). Between fork and exec only async-signal-safe calls; a failure there
// travels back as errno through a close-on-exec pipe.
pid_t ForkExecAs(const std::vector<char*>& argv, const std::vector<char*>& envp, const SpawnOptions& o, int* err) {
    // The caller must have checked that runAs is set.
    const UserCredentials& who = *o.runAs;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *err = errno;
        return -1;
    }
    const char* cwd = o.workingDirectory.empty() ? nullptr : o.workingDirectory.c_str();
    const pid_t pid = fork();
    if (pid < 0) {
        *err = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        struct sigaction dfl {};
        // Ignored signals and the signal mask survive an exec, so both are put back here. The
        // calls for SIGKILL and SIGSTOP fail, which does not matter.
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Holds the first error; once it is set, the remaining steps are skipped and it is what
        // the parent gets to see.
        int e = 0;
        if (o.stdinFd >= 0 && dup2(o.stdinFd, 0) < 0) e = errno;
        if (!e && o.stdoutFd >= 0 && dup2(o.stdoutFd, 1) < 0) e = errno;
        if (!e && o.stderrFd >= 0 && dup2(o.stderrFd, 2) < 0) e = errno;
        if (!e && o.newSession && setsid() < 0) e = errno;
        // Groups and gid come before the uid: once the uid is no longer root, the process has lost
        // the right to change them.
        if (!e && setgroups(who.groups.size(), who.groups.data()) != 0) e = errno;
        if (!e && setgid(who.gid) != 0) e = errno;
        if (!e && setuid(who.uid) != 0) e = errno;
        // The drop must be for good.
        if (!e && who.uid != 0 && setuid(0) == 0) e = EPERM;
        // Done after the change of account, so the new user's rights decide whether the folder can
        // be entered.
        if (!e && cwd && chdir(cwd) != 0) e = errno;
        // Marks the descriptors from 3 up close-on-exec instead of closing them, because the
        // report pipe is still needed if execve fails.
        if (!e && syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) e = errno;
        // argv[0] is taken as a path and not looked up in PATH. execve returns only on failure.
        if (!e) execve(argv[0], argv.data(), envp.data());
        if (!e) e = errno;
        (void)!write(report[1], &e, sizeof e);
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    // While the parent held its own write end, the read below would never see the end of the pipe
    // after a successful exec.
    close(report[1]);
    int childErr = 0;
    ssize_t n;
    do {
        // A successful exec closes the child's write end and gives 0 bytes here; a full int means
        // a step failed.
        n = read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        // The failed child is reaped here, since the caller gets no pid to wait for.
        waitpid(pid, nullptr, 0);
        *err = childErr;
        return -1;
    }
    return pid;
}

}  // namespace

ChildProcess::~ChildProcess() { End(); }

// Blocks until a killed child is really gone. For a child already reaped it only closes the pidfd.
void ChildProcess::End() {
    if (valid() && !reaped_) {
        Kill(SIGKILL);
        Wait(INFINITE);
    }
    Reset();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), reaped_(o.reaped_), exitCode_(o.exitCode_), termSignal_(o.termSignal_) {
    // The source gives up the descriptor, so only the new object closes it.
    o.pid_ = -1;
    o.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped before the new one moves in; the self-check
        // above keeps an object from killing its own child.
        End();
        pid_ = o.pid_;
        pidfd_ = o.pidfd_;
        reaped_ = o.reaped_;
        exitCode_ = o.exitCode_;
        termSignal_ = o.termSignal_;
        o.pid_ = -1;
        o.pidfd_ = -1;
    }
    return *this;
}

// Clears only the pid and the pidfd; the exit code and signal of a reaped child stay as they were.
void ChildProcess::Reset() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

bool ChildProcess::Kill(int sig) {
    // Refuses once the child is reaped. Until then the pidfd makes sure the signal cannot reach a
    // process that reused the pid.
    if (!valid() || reaped_) return false;
    return PidfdSignal(pidfd_, sig) == 0;
}

DWORD ChildProcess::Wait(DWORD ms) {
    if (!valid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The exit status can be collected only once, so later calls answer from the stored result.
    if (reaped_) return WAIT_OBJECT_0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not start the full time again.
        // With ms 0 the child is looked at once without waiting.
        const int timeout = RemainingMs(start, ms);
        pollfd p{pidfd_, POLLIN, 0};
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        if (r == 0) return WAIT_TIMEOUT;
        siginfo_t si{};
        // The pidfd turns readable when the child ends; this call then reaps it and fetches its
        // status.
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED) != 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        reaped_ = true;
        if (si.si_code == CLD_EXITED) {
            exitCode_ = si.si_status;
            termSignal_ = 0;
        } else {
            // A death by signal becomes 128 plus its number, as shells report it: SIGKILL (9)
            // gives 137.
            termSignal_ = si.si_status;
            exitCode_ = 128 + si.si_status;
        }
        return WAIT_OBJECT_0;
    }
}

// Lets the child run on after this object is gone. The pidfd is kept in the list, so that the
// child can still be reaped when it ends.
void ChildProcess::Detach() {
    if (valid() && !reaped_) {
        std::lock_guard<std::mutex> g(g_detachedLock);
        Detached().push_back(pidfd_);
        // Cleared before Reset, which would otherwise close the descriptor the list now owns.
        pidfd_ = -1;
        pid_ = -1;
    }
    Reset();
}

void ReapDetachedChildren() {
    std::lock_guard<std::mutex> g(g_detachedLock);
    auto& v = Detached();
    for (auto it = v.begin(); it != v.end();) {
        siginfo_t si{};
        // With WNOHANG, waitid also returns 0 when the child is still running; only a pid filled
        // in here shows that it ended.
        si.si_pid = 0;
        const int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(*it), &si, WEXITED | WNOHANG);
        // ECHILD means there is no such child left to wait for, so the entry goes as well. After
        // other errors it stays for the next call.
        if ((r == 0 && si.si_pid != 0) || (r != 0 && errno == ECHILD)) {
            close(*it);
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

// On failure the result is not valid() and the last error tells why. argv[0] must be a path, as
// PATH is not searched on either way of starting.
ChildProcess Spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
    ChildProcess child;
    if (argv.empty() || argv[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return child;
    }
    // Done at each start, so ended detached children do not pile up as zombies.
    ReapDetachedChildren();
    // Copied because exec takes pointers to writable characters, and `argv` is const.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = BuildEnvironment(o);
    auto cargs = CStrings(args);
    auto cenv = CStrings(env);

    pid_t pid = -1;
    if (o.runAs) {
        int err = 0;
        pid = ForkExecAs(cargs, cenv, o, &err);
        if (pid < 0) {
            SetLastError(ErrorFromErrno(err));
            return child;
        }
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        if (o.stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdinFd, 0);
        if (o.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdoutFd, 1);
        if (o.stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stderrFd, 2);
        if (!o.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workingDirectory.c_str());
        // The child starts clean: we ignore SIGPIPE and may block signals.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (o.newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);

        const int r = posix_spawn(&pid, args[0].c_str(), &fa, &attr, cargs.data(), cenv.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number itself; errno is not the place to look.
        if (r != 0) {
            SetLastError(ErrorFromErrno(r));
            return child;
        }
    }
    // Our unreaped child cannot be replaced by another process, so this pidfd is its own.
    const int fd = PidfdOpen(pid);
    if (fd < 0) {
        const int e = errno;
        // Without a pidfd the child could be neither waited for nor signalled by ChildProcess, so
        // it is not left running.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        SetLastError(ErrorFromErrno(e));
        return child;
    }
    child.pid_ = pid;
    child.pidfd_ = fd;
    SetLastError(ERROR_SUCCESS);
    return child;
}

namespace {

// What tells a change of the restart flag: it may be created, touched or
// written anew during the run.
struct FlagState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    off_t size = 0;
};

// A flag that cannot be read counts as missing.
FlagState ReadFlag(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size};
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Returns -1 when the program cannot be started or waited for, and a non-zero exit code as it is.
// Success turns into kExitSuccessRestartRequired only when the flag changed during the run: one
// left from earlier and untouched does not count, nor does one that was removed.
int RunInstaller(const std::vector<std::string>& argv, const SpawnOptions& options) {
    const std::string flag = SysPath("/run/reboot-required");
    const FlagState before = ReadFlag(flag);
    ChildProcess child = Spawn(argv, options);
    if (!child.valid()) return -1;
    if (child.Wait(INFINITE) != WAIT_OBJECT_0) return -1;
    const int code = child.exitCode();
    if (code != 0) return code;
    const FlagState after = ReadFlag(flag);
    // Device and inode show a replaced file, the times and size one that was rewritten. ctime also
    // moves when a program sets mtime back.
    const bool changed = after.exists && (!before.exists || after.dev != before.dev || after.ino != before.ino ||
                                          !SameTime(after.mtime, before.mtime) ||
                                          !SameTime(after.ctime, before.ctime) || after.size != before.size);
    return changed ? kExitSuccessRestartRequired : 0;
}

BOOL RunAndCapture(const std::vector<std::string>& argv, std::string* output, int* exitCode, DWORD ms,
                   const SpawnOptions& options) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs; the child gets its copy of the
    // write end as descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    SpawnOptions o = options;
    // Replaces a stdoutFd given by the caller. stderr is captured only if the options send it
    // there too.
    o.stdoutFd = fds[1];
    ChildProcess child = Spawn(argv, o);
    // Our own write end must go, or the read below would never reach the end of the output.
    close(fds[1]);
    if (!child.valid()) {
        close(fds[0]);
        return FALSE;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string out;
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        const int timeout = RemainingMs(start, ms);
        // Checked before poll, so a child that writes without pause cannot outrun the limit.
        // INFINITE gives -1 and never ends here.
        if (timeout == 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int pr = poll(&p, 1, timeout);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The end comes when the last holder of the write end closes it, which may be a process
        // the child started and not the child itself.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (timedOut) {
        child.Kill(SIGKILL);
        child.Wait(INFINITE);
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // A child may close its output and run on, so its end is awaited separately, with `ms` counted
    // anew. On FALSE the destructor of `child` kills and reaps it.
    if (child.Wait(ms == INFINITE ? INFINITE : ms) != WAIT_OBJECT_0) return FALSE;
    // Both results may be null, and they are written only on success.
    if (output) *output = std::move(out);
    if (exitCode) *exitCode = child.exitCode();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::string ProcessImagePath(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        // Empty when the process is gone, has no executable (a kernel thread) or may not be looked
        // at.
        if (n < 0) return {};
        // readlink cuts a long path without saying so. A full buffer may hold a cut path, so it is
        // doubled and read again: 4096, then 8192.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            // The kernel adds this when the file was removed or replaced while running. Without
            // it, /opt/x (deleted) still matches /opt/x.
            static const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                path.resize(path.size() - deleted.size());
            return path;
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only entries that are a positive number throughout are processes; "self" or "meminfo"
        // stop strtol early.
        if (!end || *end != '\0' || pid <= 0) continue;
        ProcessEntry p;
        p.pid = static_cast<pid_t>(pid);
        ProcStat st;
        if (!ReadProcStat(p.pid, st)) continue;  // ended meanwhile
        p.parentPid = st.parent;
        p.imagePath = ProcessImagePath(p.pid);
        // Without a readable path the short command name stands in, which the kernel cuts to 15
        // characters for ordinary programs.
        p.imageName = p.imagePath.empty() ? st.name : BaseName(p.imagePath);
        out.push_back(std::move(p));
    }
    closedir(d);
    return out;
}

std::vector<pid_t> FindProcessesByImagePath(const std::string& imagePath) {
    std::vector<pid_t> out;
    // An empty path would match every process whose executable cannot be read.
    if (imagePath.empty()) return out;
    for (const auto& p : ListProcesses())
        if (p.imagePath == imagePath) out.push_back(p.pid);
    return out;
}

// Signals the pid only while it runs `imagePath`; another program there gives
// ERROR_INVALID_PARAMETER.
BOOL KillProcess(pid_t pid, const std::string& imagePath, int sig) {
    if (pid <= 0 || imagePath.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int fd = PidfdOpen(pid);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // The pid may have been reused before the open: check the holder of the pidfd.
    BOOL ok = FALSE;
    // A reuse after the open is covered too: the pidfd still means the process it was opened on,
    // and a signal to an ended one fails.
    if (ProcessImagePath(pid) != imagePath)
        SetLastError(ERROR_INVALID_PARAMETER);
    else if (PidfdSignal(fd, sig) != 0)
        SetLastError(ErrorFromErrno(errno));
    else
        ok = TRUE;
    close(fd);
    return ok;
}

// Returns how many were signalled, not how many have ended. The calling process is left out, even
// if it runs the same file.
int KillProcessesByImagePath(const std::string& imagePath, int sig) {
    int count = 0;
    for (pid_t pid : FindProcessesByImagePath(imagePath))
        if (pid != getpid() && KillProcess(pid, imagePath, sig)) ++count;
    return count;
}

namespace {

// The byte of the folder's lock file that stands for a program's copy.
off_t InstanceByte(const std::string& programName) {
    // FNV-1a over the bytes of the name, with unsigned wrap-around, so each process gets the same
    // number for the same name.
    std::uint32_t h = 2166136261u;
    for (const unsigned char c : programName) h = (h ^ c) * 16777619u;
    // Gives 1 to 0x3FFFFFFF, so byte 0 is never used. A record lock may lie past the end of the
    // file, which therefore need not be that long.
    return 1 + static_cast<off_t>(h % 0x3FFFFFFFu);
}

// The desktop-facing lock: a byte of the folder's own lock file, which root
// made when it prepared the folder, write-locked through our own open file
// description. No member can make or own that file, so none can keep the
// others out but by running a copy. The folder lock itself is a flock on the
// same file, which record locks do not meet.
BOOL AcquireSharedInstance(const std::string& dir, const std::string& programName, int* held) {
    // Without O_CREAT a missing file is an error. A symbolic link is refused, and O_NONBLOCK keeps
    // the open from hanging on a special file.
    const int fd = open((dir + "/.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Zeroed because the kernel demands l_pid 0 for locks of this kind.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = InstanceByte(programName);
    byte.l_len = 1;
    // Does not wait. The lock belongs to this open file description, so it meets a second attempt
    // in the same process too, and closing another descriptor of the file does not drop it.
    if (fcntl(fd, F_OFD_SETLK, &byte) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        close(fd);
        SetLastError(e == EAGAIN || e == EACCES ? ERROR_ALREADY_EXISTS : ErrorFromErrno(e));
        return FALSE;
    }
    *held = fd;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL SingleInstanceLock::Acquire(const std::string& programName, const SECURITY_ATTRIBUTES* sa) {
    // A lock held before is given up first, so after a failed call the object holds none.
    Release();
    // The name becomes part of a file name, so one that could lead out of the folder is refused.
    if (programName.empty() || programName.find('/') != std::string::npos || programName == "." ||
        programName == "..") {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool shared = sa && sa->interactiveUser;
    const std::string dir = PrepareObjectDirectory(sa);
    if (dir.empty()) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (shared) return AcquireSharedInstance(dir, programName, &fd_);
    const std::string path = dir + "/" + programName + ".lock";
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        // When set, runs in the very gap that the comparison below guards against.
        if (betweenOpenAndLock) betweenOpenAndLock(path);
        // Does not wait: EWOULDBLOCK means another open of the file holds the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            SetLastError(e == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : ErrorFromErrno(e));
            return FALSE;
        }
        // A sweep may have removed an unheld lock file between the open and
        // the lock: only the file the name still holds counts.
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // Locked a file that lost its name, so try again. If we opened inode 10, it was removed
        // and another copy made and locked inode 11, the next round opens 11 and reports
        // ERROR_ALREADY_EXISTS.
        close(fd);
    }
}

// Both kinds of lock end when the last descriptor of their open file is closed. The lock file
// itself stays in the folder.
void SingleInstanceLock::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace plat
