/*
 * Keeps a database of background services, one folder each, and offers Windows-style calls to
 * create, start, control and delete them, along with the calls a service process makes to report
 * back. CreateService writes a service's config file; StartService spawns the process, writes its
 * state file and waits for a byte on a fifo. After that the process reports through its state file
 * and takes controls over a Unix socket. Both files are written under DatabaseLock, which has to
 * be released before waiting on a service, because the service takes the same lock to check its
 * start and save its status.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "platform/proc_stat.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sysroot.h"

namespace plat {

// One type serves both kinds of handle: OpenSCManager sets manager and leaves name empty,
// CreateService and OpenService do the reverse. Calls therefore test the flag before they use
// name. The access field holds the rights asked for at opening, which StartService, CreateService
// and DeleteService check again.
struct ScHandle {
    bool manager = false;
    std::string name;  // folder name of the service (lower case)
    DWORD access = 0;
};

namespace {

using Fields = std::map<std::string, std::string>;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;

// Everything about one service lies in its folder here: config, state, startargs, the ready fifo,
// control.sock and output.log. Removing the folder thus removes the whole record.
std::string ScmFolder() { return SysPath("/var/lib/kelvara/scm"); }
std::string ServiceFolder(const std::string& name) { return ScmFolder() + "/" + name; }

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Names are kept in lower case: the manager compares them without case.
bool ValidServiceName(const char* raw, std::string* out) {
    // The result becomes a folder name and part of the socket path, so a slash or a space is
    // refused and a leading dot is too, which rules out "..", and a clash with the .lock file.
    // "My.Svc" gives "my.svc". The out parameter is left alone on failure.
    if (!raw || !*raw) return false;
    std::string n;
    for (const char* p = raw; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
        n.push_back(static_cast<char>(std::tolower(c)));
    }
    if (n.size() > 256 || n[0] == '.') return false;
    *out = n;
    return true;
}

// The database lock: every change and every read of several files holds it.
class DatabaseLock {
public:
    // A flock belongs to the open file, and each object opens the lock file anew, so it shuts out
    // other threads as well as other processes. For the same reason a second DatabaseLock in a
    // thread that still holds one would wait forever; helpers marked "Lock held" must not take it
    // themselves.
    DatabaseLock() {
        if (!EnsureDir(ScmFolder(), 0700)) return;
        // Close-on-exec matters here: StartService spawns while holding the lock, and a service
        // that inherited this descriptor would keep the lock for as long as it ran.
        fd_ = open((ScmFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    // This is the only descriptor for the open file, so closing it also releases the flock.
    ~DatabaseLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A file that is missing, unreadable or a symlink gives an empty map, which callers treat as "no
// such record". When a key appears twice the later line wins.
Fields ReadFields(const std::string& path) {
    Fields f;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return f;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "=" splits, so a value may contain more of them: "ImagePath=/bin/x --a=b"
        // gives the key "ImagePath" and the value "/bin/x --a=b". Lines without "=" are skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

// Writes a temporary file, syncs it and renames it over the target, so a reader sees either the
// old fields or the new ones, not half of each. On failure the target keeps its old content.
bool WriteFields(const std::string& path, const Fields& f) {
    std::string text;
    for (const auto& [k, v] : f) {
        // The format has one field per line, so a line break inside a value would be read back as
        // a further field.
        if (v.find('\n') != std::string::npos) return false;
        text += k + "=" + v + "\n";
    }
    // Process and thread id keep two writers from sharing a temporary file. It sits beside the
    // target because rename works only within one file system.
    const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                            std::to_string(static_cast<long>(syscall(SYS_gettid)));
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The default stands in for a missing or empty field only. Text that is not a number gives 0, and
// "12abc" gives 12, as strtoul stops at the first odd character.
DWORD Num(const Fields& f, const std::string& key, DWORD dflt = 0) {
    auto it = f.find(key);
    if (it == f.end() || it->second.empty()) return dflt;
    return static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 10));
}

// Field 22 of /proc/PID/stat: tells a pid's process from a later one.
std::string ProcessStartTime(int pid) {
    ProcStat st;
    return ReadProcStat(pid, st) ? std::to_string(st.startTime) : "";
}

// Decides whether the process in a state file is still the one that was started. The pid alone
// does not tell, since Linux reuses pids: if 4321 ended and now belongs to another program, its
// start time differs from the stored one and the service counts as ended.
bool Alive(const Fields& state) {
    const int pid = static_cast<int>(Num(state, "Pid"));
    if (pid <= 0) return false;
    ProcStat st;
    auto it = state.find("StartTime");
    if (!ReadProcStat(pid, st) || it == state.end() || it->second != std::to_string(st.startTime)) return false;
    // A zombie has ended all the same.
    return st.state != 'Z' && st.state != 'X';
}

// Copies the config to where Windows programs look for it. The config file stays the record that
// this code reads back, so a failed registry write does not fail CreateService. cfg must hold
// Name, ImagePath and DisplayName, since at() throws on a missing key.
void PublishToRegistry(const Fields& cfg) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, (kServicesKey + cfg.at("Name")).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                       nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    auto text = [&](const char* value, const std::string& s, DWORD type) {
        // The size counts the closing NUL, as Windows stores it and as RegQueryValueEx returns it.
        RegSetValueEx(key, value, 0, type, reinterpret_cast<const BYTE*>(s.c_str()), static_cast<DWORD>(s.size() + 1));
    };
    auto number = [&](const char* value, DWORD v) {
        RegSetValueEx(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    };
    text("ImagePath", cfg.at("ImagePath"), REG_EXPAND_SZ);
    text("DisplayName", cfg.at("DisplayName"), REG_SZ);
    number("Type", Num(cfg, "Type"));
    number("Start", Num(cfg, "Start"));
    number("ErrorControl", Num(cfg, "ErrorControl"));
    RegCloseKey(key);
}

void RemoveFromRegistry(const Fields& cfg) {
    auto it = cfg.find("Name");
    if (it != cfg.end()) RegDeleteKey(HKEY_LOCAL_MACHINE, (kServicesKey + it->second).c_str());
}

// Removes a service marked for deletion once it no longer runs. Lock held.
bool FinishPendingDelete(const std::string& name) {
    // Returns true only when the service was removed. There is no background cleaner:
    // CreateService, OpenService, CloseServiceHandle and DeleteService each call this, so a
    // service deleted while running disappears at the first such call after its process has ended.
    const Fields cfg = ReadFields(ServiceFolder(name) + "/config");
    if (cfg.empty() || Num(cfg, "DeletePending") == 0) return false;
    if (Alive(ReadFields(ServiceFolder(name) + "/state"))) return false;
    // The registry key is named by the Name field of the config, which goes away with the folder;
    // hence this order.
    RemoveFromRegistry(cfg);
    std::error_code ec;
    std::filesystem::remove_all(ServiceFolder(name), ec);
    return true;
}

bool Exists(const std::string& name) {
    // The config file is what makes a service exist; a folder without one does not count. lstat
    // keeps a symlink in its place from counting either.
    struct stat st{};
    return lstat((ServiceFolder(name) + "/config").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The image must be a root-owned regular file that only its owner can write.
bool ImageAcceptable(const std::string& image) {
    // On refusal the last error is already set, which is why StartService can return plain FALSE
    // after it.
    if (image.empty() || image[0] != '/') return Fail(ERROR_PATH_NOT_FOUND);
    char resolved[PATH_MAX];
    // Resolving links first means the owner and mode tested are those of the real file and not of
    // a link to it.
    if (!realpath(image.c_str(), resolved)) return Fail(ErrorFromErrno(errno));
    struct stat st{};
    if (stat(resolved, &st) != 0) return Fail(ErrorFromErrno(errno));
    // The mask 022 covers the write bits of group and others: mode 0755 gives 0 and passes, 0775
    // gives 020 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return Fail(ERROR_ACCESS_DENIED);
    return true;
}

bool NeedsRoot(DWORD access, DWORD writeBits) { return (access & writeBits) != 0; }

// Reads exactly n bytes, waiting at most `ms` in all.
bool ReadAll(int fd, void* buf, size_t n, int ms) {
    auto* p = static_cast<char*>(buf);
    // A stream socket may deliver a message in pieces, so this goes on until all n bytes are
    // there. End of stream, an error or a timeout before that gives false, and buf may then be
    // partly filled.
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, ms);
        if (r <= 0) return false;
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return; otherwise SIGPIPE would
        // by default end the process.
        const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// sun_path has a fixed size and must also hold the NUL, so a path that is too long sets *ok to
// false and leaves the address without a path. Callers have to test ok before using it.
sockaddr_un ControlAddress(const std::string& name, bool* ok) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = ServiceFolder(name) + "/control.sock";
    *ok = path.size() < sizeof addr.sun_path;
    if (*ok) std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Builds a status from the files alone. While the process lives its own reports are used, with
// SERVICE_START_PENDING if it has made none; once it is gone the state is SERVICE_STOPPED whatever
// the file last said.
void StatusFromState(const Fields& cfg, const Fields& state, SERVICE_STATUS* s) {
    *s = SERVICE_STATUS{};
    s->dwServiceType = Num(cfg, "Type");
    if (Alive(state)) {
        s->dwCurrentState = Num(state, "State", SERVICE_START_PENDING);
        s->dwControlsAccepted = Num(state, "Controls");
        s->dwCheckPoint = Num(state, "CheckPoint");
        s->dwWaitHint = Num(state, "WaitHint");
    } else {
        s->dwCurrentState = SERVICE_STOPPED;
        // A process that ended without saying it stopped was aborted.
        const bool reportedStop = Num(state, "State") == SERVICE_STOPPED;
        // With no Pid on file the service has not been started yet, so the exit code is the stored
        // one or 0. With a Pid, the stored code counts only if the last reported state was
        // SERVICE_STOPPED.
        s->dwWin32ExitCode = (state.count("Pid") == 0 || reportedStop) ? Num(state, "ExitCode") : ERROR_PROCESS_ABORTED;
        s->dwServiceSpecificExitCode = Num(state, "SpecificExitCode");
    }
}

// Returns a descriptor the caller must close, or -1 if the process is gone. A signal sent through
// it cannot reach a later process that was given the same pid.
int OpenPidfd(const Fields& state) {
    const int pid = static_cast<int>(Num(state, "Pid"));
    if (pid <= 0) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Checked after opening: the pidfd now pins the process we mean.
    if (fd >= 0 && !Alive(state)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string ServiceSystemFolder() { return SysPath("/var/lib/kelvara/system"); }

// Splits at spaces outside double quotes and drops the quotes. The line "/opt/my app/svc" -n ""
// with its quotes gives three parts: /opt/my app/svc, -n and an empty one. Backslashes and tabs
// are ordinary characters, and an unclosed quote runs to the end of the line.
std::vector<std::string> SplitServiceCommandLine(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // Marks an argument as begun even if nothing stands between the quotes; without it an
            // empty quoted argument would be lost, while runs of spaces still yield nothing.
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur.push_back(c);
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

SC_HANDLE OpenSCManager(const char*, const char*, DWORD access) {
    // Only rights that lead to changes need root here. Opening for reading alone can still fail
    // below, when the caller has no access to the service folder tree.
    if (NeedsRoot(access, SC_MANAGER_CREATE_SERVICE | GENERIC_WRITE | GENERIC_ALL) && geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!EnsureDir(ScmFolder(), 0700) || ::access(ScmFolder().c_str(), R_OK | X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return new ScHandle{true, "", access};
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD access,
                        DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                        const char*, DWORD*, const char*, const char*, const char*) {
    std::string name;
    if (!manager || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (geteuid() != 0 || !(manager->access & (SC_MANAGER_CREATE_SERVICE | GENERIC_WRITE | GENERIC_ALL))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ValidServiceName(serviceName, &name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string image = binaryPathName ? binaryPathName : "";
    // A line break is refused here because WriteFields could not store it in ImagePath.
    if (image.empty() || image.find('\n') != std::string::npos ||
        (serviceType != SERVICE_KERNEL_DRIVER && serviceType != SERVICE_WIN32_OWN_PROCESS) ||
        startType > SERVICE_DISABLED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DatabaseLock lock;
    if (!lock.ok()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (Exists(name)) {
        // A service that was marked for deletion and has since ended is cleared away first, so its
        // name can be used again at once. If it is still there afterwards, the flag in its config
        // decides which of the two errors fits.
        FinishPendingDelete(name);
        if (Exists(name)) {
            const bool pending = Num(ReadFields(ServiceFolder(name) + "/config"), "DeletePending") != 0;
            SetLastError(pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
            return nullptr;
        }
    }
    if (!EnsureDir(ServiceFolder(name), 0700)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string display = displayName ? displayName : serviceName;
    // A display name is only for people to read, so a line break becomes a space instead of making
    // WriteFields fail.
    std::replace(display.begin(), display.end(), '\n', ' ');
    // Name keeps the caller's spelling for the registry, while the folder and the handle use the
    // lower-case form.
    Fields cfg{{"Name", serviceName},
               {"DisplayName", display},
               {"Type", std::to_string(serviceType)},
               {"Start", std::to_string(startType)},
               {"ErrorControl", std::to_string(errorControl)},
               {"ImagePath", image},
               {"DeletePending", "0"}};
    if (!WriteFields(ServiceFolder(name) + "/config", cfg)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    PublishToRegistry(cfg);
    SetLastError(ERROR_SUCCESS);
    return new ScHandle{false, name, access};
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD access) {
    std::string name;
    if (!manager || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidServiceName(serviceName, &name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // These rights start, stop, signal or delete a service. A handle opened without them, for
    // instance just to query the status, does not need root at this point.
    constexpr DWORD writeBits = SERVICE_START | SERVICE_STOP | SERVICE_USER_DEFINED_CONTROL | DELETE |
                                GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
    if (NeedsRoot(access, writeBits) && geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    DatabaseLock lock;
    FinishPendingDelete(name);
    if (!Exists(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return new ScHandle{false, name, access};
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    if (!handle->manager) {
        // The inner block ends before the handle is deleted, so the lock is held only for the
        // cleanup. Closing is one of the moments when a pending deletion can complete.
        DatabaseLock lock;
        FinishPendingDelete(handle->name);
    }
    delete handle;
    return TRUE;
}

std::string ServiceImagePath(SC_HANDLE service) {
    if (!service || service->manager) return "";
    DatabaseLock lock;
    const Fields cfg = ReadFields(ServiceFolder(service->name) + "/config");
    auto it = cfg.find("ImagePath");
    return it == cfg.end() ? "" : it->second;
}

// Gives 0 for a manager handle, for a service that was not started, and when the stored pid now
// belongs to another process.
int ServiceProcessId(SC_HANDLE service) {
    if (!service || service->manager) return 0;
    DatabaseLock lock;
    const Fields state = ReadFields(ServiceFolder(service->name) + "/state");
    return Alive(state) ? static_cast<int>(Num(state, "Pid")) : 0;
}

// Runs in three stages: under the lock it checks the service and spawns it, without the lock it
// waits for the ready byte, and under the lock again it records the outcome. TRUE means the byte
// arrived, not that the service has reported SERVICE_RUNNING.
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv) {
    if (!service || service->manager) return Fail(ERROR_INVALID_HANDLE);
    if (geteuid() != 0 || !(service->access & (SERVICE_START | GENERIC_EXECUTE | GENERIC_ALL)))
        return Fail(ERROR_ACCESS_DENIED);
    const std::string folder = ServiceFolder(service->name);
    ChildProcess child;
    int readyFd = -1;
    Fields cfg, state;
    {
        DatabaseLock lock;
        if (!Exists(service->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        cfg = ReadFields(folder + "/config");
        if (Num(cfg, "DeletePending")) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        if (Num(cfg, "Start") == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
        // A process that already said it stopped may still be on its way out.
        const Fields old = ReadFields(folder + "/state");
        if (Alive(old) && Num(old, "State") != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        const std::vector<std::string> command = SplitServiceCommandLine(cfg["ImagePath"]);
        if (command.empty() || !ImageAcceptable(command[0])) return FALSE;

        // Start parameters, NUL-separated, read by the service's dispatcher.
        std::string args;
        // A null entry becomes an empty parameter so that later ones keep their positions. The
        // parameters "a" and "b" give the four bytes a, NUL, b, NUL, which
        // StartServiceCtrlDispatcher splits again.
        for (DWORD i = 0; i < argc; ++i) args += std::string(argv[i] ? argv[i] : "") + '\0';
        const std::string argsPath = folder + "/startargs";
        unlink(argsPath.c_str());
        const int afd = open(argsPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (afd < 0) return Fail(ERROR_ACCESS_DENIED);
        const bool wrote = write(afd, args.data(), args.size()) == static_cast<ssize_t>(args.size());
        close(afd);
        if (!wrote) return Fail(ERROR_GEN_FAILURE);

        const std::string readyPath = folder + "/ready";
        unlink(readyPath.c_str());
        if (mkfifo(readyPath.c_str(), 0600) != 0) return Fail(ErrorFromErrno(errno));
        // The reading end has to be open before the child runs, because NotifyServiceReady opens
        // the fifo for writing without blocking, and that fails while there is no reader.
        // O_NONBLOCK lets this open return without waiting for a writer.
        readyFd = open(readyPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (readyFd < 0) return Fail(ErrorFromErrno(errno));

        EnsureDir(ServiceSystemFolder(), 0755);
        const int out = open((folder + "/output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                             0600);
        const int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
        SpawnOptions o;
        o.workingDirectory = ServiceSystemFolder();
        // OwnServiceName reads this in the child; it is how the process learns which service it
        // is.
        o.environment = {"KELVARA_SERVICE_NAME=" + service->name};
        o.newSession = true;
        o.stdinFd = nul;
        o.stdoutFd = out;
        o.stderrFd = out;
        child = Spawn(command, o);
        const DWORD spawnError = GetLastError();
        if (out >= 0) close(out);
        if (nul >= 0) close(nul);
        if (!child.valid()) {
            close(readyFd);
            return Fail(spawnError);
        }
        // Must be on file before the lock is released. The child's dispatcher takes the lock and
        // compares this Pid with its own, so a child that is quicker than this code waits there
        // instead of being turned away.
        state = {{"Pid", std::to_string(child.pid())},
                 {"StartTime", ProcessStartTime(child.pid())},
                 {"State", std::to_string(SERVICE_START_PENDING)},
                 {"ExitCode", "0"}};
        WriteFields(folder + "/state", state);
    }

    // Wait for the service to say it is up, or to end.
    pollfd fds[2] = {{readyFd, POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
    bool ready = false, ended = false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!ready && !ended) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time left is worked out anew each round, so early wake-ups do not stretch the limit:
        // after 12000 ms the next poll waits at most 18000. The monotonic clock is not moved by
        // changes to the system time.
        const long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= kStartTimeoutMs) break;
        if (poll(fds, 2, static_cast<int>(kStartTimeoutMs - spent)) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char c;
            ready = read(readyFd, &c, 1) == 1;
        }
        // The ready byte is looked at first, so a service that reports ready and ends right away
        // still counts as started.
        if (!ready && (fds[1].revents & POLLIN)) ended = true;
    }
    close(readyFd);
    DatabaseLock lock;
    unlink((folder + "/ready").c_str());
    if (!ready) {
        DWORD error = ERROR_SERVICE_REQUEST_TIMEOUT;
        if (ended) {
            // The wait comes first because it collects the exit code that the next lines store.
            child.Wait(INFINITE);
            error = ERROR_PROCESS_ABORTED;
            state["ExitCode"] = std::to_string(child.exitCode());
        } else {
            // A process that did not report in time is ended before its state is set to
            // SERVICE_STOPPED, so that it does not run on behind a stopped entry.
            child.Kill(SIGKILL);
            child.Wait(INFINITE);
        }
        state["State"] = std::to_string(SERVICE_STOPPED);
        WriteFields(folder + "/state", state);
        return Fail(error);
    }
    // Here a "driver" is an ordinary process that is controlled by signal and not through the
    // dispatcher's socket, so the starter records its running state. Other services write their
    // own state, which must not be overwritten with the copy held here.
    if (Num(cfg, "Type") == SERVICE_KERNEL_DRIVER) {
        state["State"] = std::to_string(SERVICE_RUNNING);
        state["Controls"] = std::to_string(SERVICE_ACCEPT_STOP);
        WriteFields(folder + "/state", state);
    }
    child.Detach();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!service || service->manager || !status) return Fail(ERROR_INVALID_HANDLE);
    ReapDetachedChildren();
    DatabaseLock lock;
    if (!Exists(service->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string folder = ServiceFolder(service->name);
    StatusFromState(ReadFields(folder + "/config"), ReadFields(folder + "/state"), status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Drivers get a signal, other services a message on their socket. The status is filled from the
// files or from the service's reply, and in several failing cases too, so a caller can look at it
// after ERROR_SERVICE_NOT_ACTIVE.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!service || service->manager || !status) return Fail(ERROR_INVALID_HANDLE);
    if (!(control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_SHUTDOWN) && !(control >= 128 && control <= 255))
        return Fail(ERROR_INVALID_PARAMETER);
    if (geteuid() != 0) return Fail(ERROR_ACCESS_DENIED);
    const std::string folder = ServiceFolder(service->name);
    Fields cfg, state;
    {
        // The lock covers just the reading. A handler that calls SetServiceStatus takes it in the
        // service process, so holding it until the reply came would block both sides.
        DatabaseLock lock;
        if (!Exists(service->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        cfg = ReadFields(folder + "/config");
        state = ReadFields(folder + "/state");
    }
    ReapDetachedChildren();
    // A service that said it stopped takes no more controls while its process ends.
    if (!Alive(state) || Num(state, "State") == SERVICE_STOPPED) {
        StatusFromState(cfg, state, status);
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }

    if (Num(cfg, "Type") == SERVICE_KERNEL_DRIVER) {
        if (control == SERVICE_CONTROL_INTERROGATE) {
            StatusFromState(cfg, state, status);
            return TRUE;
        }
        if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
        const int pidfd = OpenPidfd(state);
        if (pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
            // A pidfd becomes readable when its process ends, so this waits up to one second for
            // the signal to take effect. A driver that needs longer is reported as
            // SERVICE_STOP_PENDING.
            pollfd pfd{pidfd, POLLIN, 0};
            poll(&pfd, 1, 1000);
            close(pidfd);
        }
        ReapDetachedChildren();
        DatabaseLock lock;
        // Read again under the lock, since the copy from before the signal may be out of date by
        // now.
        state = ReadFields(folder + "/state");
        if (Alive(state)) {
            state["State"] = std::to_string(SERVICE_STOP_PENDING);
            state["WaitHint"] = "5000";
        } else {
            state["State"] = std::to_string(SERVICE_STOPPED);
        }
        WriteFields(folder + "/state", state);
        StatusFromState(cfg, state, status);
        return TRUE;
    }

    bool ok = false;
    const sockaddr_un addr = ControlAddress(service->name, &ok);
    if (!ok) return Fail(ERROR_INVALID_NAME);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrorFromErrno(errno));
    // Fails for example while the service has not yet bound its socket; the caller then gets the
    // status from the files.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        StatusFromState(cfg, state, status);
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    const std::uint32_t request = control;
    // The layout is shared with ServeControl: the error first, then the seven status fields in the
    // order they are read below. Both sides must change together. Host byte order will do, as the
    // socket does not leave the machine.
    std::uint32_t reply[8] = {};
    const bool talked = WriteAll(fd, &request, sizeof request) && ReadAll(fd, reply, sizeof reply, kControlTimeoutMs);
    close(fd);
    if (!talked) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    status->dwServiceType = reply[1];
    status->dwCurrentState = reply[2];
    status->dwControlsAccepted = reply[3];
    status->dwWin32ExitCode = reply[4];
    status->dwServiceSpecificExitCode = reply[5];
    status->dwCheckPoint = reply[6];
    status->dwWaitHint = reply[7];
    if (reply[0] != ERROR_SUCCESS) return Fail(reply[0]);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    if (!service || service->manager) return Fail(ERROR_INVALID_HANDLE);
    if (geteuid() != 0 || !(service->access & (DELETE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
    DatabaseLock lock;
    if (!Exists(service->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string folder = ServiceFolder(service->name);
    Fields cfg = ReadFields(folder + "/config");
    if (Num(cfg, "DeletePending")) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // The mark is saved first and then tried at once. A stopped service is gone on return; a
    // running one stays marked, can no longer be started, and is removed after it ends.
    cfg["DeletePending"] = "1";
    if (!WriteFields(folder + "/config", cfg)) return Fail(ERROR_ACCESS_DENIED);
    FinishPendingDelete(service->name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- Service side ----

struct ServiceStatusRegistration {
    // The mutex guards the fields that the service's threads and the dispatcher share. It must not
    // be held while the handler runs, because SetServiceStatus locks it too and std::mutex cannot
    // be locked twice by one thread.
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    std::mutex lock;
    SERVICE_STATUS status{};
};

namespace {

// One registration per process, made on first use and not freed, so the handle given to the
// service stays good for the life of the process.
ServiceStatusRegistration* g_registration = nullptr;
// Counts status changes for the dispatcher, which sleeps until a control
// arrives or the service says it stopped; -1 outside a dispatcher.
int g_statusChanged = -1;

// Gives the lower-case name, or an empty one when the setting is absent or not a valid name, which
// callers take to mean that no StartService call launched this process.
std::string OwnServiceName() {
    const char* v = KELVARA_SETTING("KELVARA_SERVICE_NAME");
    std::string name;
    return v && ValidServiceName(v, &name) ? name : "";
}

void SaveStatus(const std::string& name, const SERVICE_STATUS& s) {
    DatabaseLock lock;
    const std::string path = ServiceFolder(name) + "/state";
    Fields state = ReadFields(path);
    // If the service was started again while this process was on its way out, the file describes
    // the new process and a late report must not overwrite it.
    if (Num(state, "Pid") != static_cast<DWORD>(getpid())) return;  // not our start
    state["State"] = std::to_string(s.dwCurrentState);
    state["Controls"] = std::to_string(s.dwControlsAccepted);
    state["ExitCode"] = std::to_string(s.dwWin32ExitCode);
    state["SpecificExitCode"] = std::to_string(s.dwServiceSpecificExitCode);
    state["CheckPoint"] = std::to_string(s.dwCheckPoint);
    state["WaitHint"] = std::to_string(s.dwWaitHint);
    WriteFields(path, state);
}

DWORD CurrentState() {
    // The service main may not have registered yet when the dispatcher first asks; the answer must
    // then not be SERVICE_STOPPED, or the dispatcher would return at once.
    if (!g_registration) return SERVICE_START_PENDING;
    std::lock_guard<std::mutex> guard(g_registration->lock);
    return g_registration->status.dwCurrentState;
}

// Root and the service's own user may send controls.
bool PeerMaySend(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials when the peer connects, so they do not depend on
    // anything the peer sends.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Handles one connection on the dispatcher's thread: checks the sender, reads one control, runs
// the handler and replies. A peer that may not send gets no reply at all, and its ControlService
// call then fails with ERROR_SERVICE_REQUEST_TIMEOUT.
void ServeControl(int fd, DWORD accepted) {
    std::uint32_t control = 0;
    if (!PeerMaySend(fd) || !ReadAll(fd, &control, sizeof control, 5000)) return;
    DWORD error = ERROR_SUCCESS;
    // Tests the mask the service last reported: a stop request while accepted is 0 is refused
    // without calling the handler. Interrogate and the range 128 to 255 need no bit in the mask.
    const bool refused = (control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
                         (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN)) ||
                         ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                          !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE));
    if (refused)
        error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (!(control >= 1 && control <= 5) && !(control >= 128 && control <= 255))
        error = ERROR_INVALID_SERVICE_CONTROL;
    else if (g_registration && g_registration->handler)
        g_registration->handler(control);
    // Copied after the handler returns, so the reply shows any status the handler has just set,
    // such as SERVICE_STOP_PENDING.
    SERVICE_STATUS s{};
    if (g_registration) {
        std::lock_guard<std::mutex> guard(g_registration->lock);
        s = g_registration->status;
    }
    const std::uint32_t reply[8] = {error,
                                    s.dwServiceType,
                                    s.dwCurrentState,
                                    s.dwControlsAccepted,
                                    s.dwWin32ExitCode,
                                    s.dwServiceSpecificExitCode,
                                    s.dwCheckPoint,
                                    s.dwWaitHint};
    WriteAll(fd, reply, sizeof reply);
}

}  // namespace

void NotifyServiceReady() {
    const std::string name = OwnServiceName();
    if (name.empty()) return;
    // With no reader on the fifo the non-blocking open fails at once instead of hanging, and the
    // call does nothing.
    const int fd = open((ServiceFolder(name) + "/ready").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // The value of the byte does not matter; StartService only checks that one arrived.
    const char c = 'R';
    (void)!write(fd, &c, 1);
    close(fd);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, LPHANDLER_FUNCTION handler) {
    std::string name;
    if (!ValidServiceName(serviceName, &name) || name != OwnServiceName() || !handler) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A second call reuses the object and replaces the handler, so a handle returned earlier stays
    // valid.
    if (!g_registration) g_registration = new ServiceStatusRegistration;
    std::lock_guard<std::mutex> guard(g_registration->lock);
    g_registration->name = name;
    g_registration->handler = handler;
    SetLastError(ERROR_SUCCESS);
    return g_registration;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (!handle || handle != g_registration || !status) return Fail(ERROR_INVALID_HANDLE);
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        // Memory is updated before the wake-up below, because the woken dispatcher decides from
        // this copy whether to go on.
        handle->status = *status;
    }
    // Saved before the dispatcher is woken: on SERVICE_STOPPED it returns and the process may end,
    // and without the stop on file the service would be reported as ERROR_PROCESS_ABORTED.
    SaveStatus(handle->name, *status);
    if (g_statusChanged >= 0) (void)!eventfd_write(g_statusChanged, 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Only the first table entry is used, and its name must match the one the process was started
// under. The call sets up the socket, reports ready, runs the service main on its own thread and
// then serves controls until the status is SERVICE_STOPPED.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    const std::string name = OwnServiceName();
    std::string wanted;
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc ||
        !ValidServiceName(table[0].lpServiceName, &wanted) || name.empty() || wanted != name)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    const std::string folder = ServiceFolder(name);
    {
        DatabaseLock lock;
        // Ties this process to the current start: a program that merely has the service name in
        // its environment, but was not spawned for it, is turned away.
        if (Num(ReadFields(folder + "/state"), "Pid") != static_cast<DWORD>(getpid()))
            return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }

    bool ok = false;
    const sockaddr_un addr = ControlAddress(name, &ok);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ok || listener < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // A socket file left by an earlier run would make bind fail, even with no process behind it.
    unlink(addr.sun_path);
    // The mask applies while bind creates the socket file, so group and others have no access from
    // the start. It is process-wide, so it is put back at once, before the service thread exists.
    const mode_t old = umask(0077);
    const bool bound = bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(listener, 8) != 0) {
        close(listener);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }

    // Start parameters, after the service's own name.
    std::vector<std::string> args{table[0].lpServiceName};
    {
        std::ifstream in(folder + "/startargs", std::ios::binary);
        std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        // Each NUL ends one parameter. For a, NUL, b, NUL the first round takes "a" and moves to
        // 2, the second takes "b" and moves to 4, which is the size, so no empty parameter is
        // added at the end.
        while (at < blob.size()) {
            const std::size_t end = blob.find('\0', at);
            args.push_back(blob.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    // Created before the service thread starts, so that SetServiceStatus finds it from the first
    // report on.
    g_statusChanged = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_statusChanged < 0) {
        close(listener);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    // Comes after listen, so a control sent as soon as StartService returns can already connect.
    NotifyServiceReady();

    // The service main runs on a thread of its own, as under Windows, which
    // does not wait for it either.
    try {
        // The lambda owns copies of the strings, and argv points into those copies, so they live
        // as long as the service main runs, even if the dispatcher returns first. argv ends with a
        // null pointer that the count leaves out: two parameters give a count of 3 with the
        // service name.
        std::thread([args, proc = table[0].lpServiceProc]() mutable {
            pthread_setname_np(pthread_self(), "service-main");
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            proc(static_cast<DWORD>(args.size()), argv.data());
        }).detach();
    } catch (const std::system_error&) {
        close(listener);
        close(g_statusChanged);
        g_statusChanged = -1;
        return Fail(ERROR_SERVICE_NO_THREAD);
    }

    // Controls one at a time, until the service says it stopped.
    while (CurrentState() != SERVICE_STOPPED) {
        // A status change between the loop's test and this poll is not lost, because the eventfd
        // stays readable until it is read. Several changes add up to one wake-up.
        pollfd pfd[2] = {{listener, POLLIN, 0}, {g_statusChanged, POLLIN, 0}};
        if (poll(pfd, 2, -1) <= 0) continue;
        if (pfd[1].revents != 0) {
            // Reading sets the counter back to 0; otherwise poll would return at once in every
            // later round.
            eventfd_t changes = 0;
            (void)!eventfd_read(g_statusChanged, &changes);
        }
        if ((pfd[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        DWORD accepted = 0;
        if (g_registration) {
            std::lock_guard<std::mutex> guard(g_registration->lock);
            // Copied under the mutex and passed on by value, so that the mutex is free again when
            // the handler runs.
            accepted = g_registration->status.dwControlsAccepted;
        }
        ServeControl(fd, accepted);
        close(fd);
    }
    close(listener);
    unlink(addr.sun_path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace plat
