// spawnmon speed, as root: time from a program's start to its creation
// record being readable (p50, p99), beside the anchor: the time to the same
// exec event reaching a proc connector of the benchmark's own under the same
// load; the records per second the daemon delivers during a burst of
// programs, and the device's request rate.
// Usage: spawnmon_bench [--latency N] [--burst N] [--poll] [--daemon PATH]
// (--daemon runs another build of spawnmon, to compare two builds in one load)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/common/bench_measure.h"
#include "driver/proc_connector.h"
#include "driver/spawnmon_interface.h"
#include "platform/device_control.h"
#include "platform/kernel_objects.h"

extern char** environ;

namespace {

using kelvara_bench::Clock;
using kelvara_bench::Percentile;
using spawnmon::_ProcessCallbackInfo;

pid_t Start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

void Reap(pid_t pid) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

bool Read(plat::DeviceHandle h, _ProcessCallbackInfo& out) {
    std::uint8_t buf[12];
    plat::DWORD got = 0;
    if (!plat::DeviceIoControl(h, spawnmon::IOCTL_READ_EVENT, nullptr, 0, buf, sizeof(buf), &got, nullptr))
        return false;
    out = spawnmon::DecodeCallbackInfo(buf);
    return true;
}

// Reads like the blocker: every unread record after each wake of the event.
struct Reader {
    plat::DeviceHandle dev;
    plat::Handle event;
    _ProcessCallbackInfo last{};
    std::uint64_t records = 0;
    std::uint64_t timeouts = 0;  // waits that ended by their time-out, not a pulse

    // Next record that is new; false after timeoutMs without one.
    bool Next(_ProcessCallbackInfo& rec, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (!Read(dev, rec)) return false;
            if (!(rec == last) && !(rec == _ProcessCallbackInfo{})) {
                last = rec;
                ++records;
                return true;
            }
            if (plat::WaitForSingleObject(event, 5) == plat::WAIT_TIMEOUT) ++timeouts;
        }
        return false;
    }
};

