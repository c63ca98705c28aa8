// Queue table: the input and output queue of every descriptor.
#include <mutex>

#include "messaging/qmb_internal.h"

namespace {
struct QueuePair {
    ItQueuePtr input;
    ItQueuePtr output;
};
// Guards the table only; the queues are used after it is released.
std::mutex g_cacheLock;
std::vector<QueuePair> _ItQueueCache;
}  // namespace

ItQueuePtr _ItQueueFromFD(int descriptor, int output) {
    if (descriptor < 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    // Descriptors index the table directly, so asking for 9 in an empty table makes ten pairs,
    // whose queues are created on first use.
    if (static_cast<size_t>(descriptor) >= _ItQueueCache.size()) _ItQueueCache.resize(descriptor + 1);
    ItQueuePtr& q = output ? _ItQueueCache[descriptor].output : _ItQueueCache[descriptor].input;
    if (!q) q = ItQueueCreate(IT_QUEUE_DEFAULT_CAPACITY);
    return q;
}

// The token is the input queue's address, and asking for it creates that queue if needed. It holds
// no reference.
const void* _ItConnectionToken(_ItContextStruct* context) {
    if (!context || context->clientSocket < 0) return nullptr;
    return _ItQueueFromFD(context->clientSocket, 0).get();
}

void _ItQueueDestroy(int descriptor) {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (descriptor < 0 || static_cast<size_t>(descriptor) >= _ItQueueCache.size()) return;
    // Drops the table's references; whoever still holds a pointer keeps that queue alive.
    _ItQueueCache[descriptor] = QueuePair{};
}

int _ItQueueCacheFlush(std::vector<pollfd>* writeSet) {
    std::vector<std::pair<int, ItQueuePtr>> pending;
    {
        // Shared pointers are collected under the lock and written without it, so a queue
        // destroyed meanwhile outlives this pass.
        std::lock_guard<std::mutex> lock(g_cacheLock);
        for (size_t d = 0; d < _ItQueueCache.size(); ++d)
            if (_ItQueueCache[d].output && _ItQueueCache[d].output->held > 0)
                pending.emplace_back(static_cast<int>(d), _ItQueueCache[d].output);
    }
    int count = 0;
    for (auto& [d, q] : pending) {
        _ItWriteFromQueue(*q, d);
        // Queues beyond the limit are still written, just not counted or polled.
        if (q->held > 0 && count < IT_MAX_WRITE_SET) {
            int s = _ItSocketOf(d);
            if (s < 0) continue;
            if (writeSet) writeSet->push_back(pollfd{s, POLLOUT, 0});
            ++count;
        }
    }
    return count;
}
