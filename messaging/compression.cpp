// Compression of large output queues into one QMBCOMPRESSED packet, and the
// expansion of received compressed packets.
#include <zlib.h>

#include <algorithm>

#include "messaging/qmb_internal.h"
#include "support/ItQPX_Logging.h"

namespace {
// Kept between calls; they grow to the largest size seen.
std::vector<unsigned char> g_compressBuffer;
// Takes a straight copy of a queue whose held bytes wrap round the end of its storage, because
// deflate is given its input as one block.
std::vector<unsigned char> g_unwrapBuffer;
// Created on first use and shared by later expansions. It can still hold bytes when an earlier
// call stopped part way, so the size needed is always added to what is held.
ItQueuePtr g_expansionQueue;
// True while expanded packets are being processed. Processing them can lead back to
// _ItExpandCompressed, which would then write into the queue that is still being read.
bool g_expanding = false;
constexpr int kExpansionInitialCapacity = 16384;

void LogSizes(const char* function, unsigned long compressed, unsigned long uncompressed) {
    ItLog(QPX_LOG_DEBUG, function, "compressedSize = [%lu] and uncompressedSize = [%lu]", compressed, uncompressed);
}

void RefuseExpansion(_ItContextStruct* context) {
    _ItWriteRefresh(context);
    ++g_ItStats.refreshesSent;
}
}  // namespace

// On entry destLen gives the room at dest, and on success the compressed size. It is left alone
// when deflate fails or the data does not shrink enough.
int qmb::compress2(unsigned char* dest, unsigned long* destLen, const unsigned char* source, unsigned long sourceLen,
                   int level) {
    // The zeroed stream leaves zalloc, zfree and opaque null, which makes zlib use its own
    // allocator.
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = static_cast<uInt>(sourceLen);
    stream.next_out = dest;
    stream.avail_out = static_cast<uInt>(*destLen);
    int err = deflateInit(&stream, level);
    if (err != Z_OK) {
        ItUpdateQPXLog(__FILE__, "compress2", "deflateInit(&stream, level) != Z_OK", QPX_LOG_DEBUG);
        return err;
    }
    // All input is offered at once, so only Z_STREAM_END means success. Z_OK here means the output
    // room ran out, and it is turned into Z_BUF_ERROR so that no caller takes it for a finished
    // stream.
    err = deflate(&stream, Z_FINISH);
    if (err != Z_STREAM_END) {
        deflateEnd(&stream);
        ItLog(QPX_LOG_DEBUG, "compress2", "deflate(&stream, Z_FINISH) = [%d]", err);
        return err == Z_OK ? Z_BUF_ERROR : err;
    }
    // The packet with its head may not be larger than the input. With a 16-byte head and 1000
    // bytes of input, 984 compressed bytes pass and 985 are refused. CompressQueue relies on this
    // when it puts the result back into the same queue.
    if (stream.total_out + IT_COMPRESSED_HEAD > sourceLen) {
        ItUpdateQPXLog(__FILE__, "compress2", "(stream.total_out)+HEADER_SIZE > sourceLen", QPX_LOG_DEBUG);
        ItLog(QPX_LOG_DEBUG, "compress2", "(stream.total_out) = [%lu] and sourceLen = [%lu]", stream.total_out,
              sourceLen);
        ItUpdateQPXLog(__FILE__, "compress2", "Data not compressed enough.", QPX_LOG_DEBUG);
        deflateEnd(&stream);
        return Z_BUF_ERROR;
    }
    *destLen = stream.total_out;
    err = deflateEnd(&stream);
    if (err != Z_OK) ItLog(QPX_LOG_DEBUG, "compress2", "deflateEnd(&stream) = [%d]", err);
    return err;
}

void CompressQueue(_ItQueueType& q) {
    unsigned char head[IT_HEADER_SIZE];
    // The test reads the type of the first packet, so the head of the queue must be a packet
    // boundary. When that packet is already compressed, the whole queue is left as it is,
    // including packets behind it.
    if (ItQueuePeek(q, 0, head, IT_HEADER_SIZE) && qmbwire::GetLE32(head) == QMBCOMPRESSED) {
        ItUpdateQPXLog(__FILE__, "CompressQueue", "Already compressed data in queue, returning  ", QPX_LOG_DEBUG);
        return;
    }
    const int u = q.held;
    if (g_compressBuffer.size() < static_cast<size_t>(u) + IT_COMPRESSED_HEAD)
        g_compressBuffer.resize(static_cast<size_t>(u) + IT_COMPRESSED_HEAD);
    int contiguous = 0;
    const unsigned char* source = ItQueueHeldArea(q, &contiguous);
    // Fewer contiguous bytes than held bytes means the data wraps, so it is first copied out in
    // order.
    if (contiguous < u) {
        if (g_unwrapBuffer.size() < static_cast<size_t>(u)) g_unwrapBuffer.resize(static_cast<size_t>(u));
        ItQueuePeek(q, 0, g_unwrapBuffer.data(), u);
        source = g_unwrapBuffer.data();
    }
    unsigned long n = static_cast<unsigned long>(u);
    int rc = qmb::compress2(g_compressBuffer.data() + IT_COMPRESSED_HEAD, &n, source, static_cast<unsigned long>(u), 1);
    if (rc != Z_OK) {
        ItLog(QPX_LOG_DEBUG, "CompressQueue", "Error on compress %d, not compressing  ", rc);
        LogSizes("CompressQueue", n, static_cast<unsigned long>(u));
        return;
    }
    std::vector<unsigned char> head16;
    qmbwire::PutLE32(head16, QMBCOMPRESSED);
    // The body length covers the two length fields as well as the data. For n = 500 the head holds
    // the type, 508, 500 and then the uncompressed size u.
    qmbwire::PutLE32(head16, static_cast<uint32_t>(n + 8));
    qmbwire::PutLE32(head16, static_cast<uint32_t>(n));
    qmbwire::PutLE32(head16, static_cast<uint32_t>(u));
    std::copy(head16.begin(), head16.end(), g_compressBuffer.begin());
    const int total = static_cast<int>(n) + IT_COMPRESSED_HEAD;
    // The old bytes can go only now that compression has succeeded; the earlier return leaves the
    // queue untouched. The packet fits because its total is at most u.
    ItQueueRemove(q, u);
    int appended = ItQueueAppend(q, g_compressBuffer.data(), total);
    if (appended < total) {
        ItLog(QPX_LOG_DEBUG, "CompressQueue", "We did not enqueue all the data %d of %d", appended, total);
        LogSizes("CompressQueue", n, static_cast<unsigned long>(u));
    }
    ++g_ItStats.compressedSent;
    g_ItStats.compressedInput += static_cast<uint64_t>(u);
    g_ItStats.compressedOutput += static_cast<uint64_t>(total);
}

