/*
 * Decides whether a file lies under one of a set of ignored folders. The folder texts are split
 * into paths_, then indexed in nodes_, sorted by a number computed from each text. A lookup
 * computes the same number for each parent folder of the file, bisects nodes_ and compares the
 * full texts. Nodes hold positions in paths_, so the index must be rebuilt after every load of the
 * list.
 */
#include "lists/ignore_list.h"

#include <algorithm>

#include "lists/list_files.h"
#include "lists/list_index.h"
#include "lists/list_log.h"
#include "support/record_path.h"

namespace kelvara::lists {

namespace {
constexpr const char* kSource = "ignore_list";
}

void IgnoreList::LoadIgnorePathLinkedList(std::string_view text) {
    paths_.clear();
    std::size_t start = 0;
    // The bound includes text.size(), so a text ending in a bar yields one last empty field, which
    // is skipped. "/a/||/b/" gives two paths.
    while (start <= text.size()) {
        const std::size_t bar = text.find('|', start);
        const std::string_view field =
            text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (!field.empty() && field.size() <= kMaxListLine) paths_.push_back(DecodeRecordPath(field));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
}

int IgnoreList::LoadPathIgnoreLinkedListIndex() {
    nodes_.clear();
    loaded_ = false;
    if (paths_.empty()) {
        ListLog(kSource, "LoadPathIgnoreLinkedListIndex", "Paths to ignore linked list does not exist!");
        return 0;
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const std::int32_t number = GetCalcdStrNum(paths_[i]);
        auto it = std::lower_bound(nodes_.begin(), nodes_.end(), number,
                                   [](const Node& n, std::int32_t v) { return n.number < v; });
        // Different texts can share a number, so a node collects the positions of all of them.
        // Inserting at the lower bound keeps nodes_ sorted for the bisection.
        if (it != nodes_.end() && it->number == number)
            it->entries.push_back(i);
        else
            nodes_.insert(it, Node{number, {i}});
    }
    loaded_ = true;
    return 1;
}

int IgnoreList::IgnoreListBinarySearch(std::int32_t number) const { return BisectByNumber(nodes_, number); }

int IgnoreList::CheckInIgnoreList(std::string_view path, int /*mode*/) const {
    if (!loaded_) return 0;
    // Components of the path; an absolute path's root "/" is its first folder.
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // Folder texts from the one holding the file up to the first folder.
    std::vector<std::string> folders;
    // The last component counts as the file and is never tested as a folder. For "/var/log/x.txt"
    // the candidates are "/var/log/", "/var/" and then "/". Each ends in a slash, so a list entry
    // without one cannot match. Stopping at 1 also keeps the unsigned count from wrapping.
    for (std::size_t count = parts.empty() ? 0 : parts.size() - 1; count >= 1; --count) {
        std::string folder = absolute ? "/" : "";
        for (std::size_t i = 0; i < count; ++i) folder.append(parts[i]).append("/");
        folders.push_back(std::move(folder));
    }
    if (absolute && !parts.empty()) folders.emplace_back("/");
    int found = 0;
    for (const auto& folder : folders) {
        const int pos = IgnoreListBinarySearch(GetCalcdStrNum(folder));
        if (pos < 0) continue;
        // An equal number only narrows the search; the exact, case-sensitive text comparison
        // decides.
        for (std::size_t e : nodes_[static_cast<std::size_t>(pos)].entries)
            if (paths_[e] == folder) found = 1;
        if (found) break;
    }
    ListLog(kSource, "CheckInIgnoreList",
            std::string(found ? "item_found = TRUE: Directory [" : "item_found = FALSE: Directory [") +
                EncodeRecordPath(path) + (found ? "]was found in ignore list." : "]was NOT found in ignore list."));
    return found;
}

void IgnoreList::CloseDownIgnoreListObjects() {
    paths_.clear();
    // Logged before loaded_ is reset, so only when an index existed. Afterwards CheckInIgnoreList
    // answers 0 until a new index is built.
    if (loaded_) ListLog(kSource, "DeleteIgnoreListIndex", "Ignore list index deleted from memory!");
    nodes_.clear();
    loaded_ = false;
}

}  // namespace kelvara::lists
