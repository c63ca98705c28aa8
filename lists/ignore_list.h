// Folders whose new executables are left alone, as the server names them
// (each "/"-terminated, e.g. "/opt/vendor/"). The folders are indexed like the
// list files: by the number of the folder text, bisected, then compared
// exactly (Linux file names compare byte for byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::lists {

class IgnoreList {
public:
    // Replaces the folders with the "|"-separated fields of `text` (each
    // field in record path encoding); empty fields and fields over 2,047
    // bytes are skipped.
    void LoadIgnorePathLinkedList(std::string_view text);
    // Builds the index; 1 loaded, 0 when there is no folder.
    int LoadPathIgnoreLinkedListIndex();
    // 1 when a folder above `path` is on the list. `mode` is always 1.
    int CheckInIgnoreList(std::string_view path, int mode = 1) const;
    // Forgets the folders and the index.
    void CloseDownIgnoreListObjects();
    int IgnoreListBinarySearch(std::int32_t number) const;

    bool loaded() const { return loaded_; }
    const std::vector<std::string>& paths() const { return paths_; }

private:
    struct Node {
        std::int32_t number;
        std::vector<std::size_t> entries;  // positions in paths_, in list order
    };

    std::vector<std::string> paths_;
    std::vector<Node> nodes_;
    bool loaded_ = false;
};

}  // namespace kelvara::lists
