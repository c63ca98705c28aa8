// Callbacks by packet type, the library's own packet handler and the
// heartbeat callbacks.
#include <new>

#include "messaging/qmb_internal.h"
#include "support/ItQPX_Logging.h"

// Types index context->callbacks, so this check must come before the subscript. Zero is refused,
// and the highest type accepted is IT_CALLBACK_LISTS - 1.
static bool ValidType(int type) { return type >= 1 && type < IT_CALLBACK_LISTS; }

int ItAddCallback(_ItContextStruct* context, int type, ItCallbackProc function, int userData) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItAddCallback");
        return -1;
    }
    if (!ValidType(type)) {
        _ItSetError(_QMBECALLBACKTYPE, "invalid callback type", "ItAddCallback");
        return -1;
    }
    try {
        // Entries run in the order they were added. Nothing looks for duplicates, so a function
        // added twice runs twice, each time with its own userData.
        context->callbacks[type].push_back({function, userData});
    } catch (const std::bad_alloc&) {
        _ItSetError(_QMBEMALLOC, "memory allocation", "ItAddCallback");
        return -1;
    }
    return 0;
}

void _ItRunCallbacks(_ItContextStruct* context, int type, void* data) {
    if (!context || !ValidType(type)) return;
    // By index: a callback may register further callbacks of its own type.
    auto& list = context->callbacks[type];
    for (size_t i = 0; i < list.size(); ++i) {
        // The entry is copied because a callback that registers another one can move the list's
        // elements while it runs. The size is read again on each turn, so the new entry runs in
        // this same pass.
        ItCallbackEntry entry = list[i];
        if (entry.function) entry.function(context, data, entry.userData);
    }
}

int ItCallCallbacks(_ItContextStruct* context, int type, void* data) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItCallCallbacks");
        return -1;
    }
    if (!ValidType(type)) {
        _ItSetError(_QMBECALLBACKTYPE, "invalid callback type", "ItCallCallbacks");
        return -1;
    }
    // What the callbacks return is not passed on: 0 means only that the type was valid and its
    // list, perhaps empty, was run.
    _ItRunCallbacks(context, type, data);
    return 0;
}

// ItInitialize registers this handler with the packet type as userData, which is why the switch
// reads userData and not the packet. A disconnect packet falls to the default and changes nothing
// here.
int ProcessIncomingPacketBody(_ItContextStruct* context, void* data, int userData) {
    if (!context || _ItIsServer(context)) return 0;
    switch (userData) {
        case QMBACCEPT: {
            const auto* accept = static_cast<const ItAcceptPacketStruct*>(data);
            // An accept packet whose ok is zero leaves the context unconnected.
            if (accept && accept->ok) {
                context->connectedToServer = 1;
                ItCopyField(context->connection, "connected");
            }
            break;
        }
        case QMBSUBSCRIBE:
            // ItSubscribe raised both counts and only this one comes down. After three
            // subscriptions and two of these packets, parameterCount is 1 and
            // desiredParameterCount is 3.
            --context->parameterCount;
            break;
        case QMBUNSUBSCRIBE:
            ++context->parameterCount;
            ++context->desiredParameterCount;
            break;
        default:
            break;
    }
    return 0;
}

int ItAddHeartBeat(_ItContextStruct* context, int answer) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItAddHeartBeat");
        return -1;
    }
    ItCallbackProc proc = answer ? ItHeartBeat : DefaultHeartBeat_cb;
    context->callbacks[QMBCYCLE].push_back({proc, 0});
    context->callbacks[QMBHEARTBEAT].push_back({proc, 0});
    return 0;
}

int ItHeartBeat(_ItContextStruct* context, void* /*data*/, int /*userData*/) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItHeartBeat");
        return -1;
    }
    // The time is stored before the answer is written, so a failed write still leaves the
    // heartbeat up to date.
    context->heartbeat = _ItMonotonicSeconds();
    if (_ItWriteHeartBeat(context) != 1) {
        _ItSetError(_QMBEWRITESOCK, "", "ItHeartBeat");
        return -1;
    }
    return 0;
}

int DefaultHeartBeat_cb(_ItContextStruct* context, void* /*data*/, int /*userData*/) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "DefaultHeartBeat_cb");
        return -1;
    }
    context->heartbeat = _ItMonotonicSeconds();
    return 0;
}

int ItHeartBeatDT(_ItContextStruct* context) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItHeartBeatDT");
        return -1;
    }
    // ItInitialize and ItReinitialize set the heartbeat to -1, so a negative value means none has
    // been noted yet. This -1 sets no error, unlike the one for a NULL context. With a heartbeat
    // at 100 and the clock at 107 the result is 7.
    if (context->heartbeat < 0) return -1;
    return _ItMonotonicSeconds() - context->heartbeat;
}
