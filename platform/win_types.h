// Small fixed-width types and result codes of the platform layer. Names follow
// the Windows operations the layer stands in for, so callers read the same.
#pragma once

#include <cstdint>

namespace plat {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Opaque object handle; nullptr means "unset".
struct KObject;
using Handle = KObject*;
using HANDLE = Handle;
inline const Handle INVALID_HANDLE_VALUE = reinterpret_cast<Handle>(~std::uintptr_t{0});

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Generic access rights (files, devices, services).
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Error numbers callers test (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_GEN_FAILURE = 31;

DWORD GetLastError();
void SetLastError(DWORD code);
// The error number that stands for a failed system call's errno value.
DWORD ErrorFromErrno(int errnoValue);

}  // namespace plat
