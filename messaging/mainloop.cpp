// Event loop: waiting for input, reading it, and taking packets out of the
// input queue one at a time.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "messaging/qmb_internal.h"
#include "support/ItQPX_Logging.h"

namespace {
// Body buffers, one per nesting level (packets inside a compressed packet are
// taken while the compressed body is still in use). They grow to the largest
// body seen.
std::vector<unsigned char> g_bodyBuffer[2];
int g_depth = 0;
int g_currentBodyLength = 0;
// What callbacks of a packet with an empty body receive: zeros, never stale
// bytes of an earlier packet.
alignas(8) const unsigned char g_emptyBody[256] = {};

// True when the queue holds at least one whole packet.
bool HasCompletePacket(const _ItQueueType& q) {
    unsigned char h[IT_HEADER_SIZE];
    if (!ItQueuePeek(q, 0, h, IT_HEADER_SIZE)) return false;
    int32_t length = qmbwire::GetLE32s(h + 4);
    return length >= 0 && length <= IT_MAX_BODY && q.held - IT_HEADER_SIZE >= length;
}
}  // namespace

int _ItCurrentBodyLength() { return g_currentBodyLength; }

void _ItProcessPacketBody(_ItContextStruct* context, int type, void* data) {
    switch (type) {
        case QMBHEARTBEAT:
        case QMBCLIENT:
        case QMBSERVER:
            return;
        case QMBACCEPT:
        case QMBCONNECT:
        case QMBCONTROL:
        case QMBCYCLE:
        case QMBDISCONNECT:
        case QMBENABLE:
        case QMBFILTER:
        case QMBHEADER:
        case QMBMESSAGE:
        case QMBMESSAGEP:
        case QMBPUBLISH:
        case QMBQUERY:
        case QMBREFRESH:
        case QMBRESPONSE:
        case QMBSNAPSHOT:
        case QMBSTART:
        case QMBSTATUS:
        case QMBSTATUSP:
        case QMBSTOP:
        case QMBSUBSCRIBE:
        case QMBUNSUBSCRIBE:
        case QMBUNPUBLISH:
        case QMBVALUE:
        case QMBVALUEP:
        case QMBCOMPRESSED:
        case QMBENCRYPTED:
            _ItRunCallbacks(context, type, data);
            return;
        default:
            _ItSetError(_QMBEPACKETTYPE, ItFormat("%d", type).c_str(), "_ItProcessPacketBody");
            ItPrintErrorMessage();
            return;
    }
}

int _ItProcessInputQueue(_ItContextStruct* context, _ItQueueType& q) {
    unsigned char h[IT_HEADER_SIZE];
    if (!ItQueuePeek(q, 0, h, IT_HEADER_SIZE)) return 13;
    const int type = qmbwire::GetLE32s(h);
    const int32_t length = qmbwire::GetLE32s(h + 4);
    if (length < 0 || length > IT_MAX_BODY) {
        // Nothing behind a length like this can be trusted to start a packet.
        _ItSetError(_QMBEPACKETDATA, ItFormat("body length %d of packet type %d", length, type).c_str(),
                    "_ItProcessInputQueue");
        ItLog(QPX_LOG_ERROR, "_ItProcessInputQueue", "%s", QMBErrorMessage);
        return 1;
    }
    const int size = IT_HEADER_SIZE + length;
    if (q.held < size) {
        // Grow as the bytes come (doubling, up to the packet's size), so a
        // length alone never costs the whole allocation.
        const int grown = q.capacity >= size / 2 ? size : std::max(2 * q.capacity, IT_QUEUE_DEFAULT_CAPACITY);
        if (q.capacity < size && q.held == q.capacity && !ItQueueResize(q, std::min(grown, size))) {
            _ItSetError(_QMBEMALLOC, "Cannot Grow Buffer", "_ItProcessInputQueue");
            return 1;
        }
        return 13;
    }
    std::vector<unsigned char>& body = g_bodyBuffer[g_depth > 0 ? 1 : 0];
    if (body.size() < static_cast<size_t>(length)) {
        try {
            body.resize(static_cast<size_t>(length));
        } catch (const std::bad_alloc&) {
            _ItSetError(_QMBEMALLOC, "body buffer", "_ItProcessInputQueue");
            return 1;
        }
    }
    ItQueuePeek(q, IT_HEADER_SIZE, body.data(), length);
    ItQueueRemove(q, size);
    ++g_ItStats.packetsReceived;
    g_currentBodyLength = length;

    void* data = const_cast<unsigned char*>(g_emptyBody);
    int decoded = IT_DECODE_RECORD;
    if (length > 0) decoded = _ItDecodePacket(type, body.data(), length, &data);
    if (decoded == IT_DECODE_MALFORMED) {
        ItLog(QPX_LOG_ERROR, "_ItProcessInputQueue", "Dropped packet of type %d: fields do not fit its %d bytes",
              type, length);
        ++g_ItStats.malformedDropped;
        return 0;
    }
    ++g_depth;
    _ItProcessPacketBody(context, type, data);
    --g_depth;
    return decoded == IT_DECODE_UNKNOWN ? 2 : 0;
}

