#pragma once

#include <array>

constexpr int NRS_HEADER_SIZE = 12;
constexpr int NRS_RECORD_SIZE = 156;
constexpr int NRS_QUERY = 2;           // request code, and "found" in a reply
constexpr int NRS_NOT_REGISTERED = 3;  // reply code
constexpr int NRS_READ_TIMEOUT_MS = 30000;

struct NrsReply {
    char host[64];
    int port;
    int code;
};

std::array<unsigned char, NRS_HEADER_SIZE> NrsEncodeHeader(int request);
// Owner, source and mode are cut to 15 characters.
std::array<unsigned char, NRS_RECORD_SIZE> NrsEncodeQuery(const char* owner, const char* source, const char* mode);
NrsReply NrsDecodeReply(const unsigned char* record);
// Reads until n bytes have come, the peer closes, or the time-out passes; the
// count read.
int NrsReadRecord(int descriptor, unsigned char* buffer, int n, int timeoutMs);
