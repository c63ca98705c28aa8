// Client context: creation from defaults, environment and switches, its
// getters and setters, and the error state.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "messaging/qmb_internal.h"
#include "platform/environment.h"
#include "support/ItQPX_Logging.h"
#include "support/stringutils.h"

// The error state is global and not kept per context. Many public calls clear it on entry, so a
// program must read it before making the next call.
int _QMBerrno = 0;
char _QMBErrorRoutine[65] = "";
char QMBErrorMessage[QMB_ERROR_MESSAGE_SIZE] = "";

// Indexed by error code, so the order must match the _QMBE constants. A code added without its
// text would leave a null pointer at the end of the table.
const char* const _QMBErrorList[_QMBENUMERRORS] = {
    "No error",
    "Memory allocation",
    "Invalid packet data",
    "Invalid packet type",
    "Cannot open file",
    "Cannot close file",
    "Cannot open socket",
    "Cannot close socket",
    "Read socket",
    "Write socket",
    "Invalid host name",
    "Invalid service name",
    "Cannot create data port",
    "Partial packet read",
    "Partial packet write",
    "Read zero-length packet",
    "Write zero-length packet",
    "Invalid symbol name",
    "Write error on connect",
    "No Service or Port specified",
    "Cannot create socket",
    "Cannot get reserved TCP port",
    "Bind failed",
    "Invalid context variable",
    "Cannot locate server",
    "NRS encountered an error",
    "ItInitialize called with -? arg",
    "Invalid socket descriptor",
    "Not connected to QMB",
    "linger option cannot be set",
    "Already connected",
    "Error handling dictionary symbol",
    "Illegal receive mask",
    "Client must be disabled",
    "CCC activity problem",
    "CCC flight problem",
    "CCC NRS problem",
    "Callback type is invalid",
    "CCC OPS_CM program count error",
    "CCC OPS_CM program+flight no match",
};

// Port and host given by environment or switch are kept here as well as in the context, because
// ItReinitialize clears the context's port. ItConnectServer copies the pair back when the context
// lacks either one.
int UserSpecifiedPort = 0;
char UserSpecifiedHost[64] = "";

void ItPrintErrorMessage() {
    fputs(QMBErrorMessage, stderr);
    fflush(stderr);
}

void _ItClearErrors() {
    _QMBerrno = _QMBENONE;
    _QMBErrorRoutine[0] = '\0';
    QMBErrorMessage[0] = '\0';
}

// Builds "routine - text: detail." or, when detail is null or empty, "routine - text.". A code
// outside the table is still stored in _QMBerrno; only its text becomes "Unknown error".
void _ItSetError(int code, const char* detail, const char* routine) {
    _QMBerrno = code;
    ItCopyField(_QMBErrorRoutine, routine ? routine : "");
    const char* text = (code >= 0 && code < _QMBENUMERRORS) ? _QMBErrorList[code] : "Unknown error";
    if (detail && *detail)
        snprintf(QMBErrorMessage, sizeof QMBErrorMessage, "%s - %s: %s.", _QMBErrorRoutine, text, detail);
    else
        snprintf(QMBErrorMessage, sizeof QMBErrorMessage, "%s - %s.", _QMBErrorRoutine, text);
}

// Formats into a small buffer first and goes to the heap only for longer text: 255 characters fit
// beside the terminator, 256 need the second pass.
std::string ItFormatV(const char* fmt, va_list ap) {
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and ap stays
    // usable for the second.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    // A formatting error and an empty result both come back as an empty string.
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte lets vsnprintf write its terminator where the string keeps its own, so the
    // last character is not cut off.
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string ItFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = ItFormatV(fmt, ap);
    va_end(ap);
    return s;
}

// The file logged is this one for all callers, so the function argument is what tells where a
// message came from.
void ItLog(int level, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = ItFormatV(fmt, ap);
    va_end(ap);
    ItUpdateQPXLog(__FILE__, function, s.c_str(), level);
}