// Returns 0 on every path, so a failure shows only in the log, the counters and the refresh that
// RefuseExpansion writes.
int _ItExpandCompressed(_ItContextStruct* context, const unsigned char* body, int length) {
    if (g_expanding) {
        // The sender compresses whole queues once; a compressed packet inside
        // another is not expanded again.
        ItUpdateQPXLog(__FILE__, "ProcessCompressedPacket", "Nested compressed packet dropped.", QPX_LOG_WARN);
        ++g_ItStats.malformedDropped;
        return 0;
    }
    // The body starts with the compressed size and then the uncompressed size. A body under 8
    // bytes yields -1 for both, which the next test refuses.
    const int32_t n = length >= 8 ? qmbwire::GetLE32s(body) : -1;
    const int32_t u = length >= 8 ? qmbwire::GetLE32s(body + 4) : -1;
    // Both sizes come from the packet. The first is held to the bytes that really follow, so a
    // 508-byte body allows at most 500, and the second limits how far the queue can grow.
    if (n < 0 || n > length - 8 || u < 0 || u > IT_MAX_BODY) {
        ItLog(QPX_LOG_ERROR, "ProcessCompressedPacket", "Invalid compressed packet lengths %d and %d in %d bytes",
              n, u, length);
        RefuseExpansion(context);
        return 0;
    }
    if (!g_expansionQueue) g_expansionQueue = ItQueueCreate(kExpansionInitialCapacity);
    ItQueuePtr q = g_expansionQueue;
    // The sum is taken in 64 bits so that it cannot overflow before it is compared with the
    // capacity.
    int64_t need = static_cast<int64_t>(q->held) + u;
    if (need > q->capacity && !ItQueueResize(*q, static_cast<int>(need)))
        ItUpdateQPXLog(__FILE__, "ProcessCompressedPacket", "1.Could not resize Queue for uncompressed data  ",
                       QPX_LOG_ERROR);
    int area = 0;
    ItQueueFreeArea(*q, &area);
    // Enough free space may still be split in two by the ring, while uncompress needs one run.
    // With capacity 100 and bytes 30 to 49 held, 80 are free but the longest run is 50.
    if (area < u && ItQueueFreeSpace(*q) >= u) {
        ItQueueResize(*q, q->capacity);  // lays the held bytes out from 0
        ItQueueFreeArea(*q, &area);
    }
    if (area < u) {
        ItUpdateQPXLog(__FILE__, "ProcessCompressedPacket", "2.Could not resize Queue for uncompressed data  ",
                       QPX_LOG_ERROR);
        RefuseExpansion(context);
        return 0;
    }
    uLongf out = static_cast<uLongf>(u);
    unsigned char* dest = ItQueueFreeArea(*q, &area);
    // Output goes straight into the free area and does not count as held until ItQueueCommit, so a
    // failed expansion adds nothing to the queue. The commit uses out, the size really produced,
    // which may be less than u.
    int rc = uncompress(dest, &out, body + 8, static_cast<uLong>(n));
    if (rc != Z_OK) {
        ItLog(QPX_LOG_ERROR, "ProcessCompressedPacket", "Error on uncompress %d, not processed  ", rc);
        RefuseExpansion(context);
        return 0;
    }
    ItQueueCommit(*q, static_cast<int>(out));
    ++g_ItStats.compressedReceived;

    // Processing a packet can close or replace the connection, so the token is compared after each
    // round.
    const void* connection = _ItConnectionToken(context);
    // The loop is left only through its condition or a break, so control reaches the line that
    // clears the flag. A return inside the loop would leave it set and make later compressed
    // packets be dropped as nested.
    g_expanding = true;
    while (q->held > 0) {
        int status = _ItProcessInputQueue(context, *q);
        if (_ItConnectionToken(context) != connection) {
            ItQueueEmpty(*q);  // the rest belonged to a connection that is gone
            break;
        }
        if (status == 0 || status == 2) continue;
        ItUpdateQPXLog(__FILE__, "ProcessCompressedPacket", "", QPX_LOG_ERROR);
        ItUpdateQPXLog_no_tag(" from _ItProcessInputQueue() on Compressed Packet  ", 1, QPX_LOG_ERROR);
        if (status == 1) ItQueueEmpty(*q);  // no packet boundary left to resume from
        break;
    }
    g_expanding = false;
    return 0;
}

int ProcessCompressedPacket(_ItContextStruct* context, void* data, int /*userData*/) {
    if (!data) return 0;
    // The callback arguments carry no length, so it is taken from _ItCurrentBodyLength, which must
    // still refer to this packet.
    return _ItExpandCompressed(context, static_cast<const unsigned char*>(data), _ItCurrentBodyLength());
}
