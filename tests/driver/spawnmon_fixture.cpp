/*
 * Runs the daemon and helper programs as child processes and exchanges control requests with the
 * daemon's device. Every launch goes through SpawnArgs, which hands back a pid that someone must
 * collect with waitpid; Daemon does that for its own child, while callers of SpawnChild and
 * SpawnProgram do it themselves, for instance with Reap. Start closes the handle it probes with,
 * so a test opens its own and passes it to SetReporting and ReadUntil, which both go through
 * Ioctl.
 */
#include "spawnmon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "test_env.h"

extern char** environ;

namespace spawnmon_test {

namespace {

// The pointer array borrows the strings of argv, which must stay unchanged until the spawn call
// returns. argv needs at least one element, since args[0] is the program path and PATH is not
// searched.
pid_t SpawnArgs(const std::vector<std::string>& argv, const std::string& stderrPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error number directly, so any nonzero result becomes -1 here.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}  // namespace

bool Daemon::Start(const std::vector<std::string>& args, const std::string& logPath,
                   const std::vector<std::string>& wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(kelvara_test::BinPath("spawnmon"));
    argv.insert(argv.end(), args.begin(), args.end());
    // A wrapper that execs keeps its process id, so pid_ ends up naming the daemon itself and
    // signals reach it.
    pid_ = SpawnArgs(argv, logPath);
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, and its id may be reused; clearing pid_ keeps Stop from
            // signalling an unrelated process.
            pid_ = -1;
            return false;
        }
        plat::DeviceHandle h = plat::CreateFile(spawnmon::kDeviceName, plat::GENERIC_READ | plat::GENERIC_WRITE,
                                                0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
        if (h != plat::INVALID_DEVICE_HANDLE_VALUE) {
            plat::CloseHandle(h);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On time-out pid_ stays set, so Stop or the destructor still ends the child.
    return false;
}

int Daemon::Stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    const int status = Reap(pid_);
    pid_ = -1;
    return status;
}

int Daemon::Wait() {
    if (pid_ < 0) return -1;
    int status = 0;
    // The predicate itself reaps the child and fills status, so no second waitpid may follow once
    // it succeeds.
    if (!kelvara_test::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60000)) {
        Stop();
        return -1;
    }
    pid_ = -1;
    return status;
}

Daemon::~Daemon() { Stop(); }

IoOutcome Ioctl(plat::DeviceHandle h, plat::DWORD code, std::vector<std::uint8_t> in,
                plat::DWORD outCapacity) {
    IoOutcome r;
    // A canary shows whether a failing call wrote into the caller's buffer.
    r.out.assign(outCapacity, 0xAA);
    // Cleared first so that a leftover code from an earlier call is not reported as this one's.
    plat::SetLastError(0);
    r.ok = plat::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(),
                                 static_cast<plat::DWORD>(in.size()), r.out.empty() ? nullptr : r.out.data(),
                                 outCapacity, &r.bytes, nullptr) != plat::FALSE;
    r.error = plat::GetLastError();
    return r;
}

bool SetReporting(plat::DeviceHandle h, bool on) {
    return Ioctl(h, spawnmon::IOCTL_ACTIVATE, {static_cast<std::uint8_t>(on ? 1 : 0)}, 0).ok;
}

int RunDaemonToExit(const std::vector<std::string>& args, const std::string& logPath,
                    const std::vector<std::string>& wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(kelvara_test::BinPath("spawnmon"));
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = SpawnArgs(argv, logPath);
    return pid < 0 ? -1 : Reap(pid);
}

pid_t SpawnChild(int ms) {
    return SpawnArgs({kelvara_test::TestBinPath("spawnmon_child"), std::to_string(ms)}, "");
}

pid_t SpawnProgram(const std::vector<std::string>& argv) { return SpawnArgs(argv, ""); }

int Reap(pid_t pid) {
    int status = 0;
    // A signal can interrupt the blocking wait, which is then retried; other errors, such as a pid
    // already reaped, give -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::vector<_ProcessCallbackInfo> ReadUntil(
    plat::DeviceHandle h, plat::Handle event,
    const std::function<bool(const _ProcessCallbackInfo&)>& done, std::chrono::seconds timeout) {
    // Many records a read, as the blocker reads: the daemon's queue holds
    // every program of the machine, and a reader that takes one at a time
    // falls behind another test's flood.
    constexpr plat::DWORD kRecords = 256;
    std::vector<_ProcessCallbackInfo> got;
    std::uint64_t lastSequence = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const IoOutcome r = Ioctl(h, spawnmon::IOCTL_READ_EVENT, {}, kRecords * spawnmon::kSequencedRecordSize);
        // A failed call or a reply that isn't a whole number of records ends the loop, and the
        // records gathered so far are returned.
        if (!r.ok || r.bytes < spawnmon::kSequencedRecordSize || r.bytes % spawnmon::kSequencedRecordSize != 0) break;
        bool fresh = false;
        for (plat::DWORD at = 0; at < r.bytes; at += spawnmon::kSequencedRecordSize) {
            const std::uint8_t* seq = r.out.data() + at + spawnmon::kCallbackInfoSize;
            // The low half comes first: words 5 and 1 give 1 * 2^32 + 5 = 4294967301.
            const std::uint64_t sequence =
                plat::devwire::GetU32(seq) | static_cast<std::uint64_t>(plat::devwire::GetU32(seq + 4)) << 32;
            // Two records may carry the same fields (an exec in a known
            // process): the sequence number alone tells a new one; the one
            // read last comes again when nothing is unread.
            if (sequence <= lastSequence) continue;
            lastSequence = sequence;
            fresh = true;
            const _ProcessCallbackInfo rec = spawnmon::DecodeCallbackInfo(r.out.data() + at);
            got.push_back(rec);
            if (done(rec)) return got;
        }
        // The short wait lets the loop recheck the deadline even if the event is never signalled.
        if (!fresh) plat::WaitForSingleObject(event, 20);
    }
    return got;
}

}  // namespace spawnmon_test
