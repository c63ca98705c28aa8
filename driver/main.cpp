// spawnmon: the process notification driver. A root daemon that reports
// process creations and terminations through its control device
// "\\.\spawnmon" and pulses the named event for each one, until SIGTERM.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/control_device.h"
#include "driver/proc_connector.h"
#include "driver/proc_poll.h"
#include "driver/spawnmon_driver.h"
#include "driver/spawnmon_interface.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "support/program_usage.h"

namespace {

struct Options {
    bool forcePoll = false;
    int pollIntervalMs = 10;
    std::size_t queueCapacity = 8192;
};

void Log(const std::string& text) { std::fprintf(stderr, "spawnmon: %s\n", text.c_str()); }

bool ParseOptions(int argc, char** argv, Options& o) {
    if (const char* v = std::getenv("SPAWNMON_POLL"); v && std::strcmp(v, "1") == 0) o.forcePoll = true;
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
            std::fprintf(stderr,
                         "usage: spawnmon [--poll] [--poll-interval MS] [--queue RECORDS]\n"
                         "  --poll  read /proc instead of the proc connector (also SPAWNMON_POLL=1)\n");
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

std::unique_ptr<spawnmon::ProcessSource> ChooseSource(const Options& o) {
    if (!o.forcePoll) {
        auto netlink = std::make_unique<spawnmon::ProcConnector>();
        std::string why;
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) self[n] = '\0';
        if (n > 0 && netlink->Open(why) &&
            netlink->SelfTest({self, "--self-test-child"}, 3000, why))
            return netlink;
        Log("proc connector refused (" + (n > 0 ? why : std::string("no own path")) +
            "); polling /proc instead");
    } else {
        Log("polling /proc as asked");
    }
    return std::make_unique<spawnmon::ProcPoll>(std::chrono::milliseconds(o.pollIntervalMs));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--self-test-child") == 0) return 0;
    if (auto code = kelvara::HandleUsage(
            argc, argv,
            {"spawnmon", "Reports every program start to the protection programs.",
             "none; runs as root from anywhere; its lock and event live under $KELVARA_SYSROOT/run/kelvara",
             {{"--poll", "", "read /proc instead of the proc connector"},
              {"--poll-interval", "MS", "poll step"},
              {"--queue", "RECORDS", "event queue size"}},
             {{"KELVARA_SYSROOT", "private machine root (default /)"}, {"SPAWNMON_POLL", "1: as --poll"}}}))
        return *code;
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
    driver.SetBacklogNotifier([wakeFd] {
        const std::uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof(one));
    });

    auto source = ChooseSource(opt);
    if (!source->Start([&driver](std::uint32_t parent, std::uint32_t pid, bool create) {
            driver.ProcessCallback(parent, pid, create);
        })) {
        Log(std::string("cannot start the ") + source->Name());
        return 1;
    }

    spawnmon::ControlDevice device;
    std::string why;
    if (!device.Create(spawnmon::kDeviceSocketName, why)) {
        Log("cannot create the control device: " + why);
        source->Stop();
        plat::CloseHandle(event);
        return 1;
    }
    Log(std::string("serving ") + spawnmon::kDeviceName + " from the " + source->Name());

    const auto handler = [&driver](plat::DWORD code, std::span<const std::uint8_t> in,
                                   plat::DWORD outCap) { return driver.DispatchIoctl(code, in, outCap); };
    constexpr auto kRepulse = std::chrono::milliseconds(2);
    auto lastPulse = std::chrono::steady_clock::now();
    std::uint64_t lostLogged = 0;
    while (!plat::StopRequested()) {
        const bool backlog = driver.Reporting() && driver.Queue().Unread() > 0;
        device.ServeFor(backlog ? static_cast<int>(kRepulse.count()) : -1, waitMask, wakeFd, handler);
        std::uint64_t drained;
        (void)!read(wakeFd, &drained, sizeof(drained));
        if (const auto now = std::chrono::steady_clock::now(); backlog && now - lastPulse >= kRepulse) {
            driver.PulseIfBacklog();
            lastPulse = now;
        }
        if (const std::uint64_t lost = driver.Queue().Lost(); lost != lostLogged) {
            Log("queue full: " + std::to_string(lost) + " records lost so far");
            lostLogged = lost;
        }
    }

    Log("stopping");
    device.Close();
    source->Stop();
    plat::CloseHandle(event);
    close(wakeFd);
    Log("stopped");
    return 0;
}
