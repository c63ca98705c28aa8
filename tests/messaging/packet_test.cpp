// Decoder, input-queue processing, ring queue and output compression, with
// bodies and streams built by hand in the tests (little-endian by byte).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/qmb_internal.h"
#include "qmb.h"

namespace {

using Bytes = std::string;

// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Bits above the sixteenth
// are dropped.
Bytes U16(unsigned v) { return Bytes{char(v & 255), char((v >> 8) & 255)}; }
// Two 16-bit halves, low half first, so 0x80000000 becomes 00 00 00 80.
Bytes U32(uint32_t v) { return U16(v & 0xffff) + U16(v >> 16); }
Bytes Zeros(size_t n) { return Bytes(n, '\0'); }
// The header is 8 bytes, type then body length, and the length does not count the header itself.
Bytes Packet(int type, const Bytes& body) { return U32(type) + U32(static_cast<uint32_t>(body.size())) + body; }
// Pads or cuts to the fixed 32-byte field. A name of 32 characters or more leaves no zero byte at
// the end.
Bytes Symbol(const char* s) { return (Bytes(s) + Zeros(32)).substr(0, 32); }

// A program name alone as argument list yields a context with default settings. On failure the
// test is marked failed and null is returned, since EXPECT does not leave the function.
_ItContextStruct* NewContext() {
    char name[] = "test";
    char* argv[] = {name, nullptr};
    int argc = 1;
    _ItContextStruct* ctx = nullptr;
    EXPECT_EQ(ItInitialize(&ctx, &argc, argv), 0);
    return ctx;
}

// The pointer borrows from b, which must therefore outlive the records decoded from it: their
// buffers point into the body.
const unsigned char* U(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

TEST(QmbDecoderTest, VariablePartsFollowTheirFillers) {
    // MESSAGE: event 5 bytes, no status, call 3 bytes -> call at offset 40.
    Bytes msg = Zeros(8) + U32(5) + U16(7) + U16(9) + U16(3) + U16(4) + U32(0) + U16(3) + Zeros(6) + "EVENT" +
                Zeros(3) + "abc";
    // Guards the hand-built layout: a fixed part of 32 bytes, the event at 32 to 36, three filler
    // bytes up to 40, then three call bytes, 43 in all.
    ASSERT_EQ(msg.size(), 43u);
    void* rec = nullptr;
    ASSERT_EQ(_ItDecodePacket(QMBMESSAGE, U(msg), int(msg.size()), &rec), IT_DECODE_RECORD);
    auto* m = static_cast<ItMessageEventStruct*>(rec);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(m->event.buffer), m->event.length), "EVENT");
    EXPECT_EQ(m->sample.sample_number, 7);
    EXPECT_EQ(m->sample.max_samples, 9);
    EXPECT_EQ(m->valtype, 3);
    EXPECT_EQ(m->status.length, 0);
    // An absent part is reported as length 0 with a null buffer, so users must check the length
    // before reading.
    EXPECT_EQ(m->status.buffer, nullptr);
    EXPECT_EQ(m->call.buffer - U(msg), 40);
    EXPECT_EQ(m->call.length, 3);

    // STATUS: call length at 30 and call bytes at 32 for status lengths 7 and 8.
    for (uint32_t len : {7u, 8u}) {
        SCOPED_TRACE(len);
        // The status bytes start at offset 16, so they end at 23 or at 24 depending on the length.
        Bytes st = Zeros(8) + U32(42) + U32(len) + Bytes(len, 's');
        // The filler shrinks as the status grows, 7 zeros for length 7 and 6 for length 8, which
        // keeps the call length at 30 in both rounds.
        st += Zeros(30 - st.size()) + U16(2) + "cc";
        ASSERT_EQ(_ItDecodePacket(QMBSTATUS, U(st), int(st.size()), &rec), IT_DECODE_RECORD);
        auto* s = static_cast<ItStatusEventStruct*>(rec);
        EXPECT_EQ(s->key, 42);
        EXPECT_EQ(s->status.length, int(len));
        EXPECT_EQ(s->call.length, 2);
        EXPECT_EQ(s->call.buffer - U(st), 32);
    }

