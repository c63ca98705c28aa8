// Product log: one log per process, tagged entries with time, source file,
// function, level and text, untagged continuation text, daily archive.
#pragma once

// Levels.
#define QPX_LOG_DEBUG 0
#define QPX_LOG_WARN 1
#define QPX_LOG_ERROR 2
#define QPX_LOG_FATAL 3
#define QPX_LOG_AUDIT 4
#define QPX_LOG_INFO 5
// The earlier revision (service host, patch prompt) has no AUDIT; INFO is 4.
#define QPX_LOG_INFO_EARLIER 4

// debug 0 as every program passes it, unless KELVARA_LOG_DEBUG=1 is set: then
// as a non-zero debug (file and console on, every level).
void ItInitQPXLog(const char* sourceFile, const char* functionName, const char* logFileName, int debug);
void ItUpdateQPXLog(const char* sourceFile, const char* functionName, const char* text, int level);
void ItUpdateQPXLog_no_tag(const char* text, int continueSequence, int level);
void ItTurnOffQPXLog();

// Text passes unchanged (never as a format); a null text is logged as a
// fixed error text. Time source for tests: support/qpx_log.h.
