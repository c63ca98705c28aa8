/*
 * Keeps the latest SIGTERM, SIGINT or SIGHUP in one flag, which the program polls once
 * InstallStopSignalHandlers has run.
 */
#include "platform/stop_signal.h"

#include <csignal>
#include <initializer_list>

namespace plat {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int sig) { g_stopSignal = sig; }

}  // namespace

bool InstallStopSignalHandlers() {
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // Restartable calls resume after the handler, so a blocked read doesn't return early on a
    // stop.
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    ok = sigaction(SIGPIPE, &ign, nullptr) == 0 && ok;
    return ok;
}

bool StopRequested() { return g_stopSignal != 0; }
int StopSignalNumber() { return g_stopSignal; }
void ClearStopRequest() { g_stopSignal = 0; }

}  // namespace plat
