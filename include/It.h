// Message-server packets: types, header and the event records that the
// decoder hands to the callbacks of a packet type.
#pragma once

#include <cstdint>

// Packet types.
enum ItPacketType : int32_t {
    QMBNONE = 0,
    QMBACCEPT = 1,
    QMBCLIENT = 2,
    QMBCONNECT = 3,
    QMBCONTROL = 4,
    QMBCYCLE = 5,
    QMBDISCONNECT = 6,
    QMBENABLE = 7,
    QMBFILTER = 8,
    QMBHEADER = 9,
    QMBHEARTBEAT = 10,
    QMBMESSAGE = 11,
    QMBMESSAGEP = 12,
    QMBPUBLISH = 13,
    QMBQUERY = 14,
    QMBREFRESH = 15,
    QMBRESPONSE = 16,
    QMBSERVER = 17,
    QMBSNAPSHOT = 18,
    QMBSTART = 19,
    QMBSTATUS = 20,
    QMBSTATUSP = 21,
    QMBSTOP = 22,
    QMBSUBSCRIBE = 23,
    QMBUNSUBSCRIBE = 24,
    QMBUNPUBLISH = 25,
    QMBVALUE = 26,
    QMBVALUEP = 27,
    QMBUSERMSG = 28,
    QMBUSERVAL = 29,
    QMBCOMPRESSED = 30,
    QMBENCRYPTED = 31,
    QMBVALUEMAX = 32,
};

// Wire sizes (all integers little-endian on the wire).
constexpr int IT_HEADER_SIZE = 8;       // u32 type, u32 body length
constexpr int IT_SYMBOL_SIZE = 32;      // topic name, at most 31 characters
constexpr int IT_CONNECT_BODY = 128;
constexpr int IT_ACCEPT_BODY = 65;
constexpr int IT_RESPONSE_BODY = 198;
constexpr int IT_COMPRESSED_HEAD = 16;  // header plus the two lengths
// Largest body the client takes from the server; anything longer ends the
// connection instead of driving an allocation.
constexpr int IT_MAX_BODY = 32 * 1024 * 1024;

struct ItHeaderPacketStruct {
    int32_t body;    // packet type
    int32_t length;  // body length without the header
};

// Sized byte fields of a received packet; buffer points into the library's
// body buffer and is null when length is 0.
struct ItBufferStruct {
    int32_t length;
    const unsigned char* buffer;
};

struct ItCallBufferStruct {
    uint16_t length;
    const unsigned char* buffer;
};

struct ItSampleStruct {
    int16_t sample_number;
    int16_t max_samples;
};

struct ItMessageEventStruct {
    double fph;
    ItBufferStruct event;
    ItSampleStruct sample;
    uint16_t valtype;
    uint16_t engineer_unit;
    ItBufferStruct status;
    ItCallBufferStruct call;
};

struct ItValueEventStruct {
    double fph;
    double value;
    ItSampleStruct sample;
    uint16_t valtype;
    uint16_t engineer_unit;
    ItBufferStruct status;
    ItCallBufferStruct call;
};

struct ItStatusEventStruct {
    int32_t key;
    double fph;
    ItBufferStruct status;
    ItCallBufferStruct call;
};

struct ItMessagePublishStruct {
    char symbol[IT_SYMBOL_SIZE];
    double fph;
    ItBufferStruct event;
    uint16_t engineer_unit;  // not filled by the decoder
    ItBufferStruct status;   // not filled by the decoder
};

struct ItValuePublishStruct {
    char symbol[IT_SYMBOL_SIZE];
    double fph;
    double value;
    uint16_t engineer_unit;  // not filled by the decoder
    ItBufferStruct status;   // not filled by the decoder
};

struct ItStatusPublishStruct {
    int32_t key;
    char symbol[IT_SYMBOL_SIZE];
    double fph;
    ItBufferStruct status;
};

struct ItPublishPacketStruct {
    char symbol[IT_SYMBOL_SIZE];
    int32_t exclusive;
    uint16_t valtype;
};

struct ItClientSpecStruct {
    uint32_t mask;
    ItCallBufferStruct cinfo;
    int32_t publish;    // not filled by the decoder
    int32_t subscribe;  // not filled by the decoder
    void* user_data;    // not filled by the decoder
};

struct ItSubscribePacketStruct {
    char symbol[IT_SYMBOL_SIZE];
    ItClientSpecStruct clientSpec;
};

struct ItEnablePacketStruct {
    int8_t enable_flag;
};

struct ItFilterStruct {
    double difference;
    double highpass;
    double lowpass;
    uint8_t mask;
};

struct ItFilterPacketStruct {
    char symbol[IT_SYMBOL_SIZE];
    ItFilterStruct filter;
};

struct ItControlPacketStruct {
    int16_t subtype;
    int16_t reply;
    int16_t code;
    ItCallBufferStruct args;
};

struct ItDisconnectEventStruct {
    int32_t event_type;
    int32_t delta_time;
    ItCallBufferStruct call;
};

struct ItQueryPacketStruct {
    int32_t type;  // 0 none, 1 one symbol, 2 the subscribed symbols, 3 the server
    char symbol[IT_SYMBOL_SIZE];
};

struct ItQueryStruct {
    char symbol[32];
    char nomenclature[32];
    char owner[20];
    char source[64];
    uint32_t eclass;
    uint32_t clientcount;
    uint32_t symbolcount;
    double fph;
    ItFilterStruct filter;
    uint8_t registered;
};

struct ItResponsePacketStruct {
    int32_t type;
    ItQueryStruct query;
};

// The accept body as it lies on the wire (65 bytes, byte-aligned).
struct ItAcceptPacketStruct {
    char name[64];
    uint8_t ok;
};
static_assert(sizeof(ItAcceptPacketStruct) == IT_ACCEPT_BODY);
