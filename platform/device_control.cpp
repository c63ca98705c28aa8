/*
 * Carries Windows-style device calls over Unix seqpacket sockets. CreateFile turns a device name
 * into a socket path and connects; DeviceIoControl encodes a request, exchanges it for one reply
 * under the handle's lock, checks the reply and copies its output out; CloseHandle ends the
 * connection. The devwire functions hold the message layout for both ends, so a change there must
 * reach client and daemons together. Failures are reported through SetLastError and a FALSE or
 * invalid-handle result.
 */
#include "platform/device_control.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sysroot.h"

namespace plat {

// Made by CreateFile and owned by the caller's handle until CloseHandle closes fd and deletes it.
struct DeviceObject {
    int fd = -1;
    std::mutex io;  // one request/reply pair at a time per handle
};

namespace devwire {

// Writes the low byte first whatever the host's byte order: 0x00000102 is stored as 02 01 00 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::string DevicePath(const std::string& name) { return SysPath("/run/kelvara/dev/" + name); }

// The code is at offset 0, the input length at 4, the output capacity at 8 and the input from 12
// on; 5 input bytes make a 17-byte message.
std::vector<std::uint8_t> EncodeRequest(DWORD code, std::span<const std::uint8_t> input,
                                        DWORD outCapacity) {
    std::vector<std::uint8_t> msg(kRequestHeader + input.size());
    PutU32(msg.data(), code);
    PutU32(msg.data() + 4, static_cast<std::uint32_t>(input.size()));
    PutU32(msg.data() + 8, outCapacity);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!input.empty()) std::memcpy(msg.data() + kRequestHeader, input.data(), input.size());
    return msg;
}

bool DecodeRequest(std::span<const std::uint8_t> msg, Request& out) {
    if (msg.size() < kRequestHeader) return false;
    const std::uint32_t inLen = GetU32(msg.data() + 4);
    // The match must be exact: a message with bytes left over is refused just like one cut short.
    if (inLen != msg.size() - kRequestHeader) return false;
    out.code = GetU32(msg.data());
    out.outCapacity = GetU32(msg.data() + 8);
    // A view into msg, not a copy, so the request's input is valid only while the message buffer
    // lives.
    out.input = msg.subspan(kRequestHeader);
    return true;
}

std::vector<std::uint8_t> EncodeReply(NTSTATUS status, std::span<const std::uint8_t> output) {
    std::vector<std::uint8_t> msg(kReplyHeader + output.size());
    PutU32(msg.data(), status);
    PutU32(msg.data() + 4, static_cast<std::uint32_t>(output.size()));
    if (!output.empty()) std::memcpy(msg.data() + kReplyHeader, output.data(), output.size());
    return msg;
}

}  // namespace devwire

namespace {

DWORD ErrorFromStatus(NTSTATUS s) {
    switch (s) {
        case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_INVALID_DEVICE_REQUEST: return 1;  // ERROR_INVALID_FUNCTION
        default: return ERROR_GEN_FAILURE;
    }
}

// The name becomes the last part of a socket path, so separators and dot names are refused to keep
// it a single entry in the device folder.
bool ValidDeviceName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

}  // namespace

DeviceHandle CreateFile(const char* fileName, DWORD, DWORD, const SECURITY_ATTRIBUTES*, DWORD,
                        DWORD, DeviceHandle) {
    static constexpr char kPrefix[] = "\\\\.\\";
    const std::string full = fileName ? fileName : "";
    // A null fileName became an empty string and fails the prefix test here. sizeof counts the
    // closing NUL, so the prefix is 5 - 1 = 4 characters long.
    if (full.rfind(kPrefix, 0) != 0 || !ValidDeviceName(full.substr(sizeof(kPrefix) - 1))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVICE_HANDLE_VALUE;
    }
    const std::string path = devwire::DevicePath(full.substr(sizeof(kPrefix) - 1));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the closing NUL needs a byte of sun_path.
    if (path.size() >= sizeof(addr.sun_path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_DEVICE_HANDLE_VALUE;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_DEVICE_HANDLE_VALUE;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        close(fd);
        // A socket nobody serves any more is a device that is not there.
        SetLastError(err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(err));
        return INVALID_DEVICE_HANDLE_VALUE;
    }
    auto* dev = new DeviceObject;
    dev->fd = fd;
    return dev;
}

BOOL DeviceIoControl(DeviceHandle device, DWORD code, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, void*) {
    // Zeroed before the checks, so each failure below leaves a count of 0.
    if (bytesReturned) *bytesReturned = 0;
    if (device == nullptr || device == INVALID_DEVICE_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null buffer is fine when its size is 0. The input can be at most 65536 - 12 = 65524 bytes,
    // so that header and input fit in one message.
    if ((inBufferSize && !inBuffer) || (outBufferSize && !outBuffer) ||
        inBufferSize > devwire::kMaxMessage - devwire::kRequestHeader) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto request = devwire::EncodeRequest(
        code, {static_cast<const std::uint8_t*>(inBuffer), inBufferSize}, outBufferSize);
    // Room for one byte more than the caller takes, so an overlong reply shows.
    std::vector<std::uint8_t> reply(
        std::min<std::size_t>(devwire::kReplyHeader + outBufferSize + 1, devwire::kMaxMessage));

    ssize_t got = -1;
    {
        // Held from the send to the end of the receive; otherwise two threads on one handle could
        // take each other's replies.
        std::lock_guard lock(device->io);
        ssize_t sent;
        // With MSG_NOSIGNAL a closed peer makes send fail instead of raising SIGPIPE.
        do sent = send(device->fd, request.data(), request.size(), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size())) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        do got = recv(device->fd, reply.data(), reply.size(), 0);
        while (got < 0 && errno == EINTR);
    }
    // Catches a failed or timed-out receive (-1), a closed peer (0) and a reply shorter than its
    // header. The cast keeps the comparison signed; as an unsigned value -1 would pass for a huge
    // length.
    if (got < static_cast<ssize_t>(devwire::kReplyHeader)) {  // driver gone or refused us
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const NTSTATUS status = devwire::GetU32(reply.data());
    const DWORD info = devwire::GetU32(reply.data() + 4);
    const std::size_t payload = static_cast<std::size_t>(got) - devwire::kReplyHeader;
    if (info > outBufferSize || info > payload) {  // never write past the caller's buffer
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // A failing status leaves the caller's buffer untouched and the count at 0, even if the reply
    // carried output.
    if (!NT_SUCCESS(status)) {
        SetLastError(ErrorFromStatus(status));
        return FALSE;
    }
    if (info) std::memcpy(outBuffer, reply.data() + devwire::kReplyHeader, info);
    if (bytesReturned) *bytesReturned = info;
    return TRUE;
}

BOOL SetDeviceReplyTimeout(DeviceHandle device, DWORD milliseconds) {
    if (device == nullptr || device == INVALID_DEVICE_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // 1500 ms becomes 1 s and 500000 microseconds. Zero in both fields means no limit to
    // SO_RCVTIMEO.
    const timeval bound{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    if (setsockopt(device->fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(DeviceHandle device) {
    if (device == nullptr || device == INVALID_DEVICE_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // No other call may still be using the handle: the object and its lock go away here.
    close(device->fd);
    delete device;
    return TRUE;
}

}  // namespace plat
