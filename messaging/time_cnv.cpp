#include <ctime>

#include "messaging/qmb_internal.h"

// Heartbeat times are intervals: a wall-clock step must not fake or hide a
// silent server.
int _ItMonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int>(ts.tv_sec);
}
