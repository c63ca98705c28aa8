// What user programs need to talk to spawnmon: device and event names,
// control codes and the two records.
#pragma once

#include <array>
#include <cstdint>

#include "platform/device_control.h"

namespace spawnmon {

constexpr const char* kDeviceName = "\\\\.\\spawnmon";
constexpr const char* kDeviceSocketName = "spawnmon";
// Machine-wide: the daemon and the blocker are different processes.
constexpr const char* kEventName = "Global\\spawnmonProcessEvent";

// Start (nonzero) or stop (0) reporting; input `_ActivateInfo`, no output.
constexpr plat::DWORD IOCTL_ACTIVATE =
    plat::CTL_CODE(plat::FILE_DEVICE_UNKNOWN, 0x800, plat::METHOD_BUFFERED,
                   plat::FILE_READ_ACCESS | plat::FILE_WRITE_ACCESS);
// Read records; output `_ProcessCallbackInfo`. A buffer with room for a
// record and its sequence number (u64 after the 12 bytes) gets the unread
// records that fit, each so followed, and at least one: the record read
// last again when none is unread.
constexpr plat::DWORD IOCTL_READ_EVENT =
    plat::CTL_CODE(plat::FILE_DEVICE_UNKNOWN, 0x801, plat::METHOD_BUFFERED,
                   plat::FILE_READ_ACCESS | plat::FILE_WRITE_ACCESS);
static_assert(IOCTL_ACTIVATE == 0x22E000 && IOCTL_READ_EVENT == 0x22E004);

struct _ActivateInfo {
    std::uint8_t bActivate = 0;
};

struct _ProcessCallbackInfo {
    std::uint32_t hParentId = 0;
    std::uint32_t hProcessId = 0;
    std::uint8_t bCreate = 0;

    bool operator==(const _ProcessCallbackInfo&) const = default;
};

constexpr std::size_t kCallbackInfoSize = 12;
constexpr std::size_t kSequencedRecordSize = kCallbackInfoSize + 8;
using CallbackInfoBytes = std::array<std::uint8_t, kCallbackInfoSize>;

// Little-endian wire form; the three padding bytes are 0.
inline CallbackInfoBytes EncodeCallbackInfo(const _ProcessCallbackInfo& info) {
    CallbackInfoBytes b{};
    plat::devwire::PutU32(b.data(), info.hParentId);
    plat::devwire::PutU32(b.data() + 4, info.hProcessId);
    b[8] = info.bCreate;
    return b;
}

inline _ProcessCallbackInfo DecodeCallbackInfo(const std::uint8_t* b) {
    return {plat::devwire::GetU32(b), plat::devwire::GetU32(b + 4), b[8]};
}

}  // namespace spawnmon
