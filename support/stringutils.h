// Small text operations shared by the log, the messaging client and the agent.
#pragma once

#include <cstddef>

// Heap copy of text (free() it); nullptr for a missing text or no memory.
char* strDup(const char* text);
// 1 when text is "+", "-" or a digit, followed by digits only; else 0.
int isInteger(const char* text);
void ClearString(void* buffer, std::size_t count);
// Rewrites each byte 0x80..0xFF as "<XX>" in place, cut to bufferSize - 1
// characters when it does not fit. Always 0.
int FixStringForInvalidCharacters(char* text, std::size_t bufferSize);
