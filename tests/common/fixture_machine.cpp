/*
 * Lays out a small fake Linux machine in a folder, so that code reading system sources finds known
 * values instead of the host's. Constructing the object writes the whole set through Write, and a
 * test can call Write again afterwards to replace a file or add one. Tests compare against these
 * values, so a change here has to be matched there.
 */
#include "fixture_machine.h"

#include <filesystem>

#include "test_env.h"

namespace kelvara_test {

FixtureMachine::FixtureMachine(const std::string& r) : root(r) {
    Write("proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 15\n"
          "model name\t: Intel(R) Core(TM)2 CPU 6600 @ 2.40GHz\nstepping\t: 6\ncpu MHz\t\t: 2394.123\n\n"
          "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 15\n"
          "model name\t: Intel(R) Core(TM)2 CPU 6600 @ 2.40GHz\nstepping\t: 6\ncpu MHz\t\t: 2394.123\n\n");
    // MemFree and MemAvailable differ, so a reader that takes the wrong one gives a visibly
    // different figure.
    Write("proc/meminfo",
          "MemTotal:        2048000 kB\nMemFree:          100000 kB\nMemAvailable:    1024000 kB\n"
          "SwapTotal:        512000 kB\nSwapFree:         256000 kB\n");
    // 93784.50 seconds are 1 day, 2 hours, 3 minutes and 4.5 seconds (86400 + 7200 + 180 + 4.5).
    Write("proc/uptime", "93784.50 180000.00\n");
    Write("proc/stat", "cpu  1 2 3 4\nbtime 1268661727\n");
    Write("proc/sys/kernel/ostype", "Linux\n");
    Write("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    Write("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)\n");
    Write("proc/sys/kernel/hostname", "fixturehost\n");
    Write("proc/sys/kernel/arch", "x86_64\n");
    Write("sys/class/dmi/id/bios_vendor", "Phoenix Technologies LTD\n");
    Write("sys/class/dmi/id/bios_version", "6.00\n");
    Write("sys/class/dmi/id/bios_date", "07/22/2011\n");
    Write("sys/class/dmi/id/board_vendor", "Intel Corporation\n");
    Write("sys/class/dmi/id/board_name", "440BX Desktop Reference Platform\n");
    Write("sys/class/dmi/id/board_serial", "BSN-0001\n");
    Write("sys/class/dmi/id/sys_vendor", "VMware, Inc.\n");
    Write("sys/class/dmi/id/product_name", "VMware Virtual Platform\n");
    Write("sys/class/dmi/id/product_serial", "VMware-56 4d\n");
    Write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
    // 772 is the kernel's loopback hardware type and 1 is Ethernet, so lo can be told apart by
    // type as well as by name.
    Write("sys/class/net/lo/type", "772\n");
    Write("sys/class/net/eth0/address", "00:0c:29:3a:4b:5c\n");
    Write("sys/class/net/eth0/type", "1\n");
    Write("sys/class/net/eth1/address", "00:50:56:c0:00:01\n");
    Write("sys/class/net/eth1/type", "1\n");
    Write("etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
          "VERSION=\"12 (bookworm)\"\nID=debian\n");
    // The oldtool entry is a removed package whose configuration stayed behind, so installed
    // packages have to be told by Status and not by counting entries.
    Write("var/lib/dpkg/status",
          "Package: bash\nEssential: yes\nStatus: install ok installed\nPriority: required\nSection: shells\n"
          "Maintainer: Matthias Klose <doko@debian.org>\nArchitecture: amd64\nVersion: 5.2.15-2+b2\n"
          "Description: GNU Bourne Again SHell\n Bash is an sh-compatible command language interpreter.\n\n"
          "Package: oldtool\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
          "Package: zlib1g\nStatus: install ok installed\nPriority: optional\nSection: libs\n"
          "Maintainer: Mark Brown <broonie@debian.org>\nArchitecture: amd64\nVersion: 1:1.2.13.dfsg-1\n"
          "Description: compression library - runtime\n");
    Write("var/lib/dpkg/info/bash.list", "/bin/bash\n");
}

void FixtureMachine::Write(const std::string& rel, const std::string& bytes) const {
    const std::string path = root + "/" + rel;
    // Existing folders are accepted here, so repeated writes below one folder work; a failure
    // throws.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
}

}  // namespace kelvara_test
