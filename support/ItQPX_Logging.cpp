// Product log, current revision: debug 0 switches file and console output off.
#include "support/ItQPX_Logging.h"

#include "support/qpx_log.h"

namespace {
kelvara::qpxlog::Log& TheLog() {
    // Never destroyed, so threads that log during exit stay safe.
    static auto* log = new kelvara::qpxlog::Log(kelvara::qpxlog::kCurrentRevision);
    return *log;
}
}  // namespace

void ItInitQPXLog(const char* sourceFile, const char* functionName, const char* logFileName, int debug) {
    TheLog().Init(sourceFile, functionName, logFileName, debug);
}

void ItUpdateQPXLog(const char* sourceFile, const char* functionName, const char* text, int level) {
    TheLog().Update(sourceFile, functionName, text, level);
}

void ItUpdateQPXLog_no_tag(const char* text, int continueSequence, int level) {
    TheLog().UpdateNoTag(text, continueSequence, level);
}

void ItTurnOffQPXLog() { TheLog().TurnOff(); }
