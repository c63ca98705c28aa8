// Sockets: opening connections, flushing the request buffer into the output
// queue, and the send and receive loops.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "messaging/qmb_internal.h"
#include "support/ItQPX_Logging.h"

namespace {
// One lock for all descriptors. It is held through a whole flush, so two flushes cannot mix their
// bytes or use the shared buffers of CompressQueue at the same time.
std::mutex g_writeLock;

bool ResolveIPv4(const char* host, in_addr* out) {
    // A numeric address needs no lookup.
    if (inet_pton(AF_INET, host, out) == 1) return true;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Sends up to limit held bytes from the head without releasing them; the
// count sent.
int SendHeld(const _ItQueueType& q, int s, int limit) {
    int sent = 0;
    while (sent < limit) {
        // Held bytes may wrap, so each send stops at the end of the storage. With capacity 100,
        // readIndex 90 and 30 bytes to send, 10 go from position 90 and then 20 from position 0.
        int pos = (q.readIndex + sent) % q.capacity;
        int len = std::min(limit - sent, q.capacity - pos);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the program.
        ssize_t r = send(s, q.data.data() + pos, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        sent += static_cast<int>(r);
    }
    g_ItStats.bytesSent += static_cast<uint64_t>(sent);
    return sent;
}

// Bytes from `sent` to the end of the packet that `sent` falls into, for a
// queue whose head is a packet boundary.
int RestOfPacket(const _ItQueueType& q, int sent) {
    // Steps from header to header until it reaches or passes sent. With packets of 20 and 30 bytes
    // and 25 sent, pos goes 0, 20, 50 and the result is 25. With 20 sent it is 0, a clean
    // boundary.
    int pos = 0;
    while (pos < sent) {
        unsigned char h[IT_HEADER_SIZE];
        // Without a whole header, or with a negative length, the next boundary cannot be found and
        // 0 is returned.
        if (!ItQueuePeek(q, pos, h, IT_HEADER_SIZE)) return 0;
        int32_t body = qmbwire::GetLE32s(h + 4);
        if (body < 0) return 0;
        pos += IT_HEADER_SIZE + body;
    }
    return pos - sent;
}
}  // namespace

int OpenSocket(const char* host, const char* service, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (service && *service) {
        servent entry{};
        servent* found = nullptr;
        char buf[1024];
        // The reentrant lookup can return 0 and still find nothing, so the result pointer is
        // tested too.
        if (getservbyname_r(service, "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
            _ItSetError(_QMBESERVNAME, service, "OpenSocket");
            return -1;
        }
        // A positive port overrides the service's own, though the service must still exist. s_port
        // is already in network byte order, so it is not converted.
        addr.sin_port = port > 0 ? htons(static_cast<uint16_t>(port)) : static_cast<in_port_t>(found->s_port);
    } else {
        if (port < 0 || port > 65535) {
            _ItSetError(_QMBENOPORT, "NULL service and negative port number specified.", "OpenSocket");
            return -1;
        }
        addr.sin_port = htons(static_cast<uint16_t>(port));
    }
    if (!host || !ResolveIPv4(host, &addr.sin_addr)) {
        _ItSetError(_QMBEHOSTNAME, host ? host : "(nil)", "OpenSocket");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        _ItSetError(_QMBESOCKET, "socket() call in DefineSocket() failed", "OpenSocket");
        return -1;
    }
    int r;
    do {
        r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        _ItSetError(_QMBEOPENSOCK, ItFormat("connect failed to %s:%d", host, ntohs(addr.sin_port)).c_str(),
                    "OpenSocket");
        close(s);
        return -1;
    }
    // Callers get an index into the descriptor table, not the system's socket number; _ItSocketOf
    // turns it back. Until the socket is in the table, this function has to close it on failure.
    int d = _ItAddSocket(s);
    if (d < 0) {
        _ItSetError(_QMBEOPENSOCK, "descriptor table full", "OpenSocket");
        close(s);
        return -1;
    }
    // Drops any queue still filed under this descriptor, so old bytes cannot reach the new
    // connection.
    _ItQueueDestroy(d);
    return d;
}

int CloseSocket(int descriptor) {
    // The queue is dropped first, while the descriptor still belongs to this socket.
    _ItQueueDestroy(descriptor);
    _ItRemoveSocket(descriptor);
    return 0;
}

int _ItSetSocketRecvBufferSize(int descriptor, int size) {
    int s = _ItSocketOf(descriptor);
    if (s < 0) return -1;
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int _ItSendAll(int descriptor, const void* data, int n) {
    int s = _ItSocketOf(descriptor);
    if (s < 0) return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    int sent = 0;
    while (sent < n) {
        ssize_t r = send(s, p + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        // A failure after some bytes returns the short count, so callers must compare it with n;
        // -1 means nothing was sent.
        if (r <= 0) return sent > 0 ? sent : -1;
        sent += static_cast<int>(r);
    }
    return sent;
}

// Returns the bytes sent, 0 if the queue was empty, or -1 if nothing could be sent, which includes
// a socket that is not ready. Unsent bytes stay queued.
int _ItWriteFromQueue(_ItQueueType& q, int descriptor) {
    std::lock_guard<std::mutex> lock(g_writeLock);
    if (q.held == 0) return 0;
    int s = _ItSocketOf(descriptor);
    if (s < 0) return -1;
    int total = 0;
    const bool compressing = q.flags & IT_QUEUE_COMPRESS;
    if (compressing) {
        // The rest of a packet cut by an earlier short send goes first, as it is. Until it is out,
        // the head of the queue is not a packet boundary, which both CompressQueue and
        // RestOfPacket need.
        if (q.remainingCompressed > 0) {
            int n = SendHeld(q, s, std::min(q.remainingCompressed, q.held));
            ItQueueRelease(q, n);
            q.remainingCompressed -= n;
            total += n;
            if (q.remainingCompressed > 0) return total > 0 ? total : -1;
        }
        if (q.held > IT_COMPRESS_THRESHOLD) CompressQueue(q);
    }
    if (q.held > 0) {
        int before = q.held;
        int n = SendHeld(q, s, before);
        // A packet cut by a short send must go out whole before anything is
        // compressed behind it, or the stream would be corrupted.
        if (compressing && n > 0 && n < before) q.remainingCompressed = RestOfPacket(q, n);
        // Released only after RestOfPacket has read the packet headers, which start at the old
        // head.
        ItQueueRelease(q, n);
        total += n;
    }
    return total > 0 ? total : -1;
}

int _ItReadIntoQueue(_ItQueueType& q, int descriptor) {
    int s = _ItSocketOf(descriptor);
    if (s < 0) return -1;
    int total = 0;
    for (;;) {
        int len = 0;
        unsigned char* p = ItQueueFreeArea(q, &len);
        // A full queue ends the loop and leaves the remaining data in the socket until the queue
        // has been worked off.
        if (len == 0) break;
        // MSG_DONTWAIT keeps the call from blocking. With nothing to read the result is 0, while
        // -1 is for a closed or failed connection.
        ssize_t r = recv(s, p, static_cast<size_t>(len), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Bytes already read are reported first; the next call then meets the closed or failed
        // connection again.
        if (r <= 0) return total > 0 ? total : -1;  // closed by the peer, or failed
        ItQueueCommit(q, static_cast<int>(r));
        total += static_cast<int>(r);
        // A short read means the socket has no more for now. A full one may only have reached the
        // end of the storage, so the loop goes round to fill the free space at the front.
        if (r < len) break;
    }
    g_ItStats.bytesReceived += static_cast<uint64_t>(total);
    return total;
}

int _ItWriteBuffer(ItSocketBufferStruct* request, int descriptor) {
    if (!request || request->contents.empty()) return 0;
    if (descriptor < 0) {
        // No connection: the packets would otherwise reach the next one
        // ahead of its connect packet.
        request->contents.clear();
        return 0;
    }
    ItQueuePtr q = _ItQueueFromFD(descriptor, 1);
    const int length = static_cast<int>(request->contents.size());
    if (q->capacity < length) ItQueueResize(*q, length);
    // Flushes early to make room when the request does not fit or less than a quarter is free.
    // With capacity 1000 and 240 free, even a 100-byte request causes a flush, since 240 is below
    // 250.
    if (ItQueueFreeSpace(*q) < length || ItQueueFreeSpace(*q) < q->capacity / 4) _ItWriteFromQueue(*q, descriptor);
    // If there is still no room the whole request is dropped, because appending part of it would
    // break the packet boundaries in the stream.
    if (ItQueueFreeSpace(*q) < length) {
        ItLog(QPX_LOG_DEBUG, "_ItWriteBuffer", "Output Overflowing Socket %d (%d, %d)", descriptor, length,
              ItQueueFreeSpace(*q));
        ItUpdateQPXLog(__FILE__, "_ItWriteBuffer", "Data not sent to prevent buffer overflow.", QPX_LOG_INFO);
        request->contents.clear();
        _ItSetError(_QMBEWRITESOCK, "", "_ItWriteBuffer");
        return -1;
    }
    ItQueueAppend(*q, request->contents.data(), length);
    request->contents.clear();
    // The result is not used: 1 means the request was queued, and bytes the socket did not take
    // wait for a later flush.
    _ItWriteFromQueue(*q, descriptor);
    return 1;
}
