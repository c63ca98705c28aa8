// Device control: a driver's control device "\\.\NAME" is a Unix seqpacket
// socket at $KELVARA_SYSROOT/run/kelvara/dev/NAME, served by the daemon that
// stands for the driver. One DeviceIoControl is one request/reply message
// pair, all integers little-endian:
//   request: u32 code, u32 input length, u32 output capacity, input bytes
//   reply:   u32 NT status, u32 information (bytes returned), output bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/win_types.h"

namespace plat {

using NTSTATUS = DWORD;
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000u;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022u;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr bool NT_SUCCESS(NTSTATUS s) { return static_cast<std::int32_t>(s) >= 0; }

constexpr DWORD FILE_DEVICE_UNKNOWN = 0x22u;
constexpr DWORD METHOD_BUFFERED = 0u;
constexpr DWORD FILE_ANY_ACCESS = 0u;
constexpr DWORD FILE_READ_ACCESS = 1u;
constexpr DWORD FILE_WRITE_ACCESS = 2u;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// CreateFile arguments (kept for shape; a device grants full access to any
// peer the daemon accepts). GENERIC_READ/GENERIC_WRITE: win_types.h.
constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD OPEN_EXISTING = 3u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Open device; a distinct type so a device can never reach the kernel-object
// calls by mistake. Close it with plat::CloseHandle(DeviceHandle).
struct DeviceObject;
using DeviceHandle = DeviceObject*;
inline const DeviceHandle INVALID_DEVICE_HANDLE_VALUE =
    reinterpret_cast<DeviceHandle>(~std::uintptr_t{0});

// Opens "\\.\NAME". Fails with INVALID_DEVICE_HANDLE_VALUE and
// ERROR_FILE_NOT_FOUND (no such device or nobody serving it),
// ERROR_ACCESS_DENIED, or ERROR_INVALID_PARAMETER (not a device name).
// Several handles to one device may be open at once.
DeviceHandle CreateFile(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                        const SECURITY_ATTRIBUTES* sa, DWORD creationDisposition,
                        DWORD flagsAndAttributes, DeviceHandle templateFile);

// Sends one control request and waits for its reply. TRUE when the driver's
// status is a success; otherwise FALSE with the status mapped to an error
// number (STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE), and the driver gone
// gives ERROR_GEN_FAILURE too. *bytesReturned is the reply's information.
// Requests always complete before the call returns; `overlapped` is
// accepted for shape and not used. One handle may be shared by threads.
BOOL DeviceIoControl(DeviceHandle device, DWORD ioControlCode, const void* inBuffer,
                     DWORD inBufferSize, void* outBuffer, DWORD outBufferSize,
                     DWORD* bytesReturned, void* overlapped);

BOOL CloseHandle(DeviceHandle device);

// Bounds the wait for each reply on this handle (0: no bound, the default).
// A request whose reply did not come in time fails with ERROR_GEN_FAILURE,
// and the handle is then out of step with the driver: close it.
BOOL SetDeviceReplyTimeout(DeviceHandle device, DWORD milliseconds);

// Wire form shared by the client above and the daemons serving devices.
namespace devwire {

constexpr std::size_t kRequestHeader = 12;
constexpr std::size_t kReplyHeader = 8;
// Largest message either side sends or accepts.
constexpr std::size_t kMaxMessage = 64 * 1024;

struct Request {
    DWORD code = 0;
    DWORD outCapacity = 0;
    std::span<const std::uint8_t> input;
};

// Socket path of device NAME (NAME without "\\.\").
std::string DevicePath(const std::string& name);

std::vector<std::uint8_t> EncodeRequest(DWORD code, std::span<const std::uint8_t> input,
                                        DWORD outCapacity);
// False when the message is shorter than its header or its input length
// does not match the bytes that follow.
bool DecodeRequest(std::span<const std::uint8_t> msg, Request& out);
std::vector<std::uint8_t> EncodeReply(NTSTATUS status, std::span<const std::uint8_t> output);

void PutU32(std::uint8_t* p, std::uint32_t v);
std::uint32_t GetU32(const std::uint8_t* p);

}  // namespace devwire

}  // namespace plat
