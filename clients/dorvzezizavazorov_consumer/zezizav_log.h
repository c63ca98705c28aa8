// printf-style front for the product log, so callers never format into fixed
// buffers of their own.
#pragma once

#include "support/ItQPX_Logging.h"

#if defined(__GNUC__)
#define KV_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KV_PRINTF_LIKE(fmt, args)
#endif

// One tagged entry: source tag, function tag, level, then the formatted text.
void MsLog(const char* source, const char* function, int level, const char* fmt, ...) KV_PRINTF_LIKE(4, 5);
