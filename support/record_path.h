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

}  // namespace kelvara
