// Name-registry wire records: 12-byte request header and 156-byte record,
// big-endian integers, written and read field by field.
#include "messaging/NrsIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "messaging/qmb_internal.h"

namespace {
// The monotonic clock keeps wall-clock changes from stretching or cutting the time-out.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies at most width - 1 bytes and writes no terminator, so the target must already be zeroed.
// Null text leaves the field as it was.
void PutField(unsigned char* at, const char* text, size_t width) {
    size_t n = text ? strnlen(text, width - 1) : 0;
    if (n) std::memcpy(at, text, n);
}
}  // namespace

std::array<unsigned char, NRS_HEADER_SIZE> NrsEncodeHeader(int request) {
    std::array<unsigned char, NRS_HEADER_SIZE> h{};
    qmbwire::PutBE32(h.data(), 0);
    qmbwire::PutBE32(h.data() + 4, 1);
    qmbwire::PutBE32(h.data() + 8, static_cast<uint32_t>(request));
    return h;
}

std::array<unsigned char, NRS_RECORD_SIZE> NrsEncodeQuery(const char* owner, const char* source, const char* mode) {
    // Zeroing the record first terminates the short fields and defines the bytes not set below.
    std::array<unsigned char, NRS_RECORD_SIZE> r{};
    PutField(r.data() + 64, owner, 16);
    PutField(r.data() + 80, source, 16);
    PutField(r.data() + 96, mode, 16);
    qmbwire::PutBE32(r.data() + 112, 0);
    qmbwire::PutBE32(r.data() + 120, NRS_QUERY);
    return r;
}

// Reads up to byte 124, so check that NrsReadRecord returned the full record before decoding.
NrsReply NrsDecodeReply(const unsigned char* record) {
    NrsReply reply{};
    qmbwire::GetText(reply.host, record, sizeof reply.host);
    reply.port = static_cast<int>(qmbwire::GetBE32(record + 112));
    reply.code = static_cast<int>(qmbwire::GetBE32(record + 120));
    return reply;
}

int NrsReadRecord(int descriptor, unsigned char* buffer, int n, int timeoutMs) {
    int s = _ItSocketOf(descriptor);
    if (s < 0) return -1;
    // One deadline covers all pieces: with 30000 ms, a first piece after 20000 leaves 10000 for
    // the rest.
    const int64_t deadline = NowMs() + timeoutMs;
    int got = 0;
    while (got < n) {
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // Time-out and poll failure both end with the count so far; -1 is returned only when there
        // is no socket, so callers must compare the count with n.
        if (r <= 0) break;
        ssize_t k = recv(s, buffer + got, static_cast<size_t>(n - got), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<int>(k);
    }
    return got;
}
