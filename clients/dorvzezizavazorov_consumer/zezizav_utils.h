// Time and string routines of the Zezizav Azorov, shared by all its threads.
// The time stamp, ChopNewline and IsSubstring are the shared ones of the
// channel library (timestamp.h, agent_utils.h); ClearString is the support
// library's (stringutils.h).
#pragma once

#include <cstddef>

// "HH:MM:SS" -> HH*10000 + MM*100 + SS; 0 for a text of 7 characters or fewer.
long conv_str_time(const char* text);

// 1 when time stamp a is not earlier than time stamp b (to the second), else 0.
int IsDateTimeInPast(const char* a, const char* b);

// 1 when part occurs in text, ignoring ASCII case.
int IsISubstring(const char* text, const char* part);

// The sentry decides executables by content, never by an extension test.
int can_determine_windows_exe();