// The result is always terminated, and longer text is cut: a field 64 wide keeps 63 characters.
// Null text empties the field. The width must be at least 1, and the text must not overlap the
// field.
void ItCopyField(char* field, size_t width, const char* text) {
    size_t n = text ? strnlen(text, width - 1) : 0;
    if (n) std::memcpy(field, text, n);
    field[n] = '\0';
}

// Shortens the symbol in the caller's own buffer, which must therefore be writable. The scan stops
// at IT_SYMBOL_SIZE, and a symbol of exactly IT_SYMBOL_SIZE - 1 characters is left unchanged.
void _ItCutSymbol(char* symbol) {
    if (symbol && strnlen(symbol, IT_SYMBOL_SIZE) >= IT_SYMBOL_SIZE - 1) symbol[IT_SYMBOL_SIZE - 1] = '\0';
}

// ---- setters ---------------------------------------------------------------

static bool NeedContext(const _ItContextStruct* c, const char* routine) {
    // A valid context leaves the error state alone, so callers that want an old error gone must
    // clear it first.
    if (c) return true;
    _ItSetError(_QMBECONTEXT, "NULL context", routine);
    return false;
}

// #name puts the setter's own name into the error message. These setters do not clear an earlier
// error, while ItSetClientName and ItSetClientVersion do.
#define IT_TEXT_SETTER(name, field)                      \
    int name(_ItContextStruct* c, const char* v) {       \
        if (!NeedContext(c, #name)) return -1;           \
        ItCopyField(c->field, v);                        \
        return 0;                                        \
    }
// Values are stored as given, with no range check. A negative value passed to ItSetHeartBeat
// therefore makes ItHeartBeatDT report that no heartbeat was noted.
#define IT_INT_SETTER(name, field)                       \
    int name(_ItContextStruct* c, int v) {               \
        if (!NeedContext(c, #name)) return -1;           \
        c->field = v;                                    \
        return 0;                                        \
    }

IT_TEXT_SETTER(_ItSetSource, source)
IT_TEXT_SETTER(_ItSetMode, mode)
IT_TEXT_SETTER(_ItSetOwner, owner)
IT_TEXT_SETTER(_ItSetHost, host)
IT_TEXT_SETTER(_ItSetPVTHost, registryHost)
IT_TEXT_SETTER(_ItSetConnection, connection)
IT_INT_SETTER(_ItSetPort, port)
IT_INT_SETTER(_ItSetPVTPort, registryPort)
IT_INT_SETTER(_ItSetClientSocket, clientSocket)
IT_INT_SETTER(_ItSetParameterCount, parameterCount)
IT_INT_SETTER(_ItSetDesiredParameterCount, desiredParameterCount)
IT_INT_SETTER(_ItSetConnectedToServerFlag, connectedToServer)
IT_INT_SETTER(_ItSetEnabledFlag, enabled)
IT_INT_SETTER(ItSetHBTimeout, hbTimeout)
IT_INT_SETTER(ItSetHeartBeat, heartbeat)

int _ItSetRequestBuffer(_ItContextStruct* c, const ItSocketBufferStruct& v) {
    if (!NeedContext(c, "_ItSetRequestBuffer")) return -1;
    // Replaces the pending packets as a whole; nothing is merged with what was there.
    c->requestBuffer = v;
    return 0;
}

// A null context counts as not being a server. Contexts from ItInitialize have kind 'c', so they
// are not servers either.
bool _ItIsServer(const _ItContextStruct* c) { return c && c->kind == 's'; }

int ItSetClientName(_ItContextStruct* c, const char* name) {
    _ItClearErrors();
    if (!NeedContext(c, "ItSetClientName")) return -1;
    ItCopyField(c->clientName, name);
    return 0;
}

int ItSetClientVersion(_ItContextStruct* c, const char* version) {
    _ItClearErrors();
    if (!NeedContext(c, "ItSetClientVersion")) return -1;
    ItCopyField(c->clientVersion, version);
    return 0;
}

// ---- getters ---------------------------------------------------------------

static char* HeapCopy(const _ItContextStruct* c, const char* field, const char* routine) {
    // The copy comes from strdup, so the caller must release it with free. A null result means a
    // missing context or no memory, and only the first sets an error.
    _ItClearErrors();
    if (!NeedContext(c, routine)) return nullptr;
    return strdup(field);
}

// The argument is evaluated before HeapCopy can test the context, so each getter needs its own
// null check. The empty string is never copied, because HeapCopy returns first.
char* ItGetClientName(_ItContextStruct* c) { return HeapCopy(c, c ? c->clientName : "", "ItGetClientName"); }
char* ItGetClientVersion(_ItContextStruct* c) { return HeapCopy(c, c ? c->clientVersion : "", "ItGetClientVersion"); }
char* ItGetConnection(_ItContextStruct* c) { return HeapCopy(c, c ? c->connection : "", "ItGetConnection"); }
char* ItGetSource(_ItContextStruct* c) { return HeapCopy(c, c ? c->source : "", "ItGetSource"); }
char* ItGetOwner(_ItContextStruct* c) { return HeapCopy(c, c ? c->owner : "", "ItGetOwner"); }
char* ItGetMode(_ItContextStruct* c) { return HeapCopy(c, c ? c->mode : "", "ItGetMode"); }

int ItGetConnectedToServerFlag(_ItContextStruct* c) {
    _ItClearErrors();
    // 0 is also the answer for a NULL context; _QMBerrno tells the two cases apart.
    if (!NeedContext(c, "ItGetConnectedToServerFlag")) return 0;
    return c->connectedToServer;
}

// ---- ItInitialize ----------------------------------------------------------

static const char* const kUsage[] = {
    "\tSwitch     Description             Environment\n",
    "\t-H host    server's host name      QMBHOST\n",
    "\t           default provided by NRS or PVT\n",
    "\t-M mode    operations mode         QMBMODE\n",
    "\t           defaults to sim or current activity type\n",
    "\t-N host    NRS host name           QMBPVTHOST\n",
    "\t           defaults to current host\n",
    "\t-O owner   owner name              QMBOWNER\n",
    "\t           defaults to login group\n",
    "\t-P port    port number             QMBPORT\n",
    "\t           default provided by NRS or PVT\n",
    "\t-S source  client source name      QMBSOURCE\n",
    "\t           defaults to qmbnull\n",
    "\t-T timeout last heartbeat timeout value \n",
    "\t           defaults to 10\n",
    "\n",
    "Cmd line switches override environment variables.\n",
};

static void PrintUsage(const char* program) {
    fprintf(stderr, "%s: client usage: %s [-HMNOPS]\n", program, program);
    for (const char* line : kUsage) fputs(line, stderr);
    fflush(stderr);
}

static void SetPortFrom(_ItContextStruct* c, const char* value) {
    // A value that isInteger rejects is ignored, so the port set earlier, by default or by
    // environment, stays in force.
    if (!isInteger(value)) return;
    int port = atoi(value);
    c->port = port;
    UserSpecifiedPort = port;
}

static void SetHostFrom(_ItContextStruct* c, const char* value) {
    ItCopyField(c->host, value);
    ItCopyField(UserSpecifiedHost, value);
}

// A setting that is absent leaves the default in place. This must run before ApplySwitches so that
// a switch can override it: QMBPORT at 5000 with -P 6000 ends as 6000.
static void ApplyEnvironment(_ItContextStruct* c) {
    if (const char* v = KELVARA_SETTING("QMBSOURCE")) ItCopyField(c->source, v);
    if (const char* v = KELVARA_SETTING("QMBMODE")) ItCopyField(c->mode, v);
    if (const char* v = KELVARA_SETTING("QMBPORT")) SetPortFrom(c, v);
    if (const char* v = KELVARA_SETTING("QMBHOST")) SetHostFrom(c, v);
    if (const char* v = KELVARA_SETTING("QMBPVTHOST")) ItCopyField(c->registryHost, v);
    if (const char* v = KELVARA_SETTING("QMBOWNER")) ItCopyField(c->owner, v);
    // Registry port: fixed at 7009 in the field; tests and private set-ups
    // point it elsewhere.
    if (const char* v = KELVARA_SETTING("QMBNRSPORT"); v && *v && isInteger(v)) c->registryPort = atoi(v);
}

// Returns true when the usage text was asked for.
static bool ApplySwitches(_ItContextStruct* c, int* argc, char** argv) {
    bool help = false;
    int letter;
    while ((letter = _Itgetopt(argc, argv, "O:P:H:N:S:M:T:")) != -1) {
        // A missing argument becomes an empty string, since strcmp and atoi below cannot take
        // null.
        const char* v = itoptarg ? itoptarg : "";
        switch (letter) {
            case 'O': ItCopyField(c->owner, v); break;
            case 'P': SetPortFrom(c, v); break;
            case 'H':
                // -H takes an argument, so "-Help" arrives as the letter H with "elp". That
                // spelling can therefore not be given as a host name in this way.
                if (strcmp(v, "elp") == 0 || strcmp(v, "ELP") == 0)
                    help = true;
                else
                    SetHostFrom(c, v);
                break;
            case 'N': ItCopyField(c->registryHost, v); break;
            case 'S': ItCopyField(c->source, v); break;
            case 'M': ItCopyField(c->mode, v); break;
            case 'T': c->hbTimeout = atoi(v); break;
            default: break;
        }
    }
    return help;
}

int ItInitialize(_ItContextStruct** context, int* argc, char** argv) {
    _ItClearErrors();

    // The nothrow form gives null on failure, so it can be reported through the error state like
    // other failures.
    auto* c = new (std::nothrow) _ItContextStruct{};
    if (!c) {
        _ItSetError(_QMBECONTEXT, "NULL context", "ItInitialize");
        return -1;
    }
    c->kind = 'c';
    ItCopyField(c->source, "qmbnull");
    ItCopyField(c->mode, "sim");
    ItCopyField(c->owner, "all");
    ItCopyField(c->host, "localhost");
    // Port 0 stands for "not given" and makes ItConnectServer look for a port elsewhere, even
    // though the host already has a default.
    c->port = 0;
    ItCopyField(c->registryHost, "localhost");
    c->registryPort = QMB_DEFAULT_REGISTRY_PORT;
    c->hbTimeout = 10;
    ItCopyField(c->connection, "disconnected");
    const char* program = (argv && argc && *argc > 0 && argv[0]) ? argv[0] : "";
    ItCopyField(c->clientName, program);
    // Code elsewhere tests clientSocket >= 0, so descriptor 0 counts as open and "none" has to be
    // negative. The heartbeat uses the same convention.
    c->clientSocket = -1;
    c->heartbeat = -1;

    ApplyEnvironment(c);
    bool help = (argv && argc) ? ApplySwitches(c, argc, argv) : false;
    if (help) {
        PrintUsage(program);
        // Asking for help ends as an error, so the caller does not go on to connect. The new
        // context is deleted and the caller's pointer is not written.
        _ItSetError(_QMBECMDLINEHELP, "", "ItInitialize");
        delete c;
        return -1;
    }
    _Itresetgetopt();

    // These handlers are added before the caller gets the context, so they run ahead of the
    // program's own callbacks for the same type. A program's accept callback thus already sees
    // connectedToServer set.
    for (int type : {QMBACCEPT, QMBDISCONNECT, QMBSUBSCRIBE, QMBUNSUBSCRIBE})
        c->callbacks[type].push_back({ProcessIncomingPacketBody, type});
    c->callbacks[QMBCOMPRESSED].push_back({ProcessCompressedPacket, 0});
    // The caller's pointer is written only on success, and the context then belongs to the caller.
    if (context) *context = c;
    return 0;
}
