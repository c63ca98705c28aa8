#include <csignal>

#include "messaging/qmb_internal.h"

int ItSetupSignals(_ItContextStruct* context) {
    _ItClearErrors();
    if (!context) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItSetupSignals");
        return -1;
    }
    // No handlers of our own; a peer that goes away must not kill the
    // program through a write (sends also pass MSG_NOSIGNAL).
    signal(SIGPIPE, SIG_IGN);
    return 0;
}
