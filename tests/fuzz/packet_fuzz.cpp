// Arbitrary bytes into the packet decoder and the expansion of compressed
// packets. The first byte picks the path:
//   0: the bytes are a received stream, taken packet by packet;
//   1: the bytes are the body of a compressed packet;
//   2: the bytes are deflated and wrapped as a valid compressed packet, so
//      the packets inside it are arbitrary.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/qmb_internal.h"
#include "qmb.h"

namespace {

volatile unsigned g_sink;

void Touch(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) g_sink = g_sink + p[i];
}

// Reads every byte the record of the type points at, so the sanitizers see
// any field that reaches past the body.
int Reader(_ItContextStruct*, void* data, int type) {
    if (!data) return 0;
    switch (type) {
        case QMBMESSAGE: {
            auto* r = static_cast<ItMessageEventStruct*>(data);
            Touch(r->event.buffer, size_t(r->event.length));
            Touch(r->status.buffer, size_t(r->status.length));
            Touch(r->call.buffer, r->call.length);
            break;
        }
        case QMBVALUE: {
            auto* r = static_cast<ItValueEventStruct*>(data);
            Touch(r->status.buffer, size_t(r->status.length));
            Touch(r->call.buffer, r->call.length);
            break;
        }
        case QMBSTATUS: {
            auto* r = static_cast<ItStatusEventStruct*>(data);
            Touch(r->status.buffer, size_t(r->status.length));
            Touch(r->call.buffer, r->call.length);
            break;
        }
        case QMBMESSAGEP: {
            auto* r = static_cast<ItMessagePublishStruct*>(data);
            Touch(r->event.buffer, size_t(r->event.length));
            break;
        }
        case QMBSTATUSP: {
            auto* r = static_cast<ItStatusPublishStruct*>(data);
            Touch(r->status.buffer, size_t(r->status.length));
            break;
        }
        case QMBSUBSCRIBE: {
            auto* r = static_cast<ItSubscribePacketStruct*>(data);
            Touch(r->clientSpec.cinfo.buffer, r->clientSpec.cinfo.length);
            break;
        }
        case QMBCONTROL: {
            auto* r = static_cast<ItControlPacketStruct*>(data);
            Touch(r->args.buffer, r->args.length);
            break;
        }
        case QMBDISCONNECT: {
            auto* r = static_cast<ItDisconnectEventStruct*>(data);
            Touch(r->call.buffer, r->call.length);
            break;
        }
        default:
            break;
    }
    return 0;
}

_ItContextStruct* Context() {
    static _ItContextStruct* ctx = [] {
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        _ItContextStruct* c = nullptr;
        ItInitialize(&c, &argc, argv);
        for (int t = 1; t < IT_CALLBACK_LISTS; ++t) ItAddCallback(c, t, Reader, t);
        return c;
    }();
    return ctx;
}

void Stream(_ItContextStruct* ctx, const uint8_t* data, size_t size) {
    auto q = ItQueueCreate(int(size) + 8);
    ItQueueAppend(*q, data, int(size));
    for (int guard = 0; guard < 100000; ++guard) {
        int status = _ItProcessInputQueue(ctx, *q);
        if (status != 0 && status != 2) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    _ItContextStruct* ctx = Context();
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        Stream(ctx, data, size);
    } else if (mode == 1) {
        _ItExpandCompressed(ctx, data, int(size));
    } else {
        std::vector<unsigned char> body(8 + compressBound(size));
        uLongf n = body.size() - 8;
        if (compress2(body.data() + 8, &n, data, size, 1) != Z_OK) return 0;
        std::vector<unsigned char> head;
        qmbwire::PutLE32(head, uint32_t(n));
        qmbwire::PutLE32(head, uint32_t(size));
        std::copy(head.begin(), head.end(), body.begin());
        _ItExpandCompressed(ctx, body.data(), int(8 + n));
    }
    return 0;
}
