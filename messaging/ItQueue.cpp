/*
 * Moves bytes through a fixed-capacity ring: data enters at writeIndex and leaves at readIndex,
 * and held tells a full ring from an empty one when the two meet. Callers either copy with append,
 * peek and remove, or work in place by asking for a contiguous area and then committing or
 * releasing what they used. Nothing here locks, so callers sharing a queue must serialize their
 * calls.
 */
#include "messaging/ItQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/ItQPX_Logging.h"

ItQueuePtr ItQueueCreate(int capacity) {
    auto q = std::make_shared<_ItQueueType>();
    q->data.resize(static_cast<size_t>(std::max(capacity, 0)));
    q->capacity = static_cast<int>(q->data.size());
    return q;
}

bool ItQueuePeek(const _ItQueueType& q, int offset, void* dst, int n) {
    if (offset < 0 || n < 0 || offset + n > q.held) return false;
    if (n == 0) return true;
    auto* out = static_cast<unsigned char*>(dst);
    int pos = (q.readIndex + offset) % std::max(q.capacity, 1);
    // With capacity 8, pos 6 and n 5, two bytes come from the end and three from index 0.
    int first = std::min(n, q.capacity - pos);
    std::memcpy(out, q.data.data() + pos, static_cast<size_t>(first));
    std::memcpy(out + first, q.data.data(), static_cast<size_t>(n - first));
    return true;
}

void ItQueueRemove(_ItQueueType& q, int n) {
    n = std::clamp(n, 0, q.held);
    q.held -= n;
    if (q.held == 0) {
        // Rewinding an empty queue gives the next writer one unbroken free area.
        q.readIndex = q.writeIndex = 0;
        return;
    }
    q.readIndex = (q.readIndex + n) % q.capacity;
}

int ItQueueAppend(_ItQueueType& q, const void* src, int n) {
    int take = std::clamp(n, 0, ItQueueFreeSpace(q));
    if (take < n) ItUpdateQPXLog(__FILE__, "ItQueueAppend", "Queue Is Full.", QPX_LOG_DEBUG);
    if (take == 0) return 0;
    const auto* in = static_cast<const unsigned char*>(src);
    int first = std::min(take, q.capacity - q.writeIndex);
    std::memcpy(q.data.data() + q.writeIndex, in, static_cast<size_t>(first));
    std::memcpy(q.data.data(), in + first, static_cast<size_t>(take - first));
    q.writeIndex = (q.writeIndex + take) % q.capacity;
    q.held += take;
    return take;
}

unsigned char* ItQueueFreeArea(_ItQueueType& q, int* length) {
    if (q.held == q.capacity) {
        *length = 0;
    } else if (q.writeIndex >= q.readIndex) {
        *length = q.capacity - q.writeIndex;
    } else {
        *length = q.readIndex - q.writeIndex;
    }
    return q.data.data() + q.writeIndex;
}

void ItQueueCommit(_ItQueueType& q, int n) {
    int area = 0;
    // The count is cut to the contiguous area, so one commit can't cover bytes past the wrap.
    ItQueueFreeArea(q, &area);
    n = std::clamp(n, 0, area);
    if (n == 0) return;
    q.writeIndex = (q.writeIndex + n) % q.capacity;
    q.held += n;
}

const unsigned char* ItQueueHeldArea(const _ItQueueType& q, int* length) {
    // Equal indexes with bytes held mean a full ring, whose first stretch runs to the end of the
    // buffer.
    if (q.held == 0) {
        *length = 0;
    } else if (q.readIndex < q.writeIndex) {
        *length = q.writeIndex - q.readIndex;
    } else {
        *length = q.capacity - q.readIndex;
    }
    return q.data.data() + q.readIndex;
}

void ItQueueRelease(_ItQueueType& q, int n) { ItQueueRemove(q, n); }

bool ItQueueResize(_ItQueueType& q, int capacity) {
    if (capacity < q.held || capacity <= 0) return false;
    std::vector<unsigned char> fresh;
    try {
        fresh.resize(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The copy must precede the swap, since it reads through the old capacity and readIndex.
    ItQueuePeek(q, 0, fresh.data(), q.held);
    q.data.swap(fresh);
    q.capacity = capacity;
    q.readIndex = 0;
    // Shrinking to exactly the held bytes leaves a full queue, so this wraps to 0.
    q.writeIndex = q.held % capacity;
    return true;
}

void ItQueueEmpty(_ItQueueType& q) {
    q.held = 0;
    q.readIndex = q.writeIndex = 0;
    q.remainingCompressed = 0;
}
