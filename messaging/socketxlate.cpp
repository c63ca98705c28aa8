// Descriptor table: gives each open socket a small number from 1 to 199.
#include <unistd.h>

#include <array>
#include <mutex>

#include "messaging/qmb_internal.h"

namespace {
std::mutex g_tableLock;
// A free slot holds -1, because 0 is a valid OS socket and could not mark one.
std::array<int, IT_MAX_DESCRIPTORS> g_sockets = [] {
    std::array<int, IT_MAX_DESCRIPTORS> a{};
    a.fill(-1);
    return a;
}();
}  // namespace

// Hands out the lowest free number. On -1 the table is full and the socket still belongs to the
// caller.
int _ItAddSocket(int osSocket) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    for (int d = 1; d < IT_MAX_DESCRIPTORS; ++d) {
        if (g_sockets[d] < 0) {
            g_sockets[d] = osSocket;
            return d;
        }
    }
    return -1;
}

int _ItSocketOf(int descriptor) {
    if (descriptor <= 0 || descriptor >= IT_MAX_DESCRIPTORS) return -1;
    std::lock_guard<std::mutex> lock(g_tableLock);
    return g_sockets[descriptor];
}

void _ItRemoveSocket(int descriptor) {
    if (descriptor <= 0 || descriptor >= IT_MAX_DESCRIPTORS) return;
    int s;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        s = g_sockets[descriptor];
        // Cleared under the lock before the close, so a second removal of the same descriptor
        // finds -1 and closes nothing.
        g_sockets[descriptor] = -1;
    }
    if (s >= 0) close(s);
}