    // A symbol is taken up to its first zero byte, at most 31 characters.
    Bytes pub = Bytes(32, 'x') + U32(1) + U16(3);
    // The 32-byte field holds no zero at all, so the decoder has to cut the last character to make
    // room for a terminator.
    ASSERT_EQ(_ItDecodePacket(QMBPUBLISH, U(pub), int(pub.size()), &rec), IT_DECODE_RECORD);
    EXPECT_EQ(Bytes(static_cast<ItPublishPacketStruct*>(rec)->symbol), Bytes(31, 'x'));
}

// Each body breaks one rule, either by a length that reaches past the bytes present or by a fixed
// part that is too short. The decoder has to refuse it without handing out a record.
TEST(QmbDecoderTest, LengthsThatLeaveTheBodyAreRefused) {
    struct Case {
        const char* name;
        int type;
        Bytes body;
    };
    // Lengths are tried in several forms: slightly too long (10 claimed, 3 present), with the sign
    // bit set (0xffffffff is -1 as a signed value), and so large that adding an offset to it would
    // overflow a signed int (0x7fffffff).
    const Case cases[] = {
        {"message event past end", QMBMESSAGE, Zeros(8) + U32(100) + Zeros(12) + U16(0) + Zeros(6) + "abc"},
        {"message negative event", QMBMESSAGE, Zeros(8) + U32(0xffffffff) + Zeros(20)},
        {"message call past end", QMBMESSAGE, Zeros(8) + U32(0) + Zeros(8) + U32(0) + U16(500) + Zeros(6)},
        {"message short head", QMBMESSAGE, Zeros(20)},
        {"value status past end", QMBVALUE, Zeros(24) + U32(64) + U16(0) + Zeros(2)},
        {"status call length missing", QMBSTATUS, Zeros(8) + U32(1) + U32(2) + "ss"},
        {"status huge length", QMBSTATUS, Zeros(8) + U32(1) + U32(0x7fffffff) + Zeros(16)},
        {"message-p past end", QMBMESSAGEP, Symbol("t") + Zeros(8) + U32(10) + "abc"},
        {"status-p past end", QMBSTATUSP, Symbol("t") + Zeros(12) + U32(9)},
        {"subscribe info past end", QMBSUBSCRIBE, Symbol("t") + U32(0) + U32(8) + "abcd"},
        {"control args past end", QMBCONTROL, Zeros(6) + U16(3) + "a"},
        {"disconnect call past end", QMBDISCONNECT, Zeros(8) + U16(9)},
        {"accept short", QMBACCEPT, Zeros(64)},
        {"response short", QMBRESPONSE, Zeros(197)},
        {"filter short", QMBFILTER, Zeros(56)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value shows that the decoder clears the pointer itself on failure.
        void* rec = reinterpret_cast<void*>(1);
        EXPECT_EQ(_ItDecodePacket(c.type, U(c.body), int(c.body.size()), &rec), IT_DECODE_MALFORMED);
        EXPECT_EQ(rec, nullptr);
    }
}

// One callback run. The event is copied because the record's buffer points into packet memory that
// need not last beyond the callback.
struct Seen {
    int type;
    Bytes event;
    bool hadData;
};
// Shared between Recorder and the tests that register it; clearing it between steps makes each
// count belong to one step.
std::vector<Seen> g_seen;

// The tests register this with the packet type as user data too, so its last argument identifies
// the packet. Null data is legal here and is recorded as hadData false.
int Recorder(_ItContextStruct*, void* data, int type) {
    Seen s{type, {}, data != nullptr};
    if (type == QMBMESSAGE && data) {
        auto* m = static_cast<ItMessageEventStruct*>(data);
        s.event.assign(reinterpret_cast<const char*>(m->event.buffer), m->event.length);
    }
    // A cycle packet's data is kept as its first four raw bytes, to be compared with U32 of the
    // value sent.
    if (type == QMBCYCLE && data) s.event.assign(static_cast<const char*>(data), 4);
    g_seen.push_back(s);
    return 0;
}

// Builds a MESSAGE with no status and a 4-byte call. The event starts at offset 32 of the body and
// the call at the next multiple of 8.
Bytes MessagePacket(const Bytes& event, uint32_t call) {
    Bytes body = Zeros(8) + U32(uint32_t(event.size())) + Zeros(8) + U32(0) + U16(4) + Zeros(6) + event;
    // For "one" the body is 35 bytes long, so 5 zeros bring it to 40. The outer remainder turns a
    // filler of 8 into 0 when the body is already aligned.
    body += Zeros((8 - body.size() % 8) % 8) + U32(call);
    return Packet(QMBMESSAGE, body);
}

// Appends all of b, growing the queue first if it has too little room. The new capacity is exactly
// the bytes held plus those added, so a later Feed may have to grow it again.
void Feed(_ItQueueType& q, const Bytes& b) {
    if (ItQueueFreeSpace(q) < int(b.size())) ItQueueResize(q, q.held + int(b.size()));
    ASSERT_EQ(ItQueueAppend(q, b.data(), int(b.size())), int(b.size()));
}

// The steps share one queue and one context and depend on their order, since each continues from
// what the previous one left queued. The status tells a reading loop what to do: 0 to go on, 13
// when no whole packet is waiting, other values to stop.
TEST(QmbInputQueueTest, PacketsRunInOrderSplitOnesWaitBadOnesAreDroppedOrEndTheStream) {
    _ItContextStruct* ctx = NewContext();
    for (int t : {QMBMESSAGE, QMBHEADER, QMBCYCLE, QMBACCEPT}) ItAddCallback(ctx, t, Recorder, t);
    auto q = ItQueueCreate(64);

    // Three packets in one read run in order; a malformed one between them is dropped.
    Bytes badMessage = Packet(QMBMESSAGE, Zeros(8) + U32(1000) + Zeros(20));
    Feed(*q, MessagePacket("one", 0) + badMessage + MessagePacket("two", 1) + Packet(QMBCYCLE, U32(77)));
    int status;
    // The malformed packet must also yield 0; otherwise the loop would end before "two" is
    // reached.
    while ((status = _ItProcessInputQueue(ctx, *q)) == 0) {
    }
    EXPECT_EQ(status, 13);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].event, "one");
    EXPECT_EQ(g_seen[1].event, "two");
    EXPECT_EQ(g_seen[2].event, U32(77));
    EXPECT_EQ(ItGetStats().malformedDropped, 1u);

    // A packet split across two reads is processed once whole.
    g_seen.clear();
    Bytes split = MessagePacket("split", 2);
    // Eleven bytes are the whole 8-byte header and 3 bytes of the body, so the length is already
    // known while the packet is still incomplete.
    Feed(*q, split.substr(0, 11));
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 13);
    Feed(*q, split.substr(11));
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event, "split");

    // A type-9 packet with a body: decoder message, callbacks without a
    // record, and what follows waits for the next turn.
    g_seen.clear();
    Feed(*q, Packet(QMBHEADER, "xyz") + MessagePacket("after", 0));
    testing::internal::CaptureStderr();
    // Status 2 is neither "go on" nor "wait for more", so a loop that runs while the status is 0
    // stops here with "after" still queued.
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown packet type (unprocessed): 9"), std::string::npos);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_FALSE(g_seen[0].hadData);
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
    EXPECT_EQ(g_seen.back().event, "after");

    // An empty accept body reaches callbacks as zeros: not connected.
    g_seen.clear();
    Feed(*q, Packet(QMBACCEPT, ""));
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
    EXPECT_EQ(ctx->connectedToServer, 0);
    ASSERT_EQ(g_seen.size(), 1u);

    // Invalid packet types: error 3, next packet processed normally.
    g_seen.clear();
    // 28 is not a valid packet type. The status is still 0, so the error shows in _QMBerrno alone
    // and the stream goes on.
    Feed(*q, Packet(28, "") + MessagePacket("next", 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
    EXPECT_EQ(_QMBerrno, _QMBEPACKETTYPE);
    // Ends the capture and discards the text; a capture must be closed before another one can
    // begin.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
    ASSERT_EQ(g_seen.size(), 1u);

    // A length no packet can have ends the stream instead of allocating.
    for (uint32_t len : {0xffffffffu, uint32_t(IT_MAX_BODY) + 1}) {
        // Clears what the previous round may have left, so that the new header is the first thing
        // in the queue.
        ItQueueEmpty(*q);
        Feed(*q, U32(QMBMESSAGE) + U32(len) + "abc");
        // Only 3 body bytes are present, yet the answer is 1 and not 13: the header alone decides,
        // without waiting for the rest.
        EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 1);
        EXPECT_EQ(_QMBerrno, _QMBEPACKETDATA);
    }
}

