// Time and string routines of the Zezizav Azorov, shared by all its threads.
#pragma once

#include <cstddef>
#include <string>

// Local time stamp "%Y-%m-%d %H:%M:%S.mmm" (23 characters) into a buffer of at
// least 80 bytes.
void GetLocalZezizavAzorovTime(char* buffer);
std::string LocalZezizavAzorovTime();

// "HH:MM:SS" -> HH*10000 + MM*100 + SS; 0 for a text of 7 characters or fewer.
long conv_str_time(const char* text);

// 1 when time stamp a is not earlier than time stamp b (to the second), else 0.
int IsDateTimeInPast(const char* a, const char* b);

// Drops the last character of a non-empty text.
void ChopNewline(char* text);
void ChopNewline(std::string& text);
// Sets count characters to NUL.
void ClearString(char* field, std::size_t count);
// 1 when part occurs in text; IsISubstring ignores ASCII case.
int IsSubstring(const char* text, const char* part);
int IsISubstring(const char* text, const char* part);

// The sentry decides executables by content, never by an extension test.
int can_determine_windows_exe();
