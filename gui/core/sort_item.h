// The fields by which a sortable list orders its rows, and the comparison
// of two rows for one column and direction.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara::gui {

struct SortItem {
    std::string first;        // column 0
    std::string second;       // column 1
    std::int32_t size = 0;    // column 2
    std::int64_t time = 0;    // column 3, seconds
    std::int32_t milliseconds = 0;  // column 3 when the times are equal
};

// Negative, zero or positive as a goes before, with or after b.
int CompareSortItems(const SortItem& a, const SortItem& b, int column, bool descending);

}  // namespace kelvara::gui