// Needs an empty descriptor table on entry. Slot 0 is not handed out, which leaves 199 of the
// IT_MAX_DESCRIPTORS entries for sockets.
TEST(QmbQueueTest, DescriptorTableHands1To199) {
    std::vector<int> got;
    // Duplicates of stderr are a cheap way to get many distinct open descriptors.
    for (int i = 0; i < IT_MAX_DESCRIPTORS - 1; ++i) got.push_back(_ItAddSocket(dup(2)));
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), 199);
    int extra = dup(2);
    EXPECT_EQ(_ItAddSocket(extra), -1) << "the 200th socket is refused";
    // A refused socket still belongs to the caller.
    close(extra);
    _ItRemoveSocket(7);
    EXPECT_EQ(_ItSocketOf(7), -1);
    EXPECT_EQ(_ItAddSocket(dup(2)), 7) << "the lowest free slot";
    // Empties the table again, because other tests in this program register sockets in it as well.
    for (int d = 1; d < IT_MAX_DESCRIPTORS; ++d) _ItRemoveSocket(d);
}

TEST(QmbQueueTest, WrappedBytesReadBackInOrderAndResizeKeepsThem) {
    auto q = ItQueueCreate(10);
    ASSERT_EQ(ItQueueAppend(*q, "abcdefgh", 8), 8);
    // Leaves "gh" at indexes 6 and 7, with 8 bytes free: two at the end of the buffer and six at
    // its start.
    ItQueueRemove(*q, 6);
    EXPECT_EQ(ItQueueAppend(*q, "ijklmnopqr", 10), 8) << "only what fits is taken";
    char out[10];
    // Peeking copies across the wrap and removes nothing, so the same bytes can be checked again
    // after the resize.
    ASSERT_TRUE(ItQueuePeek(*q, 0, out, 10));
    EXPECT_EQ(Bytes(out, 10), "ghijklmnop");
    int contiguous = 0;
    ItQueueHeldArea(*q, &contiguous);
    // Reading starts at index 6 of 10, so 4 bytes lie in one piece before the wrap.
    EXPECT_EQ(contiguous, 4);
    EXPECT_FALSE(ItQueueResize(*q, 9)) << "below the bytes held";
    ASSERT_TRUE(ItQueueResize(*q, 16));
    // Resizing also straightens the contents: the bytes move to the start and all 10 are
    // contiguous.
    EXPECT_EQ(q->readIndex, 0);
    ItQueueHeldArea(*q, &contiguous);
    EXPECT_EQ(contiguous, 10);
    ASSERT_TRUE(ItQueuePeek(*q, 2, out, 8));
    EXPECT_EQ(Bytes(out, 8), "ijklmnop");
}

