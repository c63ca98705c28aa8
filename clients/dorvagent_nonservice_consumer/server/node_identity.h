// The node's identity as the agent registers it: address, MAC address, host
// name and the serial numbers of the first disk, the base board and the
// firmware, and the node number derived from the MAC address that names the
// node's message topics.
//
// The MAC address comes from the "ipconfig /all" text of our own stand-in
// program in the installation (none when it cannot be run), or, for a caller
// that names no program, the same text built from /sys/class/net (adapters
// in name order, loopback left out), read by the same rules: only the first
// two "Physical Address" lines count, and the first that holds a usable
// address wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::agent {

struct NodeIdentity {
    std::string ipAddress;
    std::string macAddress;  // "00:1A:2B:3C:4D:5E"
    std::string hostName;
    std::string diskSerial;
    std::string boardSerial;
    std::string biosSerial;
};

// Where the identity is read from; tests point these at their own folders.
struct IdentitySources {
    std::string ipconfigProgram;  // empty: build the text from netDir
    std::string netDir = "/sys/class/net";
    std::string dmiDir = "/sys/class/dmi/id";
    std::string blockDir = "/sys/block";
};

// The MAC address of an "ipconfig /all" text by the rules above, upper case
// with ":" separators; nullopt when neither of the first two candidates is
// usable.
std::optional<std::string> MacFromIpconfigText(std::string_view text);
// The "ipconfig /all" lines for the adapters under netDir.
std::string IpconfigTextFromSysNet(const std::string& netDir);

// The node number: the first five hexadecimal digits of the MAC address plus
// the last seven.
std::uint32_t NodeNumber(std::string_view mac);

// A host name or serial number made fit for a message: cut to limit - 1
// bytes, each "\\", "|", "<" and double quote turned into "_", and the bytes
// from 0x80 written as "<XX>" (cut again to limit - 1).
std::string CleanIdentityText(std::string_view text, std::size_t limit);

// The serial numbers: the first disk's from blockDir (the first of sda, vda,
// nvme0n1, xvda, hda that has one), the board's and the firmware's from
// dmiDir (board_serial, product_serial). Missing ones stay empty.
void ReadSerialNumbers(const IdentitySources& sources, NodeIdentity& id);

// Everything; nullopt when no usable MAC address was found.
std::optional<NodeIdentity> ReadNodeIdentity(const IdentitySources& sources);

}  // namespace kelvara::agent