// The anchor: when the benchmark's own proc connector saw each exec.
class ExecClock {
public:
    bool Start() {
        std::string why;
        if (!connector_.Open(why)) return false;
        spawnmon::SourceCallbacks cb;
        cb.event = [this](std::uint32_t, std::uint32_t pid, bool create) {
            if (!create) return;
            const auto t = Clock::now();
            std::lock_guard lock(mu_);
            seen_[pid] = t;
        };
        return connector_.Start(std::move(cb)) == spawnmon::SourceStart::Started;
    }
    // When pid's exec reached us; waits up to a second for it.
    bool When(pid_t pid, Clock::time_point& t) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu_);
                if (auto it = seen_.find(static_cast<std::uint32_t>(pid)); it != seen_.end()) {
                    t = it->second;
                    seen_.erase(it);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void Stop() { connector_.Stop(); }

private:
    spawnmon::ProcConnector connector_;
    std::mutex mu_;
    std::unordered_map<std::uint32_t, Clock::time_point> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    int latencyRuns = 500, burst = 4000;
    bool poll = false;
    std::string daemonPath = SPAWNMON_BIN;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--latency") && i + 1 < argc) latencyRuns = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--burst") && i + 1 < argc) burst = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--poll")) poll = true;
        else if (!std::strcmp(argv[i], "--daemon") && i + 1 < argc) daemonPath = argv[++i];
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "spawnmon_bench needs root\n");
        return 1;
    }
    char tmpl[] = "/tmp/spawnmon-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("KELVARA_SYSROOT", tmpl, 1);

    std::vector<std::string> dargv{daemonPath};
    if (poll) dargv.push_back("--poll");
    const pid_t daemon = Start(dargv);
    plat::DeviceHandle dev = plat::INVALID_DEVICE_HANDLE_VALUE;
    for (int i = 0; i < 2000 && dev == plat::INVALID_DEVICE_HANDLE_VALUE; ++i) {
        dev = plat::CreateFile(spawnmon::kDeviceName, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                               plat::OPEN_EXISTING, 0, nullptr);
        if (dev == plat::INVALID_DEVICE_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    plat::Handle event = plat::OpenEvent(plat::SYNCHRONIZE, plat::FALSE, spawnmon::kEventName);
    const std::uint8_t on = 1;
    plat::DWORD got = 0;
    if (dev == plat::INVALID_DEVICE_HANDLE_VALUE || !event ||
        !plat::DeviceIoControl(dev, spawnmon::IOCTL_ACTIVATE, &on, 1, nullptr, 0, &got, nullptr)) {
        std::fprintf(stderr, "spawnmon did not come up\n");
        kill(daemon, SIGTERM);
        return 1;
    }
    Reader reader{dev, event};
    const std::string child = "/bin/true";
    const auto self = static_cast<std::uint32_t>(getpid());

    // 1. Latency, one program at a time.
    ExecClock anchor;
    if (!anchor.Start()) {
        std::fprintf(stderr, "cannot open the benchmark's own proc connector\n");
        kill(daemon, SIGTERM);
        return 1;
    }
    std::vector<double> fromStart, fromReturn, anchorFromReturn, share;
    reader.timeouts = 0;
    for (int i = 0; i < latencyRuns; ++i) {
        const auto t0 = Clock::now();
        const pid_t pid = Start({child});
        const auto t1 = Clock::now();
        _ProcessCallbackInfo rec;
        while (reader.Next(rec, 5000)) {
            if (rec.bCreate && rec.hProcessId == static_cast<std::uint32_t>(pid)) {
                const auto t2 = Clock::now();
                fromStart.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
                fromReturn.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
                if (Clock::time_point ta; anchor.When(pid, ta)) {
                    anchorFromReturn.push_back(std::chrono::duration<double, std::micro>(ta - t1).count());
                    share.push_back(std::chrono::duration<double, std::micro>(t2 - ta).count());
                }
                break;
            }
        }
        Reap(pid);
    }
    std::printf("latency over %zu programs (us): from spawn call p50 %.0f p99 %.0f; "
                "from spawn return p50 %.0f p99 %.0f\n",
                fromStart.size(), Percentile(fromStart, 0.5), Percentile(fromStart, 0.99),
                Percentile(fromReturn, 0.5), Percentile(fromReturn, 0.99));
    std::printf("  anchor: exec event at the benchmark's own proc connector, from spawn return p50 %.0f p99 %.0f\n",
                Percentile(anchorFromReturn, 0.5), Percentile(anchorFromReturn, 0.99));
    std::printf("  spawnmon's own share (record readable minus anchor) p50 %.0f p99 %.0f\n",
                Percentile(share, 0.5), Percentile(share, 0.99));
    std::printf("  waits that ended by the reader's 5 ms time-out instead of a pulse: %llu\n",
                static_cast<unsigned long long>(reader.timeouts));
    anchor.Stop();

    // 2. Burst: four threads start programs as fast as they can; one reader
    // drains. Only the bench's own children count, told by their pids: the
    // machine's other programs show up in the same records. A creation may be
    // read before its spawner has noted the pid.
    std::mutex mu;
    std::unordered_map<std::uint32_t, int> spawned;                   // pids not read yet
    std::unordered_map<std::uint32_t, std::uint32_t> readFirst;       // pid -> parent, read before noted
    int ours = 0, withParent = 0;
    const auto match = [&](std::uint32_t parent) {
        ++ours;
        if (parent == self) ++withParent;
    };
    std::atomic<int> spawning{4};
    const std::uint64_t before = reader.records;
    const auto b0 = Clock::now();
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t)
        spawners.emplace_back([&, t] {
            for (int i = t; i < burst; i += 4) {
                const pid_t pid = Start({child});
                if (pid <= 0) continue;
                {
                    std::lock_guard lock(mu);
                    const auto p = static_cast<std::uint32_t>(pid);
                    if (auto it = readFirst.find(p); it != readFirst.end()) {
                        match(it->second);
                        readFirst.erase(it);
                    } else {
                        ++spawned[p];
                    }
                }
                Reap(pid);
            }
            --spawning;
        });
    // Ends when every child was read, or 10 s after the last start without.
    Clock::time_point allStarted{};
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (ours >= burst) break;
        }
        if (spawning == 0) {
            if (allStarted == Clock::time_point{}) allStarted = Clock::now();
            if (Clock::now() - allStarted > std::chrono::seconds(10)) break;
        }
        _ProcessCallbackInfo rec;
        if (!reader.Next(rec, 100) || !rec.bCreate) continue;
        std::lock_guard lock(mu);
        if (auto it = spawned.find(rec.hProcessId); it != spawned.end()) {
            match(rec.hParentId);
            if (--it->second == 0) spawned.erase(it);
        } else if (spawning > 0) {
            readFirst[rec.hProcessId] = rec.hParentId;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - b0).count();
    for (auto& t : spawners) t.join();
    std::printf("burst of %d programs: %d of them read (%d naming the bench as parent, %.1f%% without), "
                "%llu records in %.2f s = %.0f records/s\n",
                burst, ours, withParent, ours ? 100.0 * (ours - withParent) / ours : 0.0,
                static_cast<unsigned long long>(reader.records - before), secs,
                static_cast<double>(reader.records - before) / secs);

    // 3. Device round trips (read requests on an idle queue).
    const int requests = 100000;
    const auto r0 = Clock::now();
    _ProcessCallbackInfo rec;
    for (int i = 0; i < requests; ++i) Read(dev, rec);
    const double rsecs = std::chrono::duration<double>(Clock::now() - r0).count();
    std::printf("device: %d read requests in %.2f s = %.0f requests/s (%.1f us each)\n", requests, rsecs,
                requests / rsecs, rsecs * 1e6 / requests);

    plat::CloseHandle(dev);
    plat::CloseHandle(event);
    kill(daemon, SIGTERM);
    Reap(daemon);
    std::filesystem::remove_all(tmpl);
    return 0;
}
