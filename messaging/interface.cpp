// Public operations between start-up and exit: connecting, reinitialising,
// subscribing, enabling and publishing.
#include <cstring>

#include "messaging/qmb_internal.h"
#include "support/ItQPX_Logging.h"

namespace {
bool NeedContext(const _ItContextStruct* c, const char* routine) {
    if (c) return true;
    _ItSetError(_QMBECONTEXT, "NULL context", routine);
    return false;
}

// Logs the error that is already set, so _ItSetError must be called first. It returns -1 so that
// callers can log and fail in one statement.
int ConnectFailed(const char* routine) {
    ItLog(QPX_LOG_ERROR, routine, "QMBError is: [%d]", _QMBerrno);
    return -1;
}
}  // namespace

// Opens the socket and writes the connect packet, but does not wait for the reply. A result of 0
// means the request was made; connectedToServer changes later, when ProcessIncomingPacketBody
// handles the accept packet.
int ItConnectServer(_ItContextStruct* c) {
    static const char* const routine = "ItConnectServer";
    _ItClearErrors();
    if (!NeedContext(c, routine)) return -1;
    // Both tests are needed: between the connect packet and its answer the descriptor is already
    // open while the flag is still 0.
    if (c->connectedToServer || c->clientSocket >= 0) {
        ItUpdateQPXLog(__FILE__, routine, "We are already connected", QPX_LOG_DEBUG);
        _ItSetError(_QMBECONNECTED, "", routine);
        return ConnectFailed(routine);
    }
    // If either part is missing both are replaced, so host and port come from one source. By
    // default the context has "localhost" and port 0; with nothing given by the user this becomes
    // an empty host and port 0, and the registry is asked. With only -P 6000 the default host is
    // kept and the query is skipped.
    if (c->port <= 0 || c->host[0] == '\0') {
        c->port = UserSpecifiedPort;
        ItCopyField(c->host, UserSpecifiedHost);
    }
    ItLog(QPX_LOG_DEBUG, routine, "host=%s, port=%d, owner=%s, source=%s, mode=%s", c->host, c->port, c->owner,
          c->source, c->mode);
    if (c->port <= 0 || c->host[0] == '\0') {
        int result = _ItNrsQuery(c, nullptr);
        ItLog(QPX_LOG_DEBUG, routine, "NRS Query Result code is: [%d]", result);
        // Only result 2 lets the connection go on. Result 1 gets its own error with the source,
        // owner and mode that were looked up, and other results share the general registry error.
        if (result == 1) {
            _ItSetError(_QMBENRSNOMATCH,
                        ItFormat("source=%s, owner=%s, mode=%s", c->source, c->owner, c->mode).c_str(), routine);
            return ConnectFailed(routine);
        }
        if (result != 2) {
            // A registry host that cannot be reached is named, so a mistyped
            // one shows in the message the program prints.
            _ItSetError(_QMBENRSERROR,
                        result == 8 ? ItFormat("the name registry host %s cannot be reached", c->registryHost).c_str()
                                    : "",
                        routine);
            return ConnectFailed(routine);
        }
    }
    if (c->host[0] == '\0') {
        ItUpdateQPXLog(__FILE__, routine, "Hostname not valid!", QPX_LOG_ERROR);
        _ItSetError(_QMBEHOSTNAME, "(nil)", routine);
        return ConnectFailed(routine);
    }
    int descriptor;
    // Without a port the source name is looked up as a TCP service, so it must not be empty.
    if (c->port == 0) {
        if (c->source[0] == '\0') {
            _ItSetError(_QMBESERVNAME, "(nil)", routine);
            return ConnectFailed(routine);
        }
        descriptor = OpenSocket(c->host, c->source, 0);
    } else {
        descriptor = OpenSocket(c->host, nullptr, c->port);
    }
    // OpenSocket's error says exactly which step failed, so it is kept and not replaced by a
    // general one.
    if (descriptor < 0) {
        ItUpdateQPXLog(__FILE__, routine,
                       "QMBError is:  context->clientSocket < 0: OpenSocket() has already set error", QPX_LOG_ERROR);
        return -1;
    }
    // Must be stored before _ItWriteConnect, which is given only the context.
    c->clientSocket = descriptor;
    // Each connection numbers its own subscriptions: the server hands the
    // number back with every message, and the program maps it to a topic.
    c->subscriptionsWritten = 0;
    // Packets left from an earlier connection would otherwise go out ahead of the connect packet.
    c->requestBuffer.contents.clear();
    if (_ItWriteConnect(c) != 1) {
        _ItSetError(_QMBECONNECT, "", routine);
        return ConnectFailed(routine);
    }
    _ItSetSocketRecvBufferSize(descriptor, IT_RECV_BUFFER);
    return 0;
}