int ItNextEvent(_ItContextStruct* context, struct timeval* timeout) {
    return ItNextEventOrWake(context, timeout, -1, nullptr);
}

int ItNextEventOrWake(_ItContextStruct* context, struct timeval* timeout, int wakeFd, bool* woken) {
    _ItClearErrors();
    if (woken) *woken = false;
    std::vector<pollfd> fds;
    _ItQueueCacheFlush(&fds);
    if (context && context->clientSocket >= 0) {
        // Packets left behind by the last dispatch are ready input too.
        ItQueuePtr in = _ItQueueFromFD(context->clientSocket, 0);
        if (in && HasCompletePacket(*in)) return 1;
        int s = _ItSocketOf(context->clientSocket);
        if (s >= 0) fds.push_back(pollfd{s, POLLIN, 0});
    }
    if (fds.empty() && !timeout && wakeFd < 0) {
        // Nothing to wait on and no end to the wait.
        _ItSetError(_QMBEINVALIDSOCKET, "Invalid Socket", "ItNextEvent");
        return -1;
    }
    int ms = -1;
    if (timeout) {
        long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
    }
    const std::size_t own = fds.size();
    if (wakeFd >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), ms);
    if (r < 0 && errno == EINTR) return 0;
    if (r <= 0 || wakeFd < 0) return r;
    if (fds[own].revents != 0) {
        if (woken) *woken = true;
        --r;
    }
    return r;
}

int ItDispatchEvent(_ItContextStruct* context) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItDispatchEvent");
        return -1;
    }
    const int fd = context->clientSocket;
    if (fd < 0) {
        _ItSetError(_QMBEINVALIDSOCKET, "Invalid Socket", "ItDispatchEvent");
        return -1;
    }
    ItQueuePtr in = _ItQueueFromFD(fd, 0);
    const void* connection = in.get();
    int status = 0;
    if (_ItReadIntoQueue(*in, fd) < 0) {
        _ItSetError(_QMBEREADSOCK, "Read Socket error", "ItDispatchEvent");
        status = 8;
    } else {
        do {
            status = _ItProcessInputQueue(context, *in);
        } while (status == 0 && _ItConnectionToken(context) == connection);
    }
    if (_ItConnectionToken(context) != connection) return 0;  // a callback closed or replaced the connection
    if (status == 0 || status == 13 || status == 2) {
        ItQueuePtr out = _ItQueueFromFD(fd, 1);
        if (out->held > 0) _ItWriteFromQueue(*out, fd);
        return 0;
    }
    ItDisconnectEventStruct lost{QMBDISCONNECT, 0, {0, nullptr}};
    _ItRunCallbacks(context, QMBDISCONNECT, &lost);
    return -1;
}
