// Client of the publish/subscribe message server: one context per
// connection, callbacks by packet type, an event loop driven by the caller's
// thread (ItNextEvent / ItDispatchEvent), subscribe, enable and publish,
// heartbeat answers, and the name-registry lookup behind ItConnectServer.
//
// The client is meant for one thread: every callback runs inside
// ItDispatchEvent (or ItCallCallbacks) on the caller's thread.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "It.h"
#include "qmberror.h"

struct _ItContextStruct;

// A callback gets the context, the packet's event record (or its body for the
// types that are not decoded, or null when there is no record) and the user
// data given at registration.
typedef int (*ItCallbackProc)(_ItContextStruct* context, void* data, int userData);

struct ItCallbackEntry {
    ItCallbackProc function;
    int userData;
};

enum { QMBBUFFERGROW = 0, QMBBUFFERCIRCULAR = 1 };

// The packet being assembled before it is flushed to the output queue.
struct ItSocketBufferStruct {
    std::vector<unsigned char> contents;  // length = contents.size()
    int type = QMBBUFFERGROW;
    int start = 0;
    int blocked = 0;
};

constexpr int IT_CALLBACK_LISTS = 255;  // one list per packet type 1..254
constexpr int QMB_DEFAULT_REGISTRY_PORT = 7009;

struct _ItContextStruct {
    char kind;  // 'c' client, 's' server
    char source[64];
    char mode[64];
    char owner[20];
    char host[64];
    int port;
    char registryHost[64];
    std::vector<ItCallbackEntry> callbacks[IT_CALLBACK_LISTS];
    int hbTimeout;  // value of -T; kept for the caller
    char connection[64];
    char clientName[64];
    char clientVersion[64];
    int clientSocket;  // descriptor of the server connection, -1 when none
    int parameterCount;
    int desiredParameterCount;
    int connectedToServer;
    int enabled;
    int heartbeat;  // monotonic seconds of the last server cycle, -1 = none
    ItSocketBufferStruct requestBuffer;
    // Registry port (default 7009; "QMBNRSPORT" overrides it).
    int registryPort;
    // Subscriptions written on the current connection; numbers the
    // subscriptions without client information, so it restarts with every
    // connection.
    int subscriptionsWritten;
};

// ---- context, settings, errors -------------------------------------------
int ItInitialize(_ItContextStruct** context, int* argc, char** argv);
int ItSetClientName(_ItContextStruct* context, const char* name);
int ItSetClientVersion(_ItContextStruct* context, const char* version);
// Heap copies (free()), null and error 23 for a missing context.
char* ItGetClientName(_ItContextStruct* context);
char* ItGetClientVersion(_ItContextStruct* context);
char* ItGetConnection(_ItContextStruct* context);
char* ItGetSource(_ItContextStruct* context);
char* ItGetOwner(_ItContextStruct* context);
char* ItGetMode(_ItContextStruct* context);
int ItGetConnectedToServerFlag(_ItContextStruct* context);
int ItSetupSignals(_ItContextStruct* context);

// ---- connection and event loop --------------------------------------------
int ItConnectServer(_ItContextStruct* context);
int ItReinitialize(_ItContextStruct* context);
int ItAddCallback(_ItContextStruct* context, int type, ItCallbackProc function, int userData);
int ItCallCallbacks(_ItContextStruct* context, int type, void* data);
int ItAddHeartBeat(_ItContextStruct* context, int answer);
int ItHeartBeatDT(_ItContextStruct* context);
// Waits for input on the connection (timeout null = no limit); the count of
// ready descriptors, 0 at the time-out, -1 on a wait error.
int ItNextEvent(_ItContextStruct* context, struct timeval* timeout);
// The same wait, also ended by `wakeFd` (a descriptor of the caller's, -1 for
// none) becoming readable; *woken then says so. The count is that of the
// connection's descriptors only; the caller drains `wakeFd` itself.
int ItNextEventOrWake(_ItContextStruct* context, struct timeval* timeout, int wakeFd, bool* woken);
int ItDispatchEvent(_ItContextStruct* context);

// ---- subscribing and publishing -------------------------------------------
// Symbols longer than 31 characters are cut in the caller's text.
int ItSubscribe(_ItContextStruct* context, char* symbol, const void* clientInfo, int clientInfoLength,
                uint32_t mask);
int ItEnableSymbols(_ItContextStruct* context);
int ItPublishByType(_ItContextStruct* context, char* symbol, int exclusive, int valtype);
int ItPublishMessage(_ItContextStruct* context, char* symbol, const void* message, int length, double fph);

// Heartbeat callbacks (registered by ItAddHeartBeat for types 5 and 10).
int ItHeartBeat(_ItContextStruct* context, void* data = nullptr, int userData = 0);
int DefaultHeartBeat_cb(_ItContextStruct* context, void* data = nullptr, int userData = 0);

// The library's own callbacks, registered by ItInitialize.
int ProcessIncomingPacketBody(_ItContextStruct* context, void* data, int userData);
int ProcessCompressedPacket(_ItContextStruct* context, void* data, int userData);

// ---- traffic counters (process-wide) --------------------------------------
struct ItStatsStruct {
    uint64_t packetsSent;        // packets handed to the output queues
    uint64_t bytesSent;          // bytes written to sockets
    uint64_t packetsReceived;    // packets taken from input (expanded ones included)
    uint64_t bytesReceived;      // bytes read from sockets
    uint64_t compressedSent;     // compressed packets built from output queues
    uint64_t compressedInput;    // bytes that went into those packets
    uint64_t compressedOutput;   // bytes of those packets on the wire
    uint64_t compressedReceived; // compressed packets expanded
    uint64_t refreshesSent;      // refresh requests after a failed expansion
    uint64_t malformedDropped;   // received packets dropped as inconsistent
};
ItStatsStruct ItGetStats();
void ItResetStats();
