// Decoder: turns a received body into the event record of its type. Every
// length read from the peer is checked against the body before it is used;
// an inconsistent body yields IT_DECODE_MALFORMED and no record.
#include <cstdio>

#include "messaging/qmb_internal.h"

namespace {

using namespace qmbwire;

// Event records: one area that every decoded packet overwrites.
union Records {
    ItMessageEventStruct message;
    ItValueEventStruct value;
    ItStatusEventStruct status;
    ItMessagePublishStruct messageP;
    ItValuePublishStruct valueP;
    ItStatusPublishStruct statusP;
    ItPublishPacketStruct publish;
    ItSubscribePacketStruct subscribe;
    ItEnablePacketStruct enable;
    ItFilterPacketStruct filter;
    ItControlPacketStruct control;
    ItDisconnectEventStruct disconnect;
    ItQueryPacketStruct query;
    ItResponsePacketStruct response;
    ItAcceptPacketStruct accept;
};
// A record handed out lasts only until the next decode, and its buffer pointers only as long as
// the body they point into. A callback that wants to keep either must copy it. There is no lock,
// so decoding belongs to one thread at a time.
Records g_records;

// Bounds-checked cursor over one body.
class Cursor {
public:
    Cursor(const unsigned char* body, int length) : body_(body), length_(length) {}
    // Comparing n with what is left, instead of adding offset and n, keeps a huge length from
    // overflowing. With length 40 and offset 32, n = 8 passes and n = 9 fails; offset 40 with n =
    // 0 passes.
    bool Has(int offset, int n) const { return offset >= 0 && n >= 0 && offset <= length_ && n <= length_ - offset; }
    // Does no check itself; the range must have passed Has first.
    const unsigned char* At(int offset) const { return body_ + offset; }

private:
    const unsigned char* body_;
    int length_;
};

// Rounds up to a multiple of 8: 37 gives 40, and 40 stays 40.
int Align8(int v) { return (v + 7) & ~7; }

// Points the record at n bytes inside the body without copying them. Length is the integer type of
// the record's own field, to which n is converted. On false both outputs are left as they were.
template <typename Length>
bool TakeBytes(const Cursor& c, int offset, int32_t n, Length* lenField, const unsigned char** buf) {
    if (n == 0) {  // an empty field needs no filler behind the one before it
        *lenField = 0;
        *buf = nullptr;
        return true;
    }
    if (n < 0 || !c.Has(offset, n)) return false;
    *lenField = static_cast<Length>(n);
    *buf = c.At(offset);
    return true;
}

bool DecodeMessage(const Cursor& c) {
    auto& r = g_records.message;
    // The union still holds the previous packet, perhaps of another type; clearing first keeps its
    // bytes from showing through in fields that are not filled below.
    r = {};
    if (!c.Has(0, 32)) return false;
    r.fph = GetDouble(c.At(0));
    int32_t eventLen = GetLE32s(c.At(8));
    r.sample.sample_number = static_cast<int16_t>(GetLE16(c.At(12)));
    r.sample.max_samples = static_cast<int16_t>(GetLE16(c.At(14)));
    r.valtype = GetLE16(c.At(16));
    r.engineer_unit = GetLE16(c.At(18));
    int32_t statusLen = GetLE32s(c.At(20));
    uint16_t callLen = GetLE16(c.At(24));
    if (!TakeBytes(c, 32, eventLen, &r.event.length, &r.event.buffer)) return false;
    // Computed only after eventLen has passed the bounds check, so the sum cannot overflow. With
    // eventLen 5 the status would start at 40; if status and call are both empty, a body of 37
    // bytes is still accepted, since TakeBytes ignores the position of an empty field.
    int pos = Align8(32 + eventLen);
    if (!TakeBytes(c, pos, statusLen, &r.status.length, &r.status.buffer)) return false;
    pos = Align8(pos + statusLen);
    return TakeBytes(c, pos, callLen, &r.call.length, &r.call.buffer);
}

// Unlike a message, the value itself sits in the fixed 32 bytes, so only status and call follow,
// the call again on a multiple of 8.
bool DecodeValue(const Cursor& c) {
    auto& r = g_records.value;
    r = {};
    if (!c.Has(0, 32)) return false;
    r.fph = GetDouble(c.At(0));
    r.value = GetDouble(c.At(8));
    r.sample.sample_number = static_cast<int16_t>(GetLE16(c.At(16)));
    r.sample.max_samples = static_cast<int16_t>(GetLE16(c.At(18)));
    r.valtype = GetLE16(c.At(20));
    r.engineer_unit = GetLE16(c.At(22));
    int32_t statusLen = GetLE32s(c.At(24));
    uint16_t callLen = GetLE16(c.At(28));
    if (!TakeBytes(c, 32, statusLen, &r.status.length, &r.status.buffer)) return false;
    int pos = Align8(32 + statusLen);
    return TakeBytes(c, pos, callLen, &r.call.length, &r.call.buffer);
}

bool DecodeStatus(const Cursor& c) {
    auto& r = g_records.status;
    r = {};
    if (!c.Has(0, 16)) return false;
    r.fph = GetDouble(c.At(0));
    r.key = GetLE32s(c.At(8));
    int32_t statusLen = GetLE32s(c.At(12));
    if (!TakeBytes(c, 16, statusLen, &r.status.length, &r.status.buffer)) return false;
    // The two-byte call length is placed so that the call data behind it starts on a multiple of
    // 8. For statusLen 5 it is at 22 and the data at 24; for 7 there is no room before 24, so the
    // length goes to 30 and the data to 32; for 8 it is also 30 and 32.
    int rem = statusLen % 8;
    int pos = 16 + statusLen + (rem == 7 ? 7 : 6 - rem);
    // The call length must be present even when it is zero, so the shortest accepted body is 24
    // bytes, not the 16 checked at the top.
    if (!c.Has(pos, 2)) return false;
    return TakeBytes(c, pos + 2, GetLE16(c.At(pos)), &r.call.length, &r.call.buffer);
}

bool DecodeMessageP(const Cursor& c) {
    auto& r = g_records.messageP;
    r = {};
    if (!c.Has(0, 44)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.fph = GetDouble(c.At(32));
    // The event follows its length directly at 44, with no alignment filler.
    return TakeBytes(c, 44, GetLE32s(c.At(40)), &r.event.length, &r.event.buffer);
}

bool DecodeValueP(const Cursor& c) {
    auto& r = g_records.valueP;
    r = {};
    // Only a minimum is required: bytes after the fixed part are ignored, here as in the other
    // decoders.
    if (!c.Has(0, 48)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.fph = GetDouble(c.At(32));
    r.value = GetDouble(c.At(40));
    return true;
}

bool DecodeStatusP(const Cursor& c) {
    auto& r = g_records.statusP;
    r = {};
    if (!c.Has(0, 48)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.fph = GetDouble(c.At(32));
    r.key = GetLE32s(c.At(40));
    return TakeBytes(c, 48, GetLE32s(c.At(44)), &r.status.length, &r.status.buffer);
}

bool DecodePublish(const Cursor& c) {
    auto& r = g_records.publish;
    r = {};
    if (!c.Has(0, 38)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.exclusive = GetLE32s(c.At(32));
    r.valtype = GetLE16(c.At(36));
    return true;
}

bool DecodeSubscribe(const Cursor& c) {
    auto& r = g_records.subscribe;
    r = {};
    if (!c.Has(0, 40)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.clientSpec.mask = GetLE32(c.At(32));
    int32_t n = GetLE32s(c.At(36));
    // The check uses the full 32-bit count, before it is cut for the record. A count of 65541
    // needs that many bytes in the body, although the record then shows a length of 5.
    if (n < 0 || !c.Has(40, n)) return false;
    r.clientSpec.cinfo.length = static_cast<uint16_t>(n);  // the low 16 bits, as the record holds
    // Tests the cut length, so a count of 65536 gives length 0 with a null buffer, the same as an
    // empty field.
    r.clientSpec.cinfo.buffer = r.clientSpec.cinfo.length ? c.At(40) : nullptr;
    return true;
}

bool DecodeFilter(const Cursor& c) {
    auto& r = g_records.filter;
    r = {};
    if (!c.Has(0, 57)) return false;
    GetText(r.symbol, c.At(0), IT_SYMBOL_SIZE);
    r.filter.difference = GetDouble(c.At(32));
    r.filter.highpass = GetDouble(c.At(40));
    r.filter.lowpass = GetDouble(c.At(48));
    r.filter.mask = *c.At(56);
    return true;
}

bool DecodeControl(const Cursor& c) {
    auto& r = g_records.control;
    r = {};
    if (!c.Has(0, 8)) return false;
    r.subtype = static_cast<int16_t>(GetLE16(c.At(0)));
    r.reply = static_cast<int16_t>(GetLE16(c.At(2)));
    r.code = static_cast<int16_t>(GetLE16(c.At(4)));
    // The count is an unsigned 16-bit value, so it cannot turn negative on its way into TakeBytes.
    return TakeBytes(c, 8, GetLE16(c.At(6)), &r.args.length, &r.args.buffer);
}

bool DecodeDisconnect(const Cursor& c) {
    auto& r = g_records.disconnect;
    r = {};
    if (!c.Has(0, 10)) return false;
    r.event_type = GetLE32s(c.At(0));
    r.delta_time = GetLE32s(c.At(4));
    // The call data starts at 10, right behind its length, without filler.
    return TakeBytes(c, 10, GetLE16(c.At(8)), &r.call.length, &r.call.buffer);
}

bool DecodeQuery(const Cursor& c) {
    auto& r = g_records.query;
    r = {};
    if (!c.Has(0, 36)) return false;
    r.type = GetLE32s(c.At(0));
    GetText(r.symbol, c.At(4), IT_SYMBOL_SIZE);
    return true;
}

bool DecodeResponse(const Cursor& c) {
    auto& r = g_records.response;
    r = {};
    // This one check covers all the reads below; the last is byte 197, so IT_RESPONSE_BODY must be
    // at least 198.
    if (!c.Has(0, IT_RESPONSE_BODY)) return false;
    r.type = GetLE32s(c.At(0));
    auto& q = r.query;
    // The widths come from the record's arrays while the offsets are fixed, so enlarging an array
    // could make it take in bytes of the next wire field.
    GetText(q.symbol, c.At(4), sizeof q.symbol);
    GetText(q.nomenclature, c.At(36), sizeof q.nomenclature);
    GetText(q.owner, c.At(68), sizeof q.owner);
    GetText(q.source, c.At(88), sizeof q.source);
    q.fph = GetDouble(c.At(152));
    q.filter.difference = GetDouble(c.At(160));
    q.filter.highpass = GetDouble(c.At(168));
    q.filter.lowpass = GetDouble(c.At(176));
    q.eclass = GetLE32(c.At(184));
    q.clientcount = GetLE32(c.At(188));
    q.symbolcount = GetLE32(c.At(192));
    q.filter.mask = *c.At(196);
    q.registered = *c.At(197);
    return true;
}

bool DecodeAccept(const Cursor& c) {
    auto& r = g_records.accept;
    r = {};
    // The flag is read at byte 64, so IT_ACCEPT_BODY must be at least 65.
    if (!c.Has(0, IT_ACCEPT_BODY)) return false;
    std::memcpy(r.name, c.At(0), sizeof r.name);
    r.ok = *c.At(64);
    return true;
}

bool DecodeEnable(const Cursor& c) {
    if (!c.Has(0, 1)) return false;
    // The byte is taken as signed: 0xFF becomes -1.
    g_records.enable.enable_flag = static_cast<int8_t>(*c.At(0));
    return true;
}

}  // namespace

// Picks a decoder by type, runs it on a bounds-checked cursor and hands out the shared record
// area. _ItProcessInputQueue calls this only for a non-empty body; an empty one skips decoding and
// its callbacks get zeros.
int _ItDecodePacket(int type, const unsigned char* body, int length, void** record) {
    *record = nullptr;
    Cursor c(body, length);
    bool (*decode)(const Cursor&) = nullptr;
    // One address serves every type, because all members of a union start at the same place.
    void* out = &g_records;
    switch (type) {
        case QMBMESSAGE: decode = DecodeMessage; break;
        case QMBVALUE: decode = DecodeValue; break;
        case QMBSTATUS: decode = DecodeStatus; break;
        case QMBMESSAGEP: decode = DecodeMessageP; break;
        case QMBVALUEP: decode = DecodeValueP; break;
        case QMBSTATUSP: decode = DecodeStatusP; break;
        case QMBPUBLISH: decode = DecodePublish; break;
        case QMBSUBSCRIBE: decode = DecodeSubscribe; break;
        case QMBENABLE: decode = DecodeEnable; break;
        case QMBFILTER: decode = DecodeFilter; break;
        case QMBCONTROL: decode = DecodeControl; break;
        case QMBDISCONNECT: decode = DecodeDisconnect; break;
        case QMBQUERY: decode = DecodeQuery; break;
        case QMBRESPONSE: decode = DecodeResponse; break;
        case QMBACCEPT: decode = DecodeAccept; break;
        case QMBCONNECT:
        case QMBCYCLE:
        case QMBSNAPSHOT:
        case QMBUNSUBSCRIBE:
        case QMBUNPUBLISH:
        case QMBCOMPRESSED:
        case QMBENCRYPTED:
            *record = const_cast<unsigned char*>(body);
            // Nothing in a raw body has been checked, so its receiver must keep within
            // _ItCurrentBodyLength itself.
            return IT_DECODE_RAW;
        default:
            // Types that normally carry no body, such as QMBHEARTBEAT, also land here when one
            // arrives. The record stays null, and _ItProcessInputQueue still passes the packet on
            // before it returns 2.
            fprintf(stderr, "read %d   Unknown packet type (unprocessed): %d\n", __LINE__, type);
            return IT_DECODE_UNKNOWN;
    }
    // The shared area may be half filled at this point, but *record is still null, so the partial
    // record is not handed out.
    if (!decode(c)) return IT_DECODE_MALFORMED;
    *record = out;
    return IT_DECODE_RECORD;
}
