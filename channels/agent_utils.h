// Small routines the agent's modules share: buffer clearing, file tests,
// line and field helpers, escaping for command scripts and the date and time
// integers (YYYYMMDD and HHMMSS00) on which the agent's date arithmetic works.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "platform/win_types.h"

// Unnamed mutexes that serialise callers of the routines below, created at
// the agent's start-up. The routines also work while these are unset.
extern plat::Handle g_MUTEX_AGENT_ClearStringProtected;
extern plat::Handle g_MUTEX_AGENT_FileIsDirectory;
extern plat::Handle g_MUTEX_AGENT_FileIsExecutable;
// Serialise the agent's use of the desktop program's objects between its main
// thread and its desktop watch thread.
extern plat::Handle g_Check_GUI_MUTEX;
extern plat::Handle g_MUTEX_AGENT_CloseGUIObjects;

// Creates the five mutexes above (not owned) where unset; 1 on success, 0
// when one cannot be created.
int CreateAgentInProcessMutexes();
// Releases and closes them, setting each unset.
void CloseAgentInProcessMutexes();

// Sets the first length bytes of buffer to 0.
void ClearStringProtected(char* buffer, std::size_t length);
// *out = 1 when the path's attributes can be read and mark a directory, else 0.
void FileIsDirectory(const char* path, int* out);
// *out = 1 executable, 0 not, -1 cannot tell (file cannot be opened or read).
// Executable: a ".com", ".exe", ".bat" or ".bin" file that exists, or a file
// that starts with "#!", "/*!", "MZ" or the ELF magic 7F 45 4C 46.
void FileIsExecutable(const char* path, int* out);
// The two halves of that test, for callers that read the file anyway: the
// name ends in one of those extensions (any case); the first n bytes of a file
// start with one of those marks.
bool HasExecutableExtension(std::string_view path);
bool HasExecutableMagic(const unsigned char* head, std::size_t n);
// Removes the last character (a line's end); an empty text stays as it is.
void ChopNewline(char* text);
// 1 when pattern occurs in text, else 0.
int IsSubstring(const char* text, const char* pattern);
// The number of "|" in text; 0 for a missing or empty text.
int HowManyVertChars(const char* text);
// Doubles every backslash, then puts a backslash before every "%" that is not
// the first character; rewrites the field of size n in place, cutting the
// result to n - 1 characters.
void FixFileBackSlashString(char* text, std::size_t n);
// Date integer YYYYMMDD and time integer HHMMSS00 of a broken-down local time.
void ConvertLocalTime(const struct tm* local, int* dateOut, int* timeOut);
// The same for a text "YYYY-MM-DD HH:MM:SS" (split at every "-", ":" and
// blank; missing or empty fields count as 0). gmtOffset is not used.
void ConvertDateTime(const char* text, int* dateOut, int* timeOut, int gmtOffset = 0);
