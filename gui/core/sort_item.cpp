/*
 * Orders two list rows by one column, reducing each comparison to -1, 0 or 1 and reversing it for
 * a descending sort by swapping the operands.
 */
#include "gui/core/sort_item.h"

#include <cctype>

namespace kelvara::gui {

namespace {

int CompareNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The cast matters because tolower is undefined for a negative char, which a byte above
        // 127 can be.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // With an equal prefix the shorter text goes first: "ab" before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class T>
int Sign(T a, T b) {
    // Comparing instead of subtracting cannot overflow.
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int CompareSortItems(const SortItem& x, const SortItem& y, int column, bool descending) {
    const SortItem& a = descending ? y : x;
    const SortItem& b = descending ? x : y;
    switch (column) {
        case 0: return CompareNoCase(a.first, b.first);
        case 1: return CompareNoCase(a.second, b.second);
        case 2: return Sign(a.size, b.size);
        case 3: {
            const int t = Sign(a.time, b.time);
            return t != 0 ? t : Sign(a.milliseconds, b.milliseconds);
        }
        default: return 0;
    }
}

}  // namespace kelvara::gui
