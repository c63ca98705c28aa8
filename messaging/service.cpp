// Packet writers: each appends header and body fields, one by one in wire
// order, to the context's request buffer and flushes where its packet must
// go out at once.
#include "messaging/qmb_internal.h"

using namespace qmbwire;

namespace {
constexpr int kSubscribeFlushEvery = 50;

int Flush(_ItContextStruct* c) { return _ItWriteBuffer(&c->requestBuffer, c->clientSocket); }
}  // namespace

// length is the size of the body the caller appends next, without these 8 header bytes; if the two
// differ, the reader loses its place in the stream. The packet is counted when queued, not when
// written.
void _ItAppendHeader(ItSocketBufferStruct* buffer, int type, int length) {
    PutLE32(buffer->contents, static_cast<uint32_t>(type));
    PutLE32(buffer->contents, static_cast<uint32_t>(length));
    ++g_ItStats.packetsSent;
}

int _ItWriteConnect(_ItContextStruct* c) {
    auto& b = c->requestBuffer.contents;
    _ItAppendHeader(&c->requestBuffer, QMBCONNECT, IT_CONNECT_BODY);
    PutText(b, c->clientName, 64);  // name
    b.insert(b.end(), 63, 0);       // peer, empty, and the zero bytes after it
    b.push_back(0xE2);
    // Both queues of the server connection carry compressed packets.
    if (c->clientSocket >= 0) {
        // Set before the flush, so both flags are in place by the time the connect packet is
        // written.
        _ItQueueFromFD(c->clientSocket, 0)->flags |= IT_QUEUE_COMPRESS;
        _ItQueueFromFD(c->clientSocket, 1)->flags |= IT_QUEUE_COMPRESS;
    }
    return Flush(c);
}

int _ItWriteSubscribe(_ItContextStruct* c, const char* symbol, uint32_t mask, const void* cinfo, int cinfoLength) {
    auto& b = c->requestBuffer.contents;
    // Goes up on each call, also when the caller brings its own info, so the numbers sent can have
    // gaps.
    const int number = c->subscriptionsWritten++;
    const bool ownInfo = cinfo && cinfoLength > 0;
    const int n = ownInfo ? cinfoLength : 4;
    // The fixed 40 bytes are the symbol field (32) and two 4-byte integers. Without info from the
    // caller the 4-byte number follows, which makes a body of 44.
    _ItAppendHeader(&c->requestBuffer, QMBSUBSCRIBE, 40 + n);
    PutText(b, symbol, IT_SYMBOL_SIZE);
    PutLE32(b, mask);
    PutLE32(b, static_cast<uint32_t>(n));
    if (ownInfo)
        PutBytes(b, cinfo, static_cast<size_t>(cinfoLength));
    else
        PutLE32(b, static_cast<uint32_t>(number));
    // Number 49 is the 50th packet: 50 % 50 is 0, so the buffer is written. Otherwise 1 means only
    // queued, and up to 49 subscriptions wait for a later flush.
    if ((number + 1) % kSubscribeFlushEvery == 0) return Flush(c);
    return 1;
}

int _ItWriteEnable(_ItContextStruct* c, int flag) {
    _ItAppendHeader(&c->requestBuffer, QMBENABLE, 1);
    c->requestBuffer.contents.push_back(flag ? 1 : 0);
    return Flush(c);
}

// Only queues the packet; it goes out with the next writer that flushes this buffer.
int _ItWritePublish(_ItContextStruct* c, const char* symbol, int exclusive, int valtype) {
    auto& b = c->requestBuffer.contents;
    _ItAppendHeader(&c->requestBuffer, QMBPUBLISH, 38);
    PutText(b, symbol, IT_SYMBOL_SIZE);
    PutLE32(b, static_cast<uint32_t>(exclusive));
    PutLE16(b, static_cast<uint16_t>(valtype));
    return 1;
}

int _ItWriteMessageP(_ItContextStruct* c, const char* symbol, double fph, const void* message, int length) {
    auto& b = c->requestBuffer.contents;
    _ItAppendHeader(&c->requestBuffer, QMBMESSAGEP, 44 + length);
    PutText(b, symbol, IT_SYMBOL_SIZE);
    PutDouble(b, fph);
    PutLE32(b, static_cast<uint32_t>(length));
    PutBytes(b, message, static_cast<size_t>(length));
    return Flush(c);
}

int _ItWriteHeartBeat(_ItContextStruct* c) {
    _ItAppendHeader(&c->requestBuffer, QMBHEARTBEAT, 0);
    return Flush(c);
}

int _ItWriteRefresh(_ItContextStruct* c) {
    if (!c) return 0;
    _ItAppendHeader(&c->requestBuffer, QMBREFRESH, 0);
    return Flush(c);
}
