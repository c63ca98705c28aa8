// The drop folder through which a desktop user who may not write the
// installation directory hands an edited list to the sentry: the folder's
// name in the installation directory, and per kind of list the word the
// desktop program names it by, the file it leaves there and the most bytes
// the sentry takes from it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvara::lists {

inline constexpr const char* kDesktopDropFolder = "gui_drop";

enum class DropKind { White, Alt, Updaters };

struct DropKindInfo {
    DropKind kind;
    const char* word;      // in "GUI_INSTALL_LIST|word|"
    const char* dropName;  // the edit copy's name in the drop folder
    std::size_t maxBytes;
};

// 128 MiB holds several hundred thousand list lines; an updaters file has at
// most 30 lines of at most 2,048 bytes.
inline constexpr DropKindInfo kDropKinds[] = {
    {DropKind::White, "WHITE", "agent_whitelist_new_GUI.txt", std::size_t{128} << 20},
    {DropKind::Alt, "ALT", "agent_alt_whitelist_new_GUI.orv", std::size_t{128} << 20},
    {DropKind::Updaters, "UPDATERS", "ms_base_software_updaters_new.ini", 30 * 2048},
};

constexpr const DropKindInfo* FindDropKind(std::string_view word) {
    for (const auto& k : kDropKinds)
        if (word == k.word) return &k;
    return nullptr;
}

constexpr const DropKindInfo& DropKindOf(DropKind kind) { return kDropKinds[static_cast<int>(kind)]; }

}  // namespace kelvara::lists
