// Ring-buffer byte queue: the input and the output of every descriptor, and
// the expansion area of compressed packets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

constexpr uint8_t IT_QUEUE_COMPRESS = 2;  // output is compressed above the threshold
constexpr int IT_QUEUE_DEFAULT_CAPACITY = 8000;

struct _ItQueueType {
    int capacity = 0;
    int held = 0;
    int readIndex = 0;
    int writeIndex = 0;
    uint8_t flags = 0;
    // Bytes at the head that belong to a packet already partly sent; they go
    // out as they are before the queue may be compressed again.
    int remainingCompressed = 0;
    std::vector<unsigned char> data;
};
using ItQueuePtr = std::shared_ptr<_ItQueueType>;

ItQueuePtr ItQueueCreate(int capacity);
inline int ItQueueFreeSpace(const _ItQueueType& q) { return q.capacity - q.held; }
// Copies n bytes starting offset bytes after the head, across the wrap; false
// when fewer are held.
bool ItQueuePeek(const _ItQueueType& q, int offset, void* dst, int n);
// Removes n bytes from the head (n is cut to what is held).
void ItQueueRemove(_ItQueueType& q, int n);
// Appends as many of the n bytes as fit; the count taken.
int ItQueueAppend(_ItQueueType& q, const void* src, int n);
// Contiguous free area at the write index; commit what was written there.
unsigned char* ItQueueFreeArea(_ItQueueType& q, int* length);
void ItQueueCommit(_ItQueueType& q, int n);
// Contiguous held area at the read index; release what was consumed.
const unsigned char* ItQueueHeldArea(const _ItQueueType& q, int* length);
void ItQueueRelease(_ItQueueType& q, int n);
// New capacity; refused (false, old capacity kept) below the bytes held or
// without memory. On success the held bytes lie in order from index 0.
bool ItQueueResize(_ItQueueType& q, int capacity);
void ItQueueEmpty(_ItQueueType& q);
