// A fake machine root for the readers of Linux sources: proc/cpuinfo,
// proc/meminfo, proc/sys/kernel, sys/class/dmi/id, sys/class/net,
// etc/os-release and var/lib/dpkg/status under a temp folder, with known
// values the tests compare against.
#pragma once

#include <string>

namespace kelvara_test {

struct FixtureMachine {
    // Writes the standard machine below root (root must exist).
    explicit FixtureMachine(const std::string& root);
    // Writes (or replaces) one file below root, creating its folders.
    void Write(const std::string& rel, const std::string& bytes) const;
    std::string root;
};

}  // namespace kelvara_test