// Expands what a compressed packet carries, with zlib directly.
Bytes Expand(const Bytes& body) {
    // The body starts with the compressed length, then the expanded length, 4 bytes each; the
    // deflated data follows at offset 8.
    uint32_t n = *reinterpret_cast<const uint32_t*>(body.data());
    uint32_t u = *reinterpret_cast<const uint32_t*>(body.data() + 4);
    Bytes out(u, '\0');
    // Goes in as the room available and comes back as the bytes produced, which must equal the
    // size the packet announced.
    uLongf outLen = u;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, U(body) + 8, n), Z_OK);
    EXPECT_EQ(outLen, u);
    return out;
}

// Splits a stream into packets, expanding compressed ones; counts those.
std::vector<Bytes> SplitStream(const Bytes& stream, int* compressed) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 8 <= stream.size()) {
        uint32_t type = *reinterpret_cast<const uint32_t*>(stream.data() + pos);
        uint32_t len = *reinterpret_cast<const uint32_t*>(stream.data() + pos + 4);
        EXPECT_LE(pos + 8 + len, stream.size());
        Bytes body = stream.substr(pos + 8, len);
        if (type == QMBCOMPRESSED) {
            ++*compressed;
            // The expanded bytes are themselves a stream of packets, so the same splitter runs on
            // them, and the result lists the packets as if nothing had been compressed.
            for (auto& p : SplitStream(Expand(body), compressed)) out.push_back(p);
        } else {
            out.push_back(stream.substr(pos, 8 + len));
        }
        pos += 8 + len;
    }
    // A length that runs past the end pushes pos beyond the size, so both leftover bytes and a
    // cut-off last packet fail here.
    EXPECT_EQ(pos, stream.size()) << "stream ends inside a packet";
    return out;
}