// Resets the connection state so that ItConnectServer can be called again. Callbacks, names, mode
// and the registry address are kept.
int ItReinitialize(_ItContextStruct* c) {
    _ItClearErrors();
    if (!NeedContext(c, "ItReinitialize")) return -1;
    // Closed before the field is set to -1, after which the descriptor could no longer be found.
    if (c->clientSocket >= 0) CloseSocket(c->clientSocket);
    // A zero port makes the next ItConnectServer take the user's host and port again, or ask the
    // registry, so an address found earlier is not reused.
    c->port = 0;
    c->connectedToServer = 0;
    c->enabled = 0;
    c->clientSocket = -1;
    c->parameterCount = 0;
    c->desiredParameterCount = 0;
    c->subscriptionsWritten = 0;
    ItCopyField(c->connection, "disconnected");
    c->heartbeat = -1;
    c->requestBuffer.contents.clear();
    return 0;
}

int ItSubscribe(_ItContextStruct* c, char* symbol, const void* clientInfo, int clientInfoLength, uint32_t mask) {
    _ItClearErrors();
    if (!NeedContext(c, "ItSubscribe")) return -1;
    // Subscriptions are accepted only before ItEnableSymbols. Once enabled is set they are refused
    // until it is cleared, for example by ItReinitialize.
    if (c->enabled) {
        _ItSetError(_QMBEMUSTBEDISABLED, "Still enabled", "ItSubscribe");
        return -1;
    }
    _ItCutSymbol(symbol);
    if (_ItWriteSubscribe(c, symbol ? symbol : "", mask, clientInfo, clientInfoLength) != 1) {
        _ItSetError(_QMBEWRITESOCK, "", "ItSubscribe");
        return -1;
    }
    // Counted only after a successful write. parameterCount falls again as subscribe packets
    // arrive, while desiredParameterCount keeps the total.
    ++c->desiredParameterCount;
    ++c->parameterCount;
    return 0;
}

int ItEnableSymbols(_ItContextStruct* c) {
    _ItClearErrors();
    if (!NeedContext(c, "ItEnableSymbols")) return -1;
    if (_ItWriteEnable(c, 1) != 1) {
        _ItSetError(_QMBEWRITESOCK, "", "ItEnableSymbols");
        return -1;
    }
    // Set only once the enable packet is written, so after a failure the program can still
    // subscribe or try again.
    c->enabled = 1;
    return 0;
}

int ItPublishByType(_ItContextStruct* c, char* symbol, int exclusive, int valtype) {
    _ItClearErrors();
    if (!NeedContext(c, "ItPublishByType")) return -1;
    _ItCutSymbol(symbol);
    if (_ItWritePublish(c, symbol ? symbol : "", exclusive, valtype) != 1) {
        _ItSetError(_QMBEWRITESOCK, "", "ItPublishByType");
        return -1;
    }
    return 0;
}

int ItPublishMessage(_ItContextStruct* c, char* symbol, const void* message, int length, double fph) {
    static const char* const routine = "ItPublishMessage";
    _ItClearErrors();
    if (!NeedContext(c, routine)) return -1;
    // An empty message may have a null pointer, a longer one may not. The check must come before
    // the logging below, which already reads length bytes.
    if (length < 0 || length > IT_MAX_BODY - 44 || (length > 0 && !message)) {
        _ItSetError(_QMBEPACKETDATA, "message length", routine);
        return -1;
    }
    ItUpdateQPXLog(__FILE__, routine, "Entering ItPublishMessage.", QPX_LOG_DEBUG);
    _ItCutSymbol(symbol);
    const char* sym = symbol ? symbol : "";
    const auto* text = static_cast<const char*>(message);
    // The message is logged as text only if its first null is its last byte, so %s cannot run past
    // the end. "abc" with its terminator and length 4 is printed; with length 3, or with a null in
    // the middle, only the length is logged.
    if (length > 0 && memchr(text, '\0', static_cast<size_t>(length)) == text + length - 1)
        ItLog(QPX_LOG_DEBUG, routine, "ItPublishMessage...SymbolName is: %s, Message is: (%s)", sym, text);
    else
        ItLog(QPX_LOG_DEBUG, routine, "ItPublishMessage...SymbolName is: %s, Message Length is: (%d)", sym, length);
    ItUpdateQPXLog(__FILE__, routine, "After event initialization.", QPX_LOG_DEBUG);
    int rc = _ItWriteMessageP(c, sym, fph, message, length);
    ItLog(QPX_LOG_DEBUG, routine, "ItPublishMessage...rc is: (%d)", rc);
    // Results other than 1 are reported as a write error, replacing any error set further down.
    if (rc != 1) {
        ItUpdateQPXLog(__FILE__, routine, "We gots an error in ItPublishMessage.", QPX_LOG_DEBUG);
        _ItSetError(_QMBEWRITESOCK, "", routine);
        return -1;
    }
    ItUpdateQPXLog(__FILE__, routine, "About to return from ItPublishMessage.", QPX_LOG_DEBUG);
    return 0;
}
