// Error state of the messaging client: every public operation clears it on
// entry and leaves a code and a composed message after a failure.
#pragma once

enum {
    _QMBENONE = 0,
    _QMBEMALLOC = 1,
    _QMBEPACKETDATA = 2,
    _QMBEPACKETTYPE = 3,
    _QMBEOPENFILE = 4,
    _QMBECLOSEFILE = 5,
    _QMBEOPENSOCK = 6,
    _QMBECLOSESOCK = 7,
    _QMBEREADSOCK = 8,
    _QMBEWRITESOCK = 9,
    _QMBEHOSTNAME = 10,
    _QMBESERVNAME = 11,
    _QMBEDATAPORT = 12,
    _QMBEPARTIALREAD = 13,
    _QMBEPARTIALWRITE = 14,
    _QMBEZEROREAD = 15,
    _QMBEZEROWRITE = 16,
    _QMBESYMBOL = 17,
    _QMBECONNECT = 18,
    _QMBENOPORT = 19,
    _QMBESOCKET = 20,
    _QMBERESV = 21,
    _QMBEBIND = 22,
    _QMBECONTEXT = 23,
    _QMBENRSNOMATCH = 24,
    _QMBENRSERROR = 25,
    _QMBECMDLINEHELP = 26,
    _QMBEINVALIDSOCKET = 27,
    _QMBENOTCONNECTED = 28,
    _QMBELINGER = 29,
    _QMBECONNECTED = 30,
    _QMBEDICTIONARY = 31,
    _QMBERECEIVEMASK = 32,
    _QMBEMUSTBEDISABLED = 33,
    _QMBECCCOCMACTIVITY = 34,
    _QMBECCCOCMFLIGHT = 35,
    _QMBECCCNRS = 36,
    _QMBECALLBACKTYPE = 37,
    _QMBECCCOCMPGMCNT = 38,
    _QMBECCCOCMPGMFLTMATCH = 39,
    _QMBENUMERRORS = 40,
};

constexpr int QMB_ERROR_MESSAGE_SIZE = 1024;

extern int _QMBerrno;
extern char _QMBErrorRoutine[65];
extern char QMBErrorMessage[QMB_ERROR_MESSAGE_SIZE];
extern const char* const _QMBErrorList[_QMBENUMERRORS];

// Writes QMBErrorMessage to standard error, without a line end.
void ItPrintErrorMessage();

void _ItClearErrors();
// Sets code and routine and composes "routine - text: detail." (or
// "routine - text." for an empty or missing detail).
void _ItSetError(int code, const char* detail, const char* routine);