// A connected socket pair. One end goes into the library's descriptor table and is closed through
// CloseSocket; the other stays a plain file descriptor that the test reads and closes itself.
struct Pair {
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        descriptor = _ItAddSocket(fds[0]);
    }
    ~Pair() {
        CloseSocket(descriptor);
        close(fds[1]);
    }
    Bytes ReadAll() {
        Bytes out;
        char buf[65536];
        // Without this the last read would block, as the writing end is still open. It also means
        // that only data already sent is returned, so call it after the write.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    int fds[2];
    int descriptor;
};

Bytes Text(size_t n) {
    Bytes s;
    while (s.size() < n) s += "kelvara compresses its output queue ";
    return s.substr(0, n);
}

// Bytes that zlib cannot shrink; the fixed seed makes them the same in every run.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

TEST(QmbCompressionTest, ThresholdMinimumSavingAndSamePacketsAfterExpansion) {
    struct Case {
        const char* name;
        Bytes packets;
        bool compressed;
    };
    // A MESSAGEP packet is 8 + 44 + n bytes; 4,044 data bytes make 4,096.
    auto messageP = [](const Bytes& data) {
        return Packet(QMBMESSAGEP, Symbol("topic") + Zeros(8) + U32(uint32_t(data.size())) + data);
    };
    // The threshold applies to the queue as a whole: the hundred small packets take 112 to 118
    // bytes each, yet together they pass 4,096. In the last case the compressed packet holds plain
    // text, which does no harm because the queue must go out untouched and nothing expands it.
    const Case cases[] = {
        {"exactly 4096 bytes", messageP(Text(4044)), false},
        {"4097 bytes", messageP(Text(4045)), true},
        {"random data", messageP(Random(6000, 1)), false},
        {"many small packets", [&] {
             Bytes b;
             for (int i = 0; i < 100; ++i) b += messageP(Text(60 + i % 7));
             return b;
         }(),
         true},
        {"compressed packet first", Packet(QMBCOMPRESSED, U32(4) + U32(4) + Text(4)) + messageP(Text(5000)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto q = _ItQueueFromFD(p.descriptor, 1);
        // Compression is chosen per queue through this flag.
        q->flags |= IT_QUEUE_COMPRESS;
        ItQueueResize(*q, int(c.packets.size()) + 1024);
        ASSERT_EQ(ItQueueAppend(*q, c.packets.data(), int(c.packets.size())), int(c.packets.size()));
        // Nobody reads the other end until the write returns, so the packets have to fit into the
        // socket's buffer.
        ASSERT_GT(_ItWriteFromQueue(*q, p.descriptor), 0);
        EXPECT_EQ(q->held, 0);
        Bytes wire = p.ReadAll();
        if (c.compressed) {
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(wire.data()), uint32_t(QMBCOMPRESSED));
            EXPECT_LE(wire.size(), c.packets.size()) << "header and lengths included, no longer than before";
            int count = 0;
            Bytes joined;
            for (auto& pk : SplitStream(wire, &count)) joined += pk;
            // The whole queue becomes a single compressed packet, not one for each packet in it.
            EXPECT_EQ(count, 1);
            EXPECT_EQ(joined, c.packets);
        } else {
            EXPECT_EQ(wire, c.packets);
        }
    }
}

TEST(QmbCompressionTest, WrappedQueueCompressesLikeAStraightOne) {
    Bytes packets;
    for (int i = 0; i < 40; ++i) packets += Packet(QMBMESSAGEP, Symbol("t") + Zeros(8) + U32(100) + Text(100));
    auto straight = ItQueueCreate(int(packets.size()) + 100);
    auto wrapped = ItQueueCreate(int(packets.size()) + 100);
    // Setting both indexes by hand is valid only while the queue is empty. The 40 packets take
    // 6,080 bytes in a capacity of 6,180, so starting at 3000 leaves 3,180 before the wrap.
    wrapped->readIndex = wrapped->writeIndex = 3000;  // start near the end so the bytes wrap
    for (auto* q : {straight.get(), wrapped.get()}) ASSERT_EQ(ItQueueAppend(*q, packets.data(), int(packets.size())), int(packets.size()));
    int contiguous = 0;
    ItQueueHeldArea(*wrapped, &contiguous);
    // Makes sure that the bytes really wrap; otherwise the comparison below would prove nothing.
    ASSERT_LT(contiguous, wrapped->held);
    CompressQueue(*straight);
    CompressQueue(*wrapped);
    Bytes a(straight->held, '\0'), b(wrapped->held, '\0');
    ItQueuePeek(*straight, 0, a.data(), straight->held);
    ItQueuePeek(*wrapped, 0, b.data(), wrapped->held);
    // Where the bytes lie in the ring must not influence the compressed result.
    EXPECT_EQ(a, b);
    int count = 0;
    auto split = SplitStream(a, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(split.size(), 40u);
}

// A slow reader and a small send buffer make sends stop part-way. Once part of a compressed packet
// has gone out, its remainder must follow unchanged, or the receiver would lose the packet
// boundaries.
TEST(QmbCompressionTest, ShortSendsNeverCutIntoACompressedStream) {
    Pair p;
    int small = 4096;
    setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Non-blocking, so a full buffer gives a short send instead of stalling the loop.
    fcntl(p.fds[0], F_SETFL, O_NONBLOCK);
    auto q = _ItQueueFromFD(p.descriptor, 1);
    q->flags |= IT_QUEUE_COMPRESS;
    // The 3000 packets add up to 933,500 bytes, less than these 1,048,576, so each append fits
    // even if the reader falls far behind.
    ItQueueResize(*q, 1 << 20);

    Bytes expected, received;
    std::mt19937 rng(7);
    std::atomic<bool> done{false};
    // Only this thread touches rng and received until it is joined, so neither needs a lock.
    std::thread reader([&] {
        char buf[777];
        pollfd pf{p.fds[1], POLLIN, 0};
        for (;;) {
            if (poll(&pf, 1, 200) <= 0) {
                // The flag is looked at only after 200 ms without data, so bytes still in the
                // socket when the sender finishes are read first.
                if (done) break;
                continue;
            }
            // Reads between 1 and 777 bytes, so read boundaries fall anywhere in a packet.
            ssize_t n = read(p.fds[1], buf, 1 + rng() % sizeof buf);
            if (n <= 0) break;
            received.append(buf, size_t(n));
            if (rng() % 4 == 0) usleep(200);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // Every third packet is random and the others are text, which mixes data that hardly
        // shrinks with data that shrinks well.
        Bytes data = (i % 3 == 0) ? Random(50 + i % 300, unsigned(i)) : Text(40 + i % 500);
        Bytes pk = Packet(QMBMESSAGEP, Symbol("s") + Zeros(8) + U32(uint32_t(data.size())) + data);
        expected += pk;
        ASSERT_EQ(ItQueueAppend(*q, pk.data(), int(pk.size())), int(pk.size()));
        // The result is not needed: whatever was not sent stays in the queue for the next call.
        _ItWriteFromQueue(*q, p.descriptor);
    }
    // Bounded so that a stuck queue fails the test instead of hanging it; 100,000 rounds of at
    // least 100 microseconds allow 10 seconds or more.
    for (int spins = 0; q->held > 0 && spins < 100000; ++spins) {
        _ItWriteFromQueue(*q, p.descriptor);
        usleep(100);
    }
    EXPECT_EQ(q->held, 0);
    done = true;
    // Joining must come before received is read below.
    reader.join();

    int compressed = 0;
    Bytes joined;
    for (auto& pk : SplitStream(received, &compressed)) joined += pk;
    EXPECT_GT(compressed, 0) << "the test should exercise compression";
    EXPECT_GT(ItGetStats().compressedSent, 0u);
    EXPECT_EQ(joined.size(), expected.size());
    // Compared as a plain truth value, so a failure does not print almost a megabyte of bytes.
    EXPECT_TRUE(joined == expected);
}

// A compressed packet that cannot be expanded must not disturb the stream: the status stays 0, one
// refresh is counted and no callback sees partial data.
TEST(QmbExpansionTest, BadLengthsAndDamagedDataDrawARefreshAndRunNoCallbacks) {
    _ItContextStruct* ctx = NewContext();
    ItAddCallback(ctx, QMBMESSAGE, Recorder, QMBMESSAGE);
    Bytes inner = MessagePacket("inside", 3);
    // compressBound gives the worst-case size; the buffer is cut to the real length afterwards,
    // since the cases rely on dl matching the data exactly.
    Bytes deflated(compressBound(inner.size()), '\0');
    uLongf dl = deflated.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &dl, U(inner), inner.size(), 1), Z_OK);
    deflated.resize(dl);
    Bytes damaged = deflated;
    // The two-byte zlib header is left intact, so the data looks valid at first and fails only
    // during expansion.
    for (size_t i = 2; i < damaged.size(); ++i) damaged[i] ^= 0x5a;

    struct Case {
        const char* name;
        Bytes body;
        bool expands;
    };
    // The two lengths are falsified separately. The inner packet is 52 bytes, so an announced size
    // of 10 is too small for it, and 0x80000000 is negative when read as a signed 32-bit value.
    const Case cases[] = {
        {"good", U32(uint32_t(dl)) + U32(uint32_t(inner.size())) + deflated, true},
        {"damaged data", U32(uint32_t(dl)) + U32(uint32_t(inner.size())) + damaged, false},
        {"length past body", U32(uint32_t(dl) + 1) + U32(uint32_t(inner.size())) + deflated, false},
        {"negative expanded size", U32(uint32_t(dl)) + U32(0x80000000u) + deflated, false},
        {"expanded size too small", U32(uint32_t(dl)) + U32(10) + deflated, false},
        {"huge expanded size", U32(uint32_t(dl)) + U32(uint32_t(IT_MAX_BODY) + 1) + deflated, false},
        {"short body", U32(4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        // The counters are shared by the whole process and would otherwise add up over the cases.
        ItResetStats();
        auto q = ItQueueCreate(128);
        Feed(*q, Packet(QMBCOMPRESSED, c.body));
        EXPECT_EQ(_ItProcessInputQueue(ctx, *q), 0);
        EXPECT_EQ(ItGetStats().refreshesSent, c.expands ? 0u : 1u);
        // In the good case the packet inside runs within the same call that took the compressed
        // one.
        ASSERT_EQ(g_seen.size(), c.expands ? 1u : 0u);
        if (c.expands) {
            EXPECT_EQ(g_seen[0].event, "inside");
        }
    }
}

}  // namespace
