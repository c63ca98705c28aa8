// Name-registry client: asks the registry for the port of the message server
// registered under the context's owner, source and mode.
#include <cstdio>
#include <cstdlib>

#include "messaging/NrsIO.h"
#include "platform/environment.h"
#include "messaging/qmb_internal.h"

namespace {
// A null report is allowed and silences the progress texts; the error state and return values stay
// the same.
void Report(void (*report)(const char*), const std::string& text) {
    if (report) report(text.c_str());
}

// The registry host: the context's, else "QMBPVTHOST", else the obsolete
// "NRSHOST" with a warning.
void FindRegistryHost(_ItContextStruct* c) {
    // A host already in the context wins. One found below is stored in the same field, so a second
    // query with this context does not look at the settings again.
    if (c->registryHost[0]) return;
    const char* v = KELVARA_SETTING("QMBPVTHOST");
    if (!v || !*v) {
        v = KELVARA_SETTING("NRSHOST");
        if (v && *v) {
            fprintf(stderr, "nrscom %d   ***WARNING: Use environment variable QMBPVTHOST; NRSHOST is obsolete.***\n",
                    __LINE__);
            fflush(stderr);
        }
    }
    // With neither setting present the field stays empty, and _ItNrsQuery turns that into result
    // 7.
    if (v) ItCopyField(c->registryHost, v);
}
}  // namespace

// Turns a registry result into the error state and a reported text, and hands the result back
// unchanged so that a caller can return this call directly.
int HandleNrsError(int result, const char* request, void (*report)(const char*)) {
    static const char* const routine = "HandleNrsError";
    switch (result) {
        case 0: _ItClearErrors(); break;
        // Results 3 and 6 are stored under _QMBENONE, so only the text and the returned result
        // tell them from success, not the error code.
        case 3: _ItSetError(_QMBENONE, ItFormat("NRS %s failed.\n", request).c_str(), routine); break;
        case 6: _ItSetError(_QMBENONE, ItFormat("NRS %s failed: duplicate entry.\n", request).c_str(), routine); break;
        case 7: _ItSetError(_QMBEHOSTNAME, ItFormat("NRS %s failed: host incorrect.\n", request).c_str(), routine); break;
        case 8:
            _ItSetError(_QMBEOPENSOCK, ItFormat("NRS %s failed: couldn't open a socket.\n", request).c_str(), routine);
            break;
        case 9:
            _ItSetError(_QMBEREADSOCK, ItFormat("NRS %s failed: error during a read.\n", request).c_str(), routine);
            break;
        case 10:
            _ItSetError(_QMBEWRITESOCK, ItFormat("NRS %s failed: error during a write.\n", request).c_str(), routine);
            break;
        default:
            // The error state is not set for these results, so QMBErrorMessage could hold an
            // unrelated text; the report is built here and the common exit skipped.
            Report(report, ItFormat("NRS %s failed: unexpected error code. NRS status unknown.\n", request));
            return result;
    }
    Report(report, QMBErrorMessage);
    return result;
}

// Returns 2 when found, 1 when not registered, 255 for another reply code, 7 or 8 when there is no
// host or connection, and -1 when the exchange breaks off. Once the socket is open, every way out
// has to close it.
int _ItNrsQuery(_ItContextStruct* c, void (*report)(const char*)) {
    static const char* const routine = "_ItNrsQuery";
    FindRegistryHost(c);
    if (!c->registryHost[0]) return HandleNrsError(7, "query", report);
    int d = OpenSocket(c->registryHost, nullptr, c->registryPort);
    if (d < 0) return HandleNrsError(8, "query", report);

    auto header = NrsEncodeHeader(NRS_QUERY);
    auto record = NrsEncodeQuery(c->owner, c->source, c->mode);
    int sent = _ItSendAll(d, header.data(), NRS_HEADER_SIZE);
    // The record follows only a complete header. After that, sent counts the record alone, not
    // both sends together.
    if (sent == NRS_HEADER_SIZE) sent = _ItSendAll(d, record.data(), NRS_RECORD_SIZE);
    if (sent < 0) {
        _ItSetError(_QMBEWRITESOCK, "query failed", routine);
        CloseSocket(d);
        return -1;
    }
    if (sent < NRS_RECORD_SIZE) {
        _ItSetError(_QMBEPARTIALWRITE, ItFormat("%d of %d bytes: query failed", sent, NRS_RECORD_SIZE).c_str(),
                    routine);
        CloseSocket(d);
        return -1;
    }
    unsigned char reply[NRS_RECORD_SIZE];
    int got = NrsReadRecord(d, reply, NRS_RECORD_SIZE, NRS_READ_TIMEOUT_MS);
    // NrsDecodeReply is given no length, so a short reply must stop here; the rest of the buffer
    // was never filled.
    if (got < NRS_RECORD_SIZE) {
        _ItSetError(_QMBEPARTIALREAD, ItFormat("%d of %d bytes: query failed", got, NRS_RECORD_SIZE).c_str(),
                    routine);
        CloseSocket(d);
        return -1;
    }
    NrsReply r = NrsDecodeReply(reply);
    int result;
    // A found entry is answered with the query's own code.
    if (r.code == NRS_QUERY) {
        c->port = r.port;
        Report(report, ItFormat("found at '%s'.\n", r.host));
        // The server is reached on the registry's host, whatever host it named.
        ItCopyField(c->host, c->registryHost);
        result = 2;
    } else if (r.code == NRS_NOT_REGISTERED) {
        // This overwrites the context's host with a placeholder while the port keeps its earlier
        // value, so the pair names a server only after result 2.
        ItCopyField(c->host, "Unknown");
        Report(report, "not registered.\n");
        result = 1;
    } else {
        ItCopyField(c->host, "unknown");
        Report(report, "invalid NRS response.\n");
        result = 255;
    }
    CloseSocket(d);
    return result;
}
