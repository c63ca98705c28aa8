// spawnmon: the process notification driver. A root daemon that reports
// process creations and terminations through its control device
// "\\.\spawnmon" and pulses the named event for each one, until SIGTERM.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/control_device.h"
#include "platform/environment.h"
#include "driver/source_keeper.h"
#include "driver/spawnmon_driver.h"
#include "driver/spawnmon_interface.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/stop_signal.h"
#include "support/worker_thread.h"
#include "support/program_usage.h"

namespace {

struct Options {
    bool forcePoll = false;
    int pollIntervalMs = 10;
    std::size_t queueCapacity = 8192;
};

void Log(const std::string& text) { std::fprintf(stderr, "spawnmon: %s\n", text.c_str()); }

const kelvara::ProgramUsage& SpawnmonUsage() {
    static const kelvara::ProgramUsage usage{
        "spawnmon",
        "Reports every program start to the protection programs.",
        "none; runs as root from anywhere; its lock and event live under $KELVARA_SYSROOT/run/kelvara",
        {{"--poll", "", "read /proc instead of the proc connector"},
         {"--poll-interval", "MS", "poll step in milliseconds", 1, 10000},
         {"--queue", "RECORDS", "event queue size", 1, 1 << 22}}};
    return usage;
}

// Values only: HandleUsage has already refused unknown arguments and values
// out of range, naming them.
bool ParseOptions(int argc, char** argv, Options& o) {
    if (const char* v = KELVARA_SETTING("SPAWNMON_POLL"); v && std::strcmp(v, "1") == 0) o.forcePoll = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&](long lo, long hi, long& out) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            out = std::strtol(argv[++i], &end, 10);
            return *end == '\0' && out >= lo && out <= hi;
        };
        long n = 0;
        if (a == "--poll") {
            o.forcePoll = true;
        } else if (a == "--poll-interval" && number(1, 10000, n)) {
            o.pollIntervalMs = static_cast<int>(n);
        } else if (a == "--queue" && number(1, 1 << 22, n)) {
            o.queueCapacity = static_cast<std::size_t>(n);
        } else {
            kelvara::RefuseArguments(SpawnmonUsage(), "invalid value for '" + a + "'");
            return false;
        }
    }
    return true;
}

// The stop signals only raise the flag; they are delivered only while the
// main loop waits, so a stop is never missed between its checks.
bool InstallSignals(sigset_t& waitMask) {
    if (!plat::InstallStopSignalHandlers()) return false;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
    if (sigprocmask(SIG_BLOCK, &stopSignals, &waitMask) != 0) return false;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waitMask, s);
    return true;
}

std::string OwnPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// Losses are logged at most once a second, however fast they come.
class LossLog {
public:
    explicit LossLog(const spawnmon::EventQueue& queue) : queue_(queue) {}

