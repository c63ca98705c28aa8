// Mounts the programs make and take down themselves: a folder bound onto
// itself becomes a mount of its own (so a watch can cover it and nothing
// else), and is detached again when done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

// True when the folder is the root of a mount.
bool IsMountRoot(const std::string& path);
// The id of the mount `path` lies on (as /proc/self/mountinfo numbers it).
std::optional<std::uint64_t> MountIdOf(const std::string& path);
// Binds the folder, with the mounts below it, onto itself.
bool BindOnItself(const std::string& path, std::string& why);
// Detaches the topmost mount at `path` (lazily: busy files stay usable).
bool DetachMount(const std::string& path);
// Detaches every mount at or below `folder`, deepest first (what a program
// killed outright left there); how many.
int DetachMountsUnder(const std::string& folder);

}  // namespace plat
