// File paths inside "|"-separated records and line-based files. Linux names
// may hold "|", CR and LF, which would split a record or a line, and "\",
// which record escaping treats as a separator, so writers encode exactly
// those bytes and "%" as %7C, %0D, %0A, %5C and %25. Any escaping a record
// format adds comes on top of this and is undone first by readers.
#pragma once

#include <string>
#include <string_view>

namespace kelvara {

std::string EncodeRecordPath(std::string_view raw);
// Inverse of EncodeRecordPath; any other "%" sequence is kept as it stands.
std::string DecodeRecordPath(std::string_view encoded);

// The report records' own escaping, applied on top of the encoding: a "\"
// goes before every "%" not already after a "\", and every "\" not before a
// "%" becomes "/". Applying it twice changes nothing more.
std::string EscapeRecordText(std::string_view text);
// Undoes the "\%" of EscapeRecordText (the "/" written for a "\" stays).
std::string UnescapeRecordText(std::string_view text);

}  // namespace kelvara