    // Logs what is new when a second has passed since the last line; the
    // milliseconds until it may log again while something waits, else -1.
    int Tick(std::chrono::steady_clock::time_point now) {
        const std::uint64_t lost = queue_.Lost(), overruns = queue_.Overruns();
        if (lost == lost_ && overruns == overruns_) return -1;
        if (const auto wait = last_ + kEvery - now; wait > kEvery.zero())
            return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (lost != lost_) Log("queue full: " + std::to_string(lost) + " records lost so far");
        if (overruns != overruns_)
            Log("the kernel dropped process events " + std::to_string(overruns) +
                " times so far; /proc was scanned again each time");
        lost_ = lost;
        overruns_ = overruns;
        last_ = now;
        return -1;
    }

private:
    static constexpr std::chrono::seconds kEvery{1};
    const spawnmon::EventQueue& queue_;
    std::uint64_t lost_ = 0, overruns_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

int Earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// The main loop: serves the device; pulses again while records wait unread;
// switches reporting off when no client is left; replaces a source that
// ended; logs losses.
void ServeUntilStopped(spawnmon::Driver& driver, spawnmon::SourceKeeper& sources,
                       spawnmon::ControlDevice& device, int wakeFd, const sigset_t& waitMask) {
    const auto handler = [&driver](plat::DWORD code, std::span<const std::uint8_t> in,
                                   plat::DWORD outCap) { return driver.DispatchIoctl(code, in, outCap); };
    // A reader that was between its read and its wait when a record's own
    // pulse came has missed it: pulse again at once when records land in an
    // empty queue, then after 1 ms and at doubling intervals while records
    // still wait. A reader that reads empties the queue in a turn or two; one
    // that does not read must not keep the daemon awake every millisecond.
    constexpr auto kFirstRepulse = std::chrono::milliseconds(1);
    constexpr auto kLastRepulse = std::chrono::milliseconds(256);
    constexpr auto kRetrySource = std::chrono::milliseconds(1000);
    auto lastPulse = std::chrono::steady_clock::now();
    auto repulse = kFirstRepulse;
    auto retrySourceAt = lastPulse;
    bool sourceMissing = false;
    LossLog losses(driver.Queue());
    int lossWaitMs = -1;
    // Without a thread for its source the daemon cannot report: it ends.
    while (!plat::StopRequested() && !sources.ThreadRefused()) {
        const bool backlog = driver.Reporting() && driver.Queue().Unread() > 0;
        const auto untilRepulse = std::chrono::ceil<std::chrono::milliseconds>(
            lastPulse + repulse - std::chrono::steady_clock::now());
        int timeoutMs = Earliest(backlog ? static_cast<int>(std::max<std::int64_t>(untilRepulse.count(), 0)) : -1,
                                 lossWaitMs);
        if (sourceMissing) timeoutMs = Earliest(timeoutMs, static_cast<int>(kRetrySource.count()));
        device.ServeFor(timeoutMs, waitMask, wakeFd, handler);
        std::uint64_t drained = 0;
        const bool woken = read(wakeFd, &drained, sizeof(drained)) > 0;
        const auto now = std::chrono::steady_clock::now();
        // Reporting is for a client that reads: with none left, records
        // would only pile up.
        if (device.Connections() == 0 && driver.StopReporting())
            Log("no client has the device open any more: reporting off");
        if (!sourceMissing || now >= retrySourceAt) {
            sourceMissing = sources.Tend();
            retrySourceAt = now + kRetrySource;
        }
        if (woken) {
            driver.PulseIfBacklog();
            lastPulse = now;
            repulse = kFirstRepulse;
        } else if (backlog && now - lastPulse >= repulse) {
            driver.PulseIfBacklog();
            lastPulse = now;
            repulse = std::min<std::chrono::milliseconds>(repulse * 2, kLastRepulse);
        }
        lossWaitMs = losses.Tick(now);
    }
    losses.Tick(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

void WakeUp(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}

// The event sources feed the driver; switching reporting on and off starts
// and stops them.
std::unique_ptr<spawnmon::SourceKeeper> MakeSources(const Options& opt, spawnmon::Driver& driver, int wakeFd) {
    spawnmon::SourceKeeper::Settings settings;
    settings.forcePoll = opt.forcePoll;
    settings.pollInterval = std::chrono::milliseconds(opt.pollIntervalMs);
    settings.selfTestProgram = {OwnPath(), "--self-test-child"};
    spawnmon::SourceCallbacks toDriver;
    toDriver.event = [&driver](std::uint32_t parent, std::uint32_t pid, bool create) {
        driver.ProcessCallback(parent, pid, create);
    };
    toDriver.overrun = [&driver] { driver.CountOverrun(); };
    auto sources = std::make_unique<spawnmon::SourceKeeper>(settings, toDriver, [wakeFd] { WakeUp(wakeFd); }, Log);
    driver.SetReportingHooks([s = sources.get()] { return s->Begin(); }, [s = sources.get()] { s->End(); });
    return sources;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--self-test-child") == 0) return 0;
    if (auto code = kelvara::HandleUsage(argc, argv, SpawnmonUsage())) return *code;
    Options opt;
    if (!ParseOptions(argc, argv, opt)) return 2;
    if (geteuid() != 0) {
        Log("must run as root");
        return 1;
    }
    sigset_t waitMask;
    if (!InstallSignals(waitMask)) {
        Log("cannot install the stop signal handlers");
        return 1;
    }
    plat::SingleInstanceLock instance;
    if (!instance.Acquire("spawnmon")) {
        Log(plat::GetLastError() == plat::ERROR_ALREADY_EXISTS ? "already running"
                                                                : "cannot take the single-instance lock");
        return 1;
    }
    plat::Handle event = plat::CreateEvent(nullptr, plat::TRUE, plat::FALSE, spawnmon::kEventName);
    if (!event) {
        Log("cannot create the event " + std::string(spawnmon::kEventName));
        return 1;
    }
    plat::ResetEvent(event);

    spawnmon::Driver driver(opt.queueCapacity, event);
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        Log("cannot create the wake-up descriptor");
        return 1;
    }
    driver.SetBacklogNotifier([wakeFd] { WakeUp(wakeFd); });

    const auto sourceKeeper = MakeSources(opt, driver, wakeFd);
    spawnmon::SourceKeeper& sources = *sourceKeeper;
    // The source's thread runs while reporting is on; switching it off at
    // the end stops it.
    kelvara::WorkerThreads threads;
    threads.Started([&driver] { driver.StopReporting(); });
    sources.Probe();
    if (sources.ThreadRefused()) {
        plat::CloseHandle(event);
        close(wakeFd);
        return 1;
    }

    spawnmon::ControlDevice device;
    std::string why;
    if (!device.Create(spawnmon::kDeviceSocketName, why)) {
        Log("cannot create the control device: " + why);
        plat::CloseHandle(event);
        return 1;
    }
    Log(std::string("serving ") + spawnmon::kDeviceName + " from the " + sources.KindName());
    plat::NotifyServiceReady();  // started as a service: the start returns now

    ServeUntilStopped(driver, sources, device, wakeFd, waitMask);

    Log("stopping");
    device.Close();
    threads.StopAll();
    Log("records: peak " + std::to_string(driver.Queue().Peak()) + " queued of " +
        std::to_string(opt.queueCapacity) + ", " + std::to_string(driver.Queue().Lost()) + " lost to a full queue, " +
        std::to_string(driver.Queue().Overruns()) + " kernel overruns");
    plat::CloseHandle(event);
    close(wakeFd);
    Log("stopped");
    return sources.ThreadRefused() ? 1 : 0;
}
