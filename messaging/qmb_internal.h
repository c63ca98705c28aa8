// Pieces of the messaging client shared between its own files.
#pragma once

#include <poll.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/ItQueue.h"
#include "qmb.h"

// ---- wire fields: written and read one by one, never as whole structs -----
namespace qmbwire {

inline void PutLE16(std::vector<unsigned char>& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void PutLE32(std::vector<unsigned char>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void PutDouble(std::vector<unsigned char>& b, double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void PutBytes(std::vector<unsigned char>& b, const void* p, size_t n) {
    if (n == 0) return;
    const auto* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
}
// A text in a fixed field: at most width-1 characters, zero-filled.
inline void PutText(std::vector<unsigned char>& b, const char* s, size_t width) {
    size_t n = s ? strnlen(s, width - 1) : 0;
    PutBytes(b, s, n);
    b.insert(b.end(), width - n, 0);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

inline uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetLE32s(const unsigned char* p) { return static_cast<int32_t>(GetLE32(p)); }
inline double GetDouble(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}
inline uint32_t GetBE32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// A received text field: up to its first zero byte, at most width-1 bytes.
inline void GetText(char* dst, const unsigned char* p, size_t width) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), width - 1);
    std::memcpy(dst, p, n);
    dst[n] = '\0';
}

}  // namespace qmbwire

// ---- log and text helpers ---------------------------------------------------
std::string ItFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string ItFormatV(const char* fmt, va_list ap);
void ItLog(int level, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Stores a text into a fixed field, cut to width-1 characters.
void ItCopyField(char* field, size_t width, const char* text);
template <size_t N>
void ItCopyField(char (&field)[N], const char* text) {
    ItCopyField(field, N, text);
}
// Cuts a symbol to 31 characters in the caller's own text.
void _ItCutSymbol(char* symbol);

// ---- context setters --------------------------------------------------------
int _ItSetSource(_ItContextStruct* c, const char* v);
int _ItSetMode(_ItContextStruct* c, const char* v);
int _ItSetOwner(_ItContextStruct* c, const char* v);
int _ItSetHost(_ItContextStruct* c, const char* v);
int _ItSetPort(_ItContextStruct* c, int v);
int _ItSetPVTHost(_ItContextStruct* c, const char* v);
int _ItSetPVTPort(_ItContextStruct* c, int v);
int _ItSetConnection(_ItContextStruct* c, const char* v);
int _ItSetClientSocket(_ItContextStruct* c, int v);
int _ItSetParameterCount(_ItContextStruct* c, int v);
int _ItSetDesiredParameterCount(_ItContextStruct* c, int v);
int _ItSetConnectedToServerFlag(_ItContextStruct* c, int v);
int _ItSetEnabledFlag(_ItContextStruct* c, int v);
int _ItSetRequestBuffer(_ItContextStruct* c, const ItSocketBufferStruct& v);
int ItSetHBTimeout(_ItContextStruct* c, int v);
int ItSetHeartBeat(_ItContextStruct* c, int v);
bool _ItIsServer(const _ItContextStruct* c);

extern int UserSpecifiedPort;
extern char UserSpecifiedHost[64];

// ---- switch reader ----------------------------------------------------------
extern int cur_loc;
extern int itoptopt;
extern char* itoptarg;
int _Itgetopt(int* argc, char** argv, const char* options);
void _Itresetgetopt();

// ---- time -------------------------------------------------------------------
int _ItMonotonicSeconds();

// ---- descriptor table -------------------------------------------------------
constexpr int IT_MAX_DESCRIPTORS = 200;
int _ItAddSocket(int osSocket);     // lowest free descriptor from 1, -1 when full
int _ItSocketOf(int descriptor);    // the operating-system socket, -1 when none
void _ItRemoveSocket(int descriptor);  // closes the socket and frees the slot

// ---- queue table -------------------------------------------------------------
ItQueuePtr _ItQueueFromFD(int descriptor, int output);
// Identifies the context's current connection (null when none): a callback
// that closes and reopens the connection changes it even when the new one
// gets the same descriptor.
const void* _ItConnectionToken(_ItContextStruct* context);
void _ItQueueDestroy(int descriptor);
constexpr int IT_MAX_WRITE_SET = 64;
int _ItQueueCacheFlush(std::vector<pollfd>* writeSet);

// ---- transport ---------------------------------------------------------------
constexpr int IT_COMPRESS_THRESHOLD = 4096;
constexpr int IT_RECV_BUFFER = 32768;
int OpenSocket(const char* host, const char* service, int port);
int CloseSocket(int descriptor);
int _ItSetSocketRecvBufferSize(int descriptor, int size);
int _ItWriteBuffer(ItSocketBufferStruct* request, int descriptor);
int _ItWriteFromQueue(_ItQueueType& queue, int descriptor);
int _ItReadIntoQueue(_ItQueueType& queue, int descriptor);
// Sends all n bytes on a blocking socket (registry connection); bytes sent.
int _ItSendAll(int descriptor, const void* data, int n);

// ---- compression --------------------------------------------------------------
namespace qmb {
// Deflates at the given level; Z_BUF_ERROR unless the packet built from the
// result (16 bytes of header and lengths included) is no longer than the source.
int compress2(unsigned char* dest, unsigned long* destLen, const unsigned char* source, unsigned long sourceLen,
              int level);
}  // namespace qmb
void CompressQueue(_ItQueueType& queue);
// Expands one compressed body and runs the packets in it.
int _ItExpandCompressed(_ItContextStruct* context, const unsigned char* body, int length);

// ---- packets -------------------------------------------------------------------
void _ItAppendHeader(ItSocketBufferStruct* buffer, int type, int length);
int _ItWriteConnect(_ItContextStruct* c);
int _ItWriteSubscribe(_ItContextStruct* c, const char* symbol, uint32_t mask, const void* cinfo, int cinfoLength);
int _ItWriteEnable(_ItContextStruct* c, int flag);
int _ItWritePublish(_ItContextStruct* c, const char* symbol, int exclusive, int valtype);
int _ItWriteMessageP(_ItContextStruct* c, const char* symbol, double fph, const void* message, int length);
int _ItWriteHeartBeat(_ItContextStruct* c);
int _ItWriteRefresh(_ItContextStruct* c);

// Decoder results.
enum { IT_DECODE_RECORD = 0, IT_DECODE_RAW = 1, IT_DECODE_UNKNOWN = 2, IT_DECODE_MALFORMED = 3 };
// Fills the record of the type (or hands over the body) in *record.
int _ItDecodePacket(int type, const unsigned char* body, int length, void** record);
// Body length of the packet being processed (for callbacks of raw types).
int _ItCurrentBodyLength();

// Takes one packet from an input or expansion queue and runs its callbacks:
// 0 done, 13 incomplete, 2 no record, 1 fatal for the connection.
int _ItProcessInputQueue(_ItContextStruct* context, _ItQueueType& queue);
void _ItProcessPacketBody(_ItContextStruct* context, int type, void* data);
// Calls the callbacks of a type in registration order, leaving the error
// state alone.
void _ItRunCallbacks(_ItContextStruct* context, int type, void* data);

// ---- name registry --------------------------------------------------------------
int _ItNrsQuery(_ItContextStruct* context, void (*report)(const char*));
int HandleNrsError(int result, const char* request, void (*report)(const char*));

// ---- counters ----------------------------------------------------------------------
extern ItStatsStruct g_ItStats;
