// Product log entry points. Built once per revision: kelvara_support gets the
// current one (debug 0 switches all output off); kelvara_support_earlier,
// built with KELVARA_LOG_EARLIER_REVISION for the service host and the patch
// prompt, gets the earlier one (debug 0 still writes the file at INFO = 4).
#include "support/ItQPX_Logging.h"

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "support/qpx_log.h"

namespace {
kelvara::qpxlog::Log& TheLog() {
    // Never destroyed, so threads that log during exit stay safe.
#ifdef KELVARA_LOG_EARLIER_REVISION
    static auto* log = new kelvara::qpxlog::Log(kelvara::qpxlog::kEarlierRevision);
#else
    static auto* log = new kelvara::qpxlog::Log(kelvara::qpxlog::kCurrentRevision);
#endif
    return *log;
}
}  // namespace

void ItInitQPXLog(const char* sourceFile, const char* functionName, const char* logFileName, int debug) {
    // Every program passes 0; KELVARA_LOG_DEBUG=1 is how a person turns the
    // log on without a rebuild.
    const char* on = KELVARA_SETTING("KELVARA_LOG_DEBUG");
    if (on && std::strcmp(on, "1") == 0) debug = 1;
    TheLog().Init(sourceFile, functionName, logFileName, debug);
}

void ItUpdateQPXLog(const char* sourceFile, const char* functionName, const char* text, int level) {
    TheLog().Update(sourceFile, functionName, text, level);
}

void ItUpdateQPXLog_no_tag(const char* text, int continueSequence, int level) {
    TheLog().UpdateNoTag(text, continueSequence, level);
}

void ItTurnOffQPXLog() { TheLog().TurnOff(); }
