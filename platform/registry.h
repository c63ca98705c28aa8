// Registry: Windows-shaped calls over two sources.
//
// - A file-backed tree under $KELVARA_SYSROOT/var/lib/kelvara/registry/ for
//   what the system itself writes and reads (a service's "ImagePath", shell
//   folders). One folder per key ("k.<name>" below its parent, name bytes "/",
//   "%" and a leading "." escaped as %2F, %25, %2E), its values in one file
//   "values" replaced atomically. Writers hold an exclusive flock on the
//   tree's lock file, readers a shared one.
// - Read-only keys filled from the Linux sources of the machine root
//   (SetRegistryMachineRoot, default MachineRoot()):
//     HKLM\HARDWARE\DESCRIPTION\System              SystemBiosVersion (multi: version, vendor), SystemBiosDate
//     HKLM\HARDWARE\DESCRIPTION\System\BIOS         BIOSVendor, BIOSVersion, BIOSReleaseDate,
//                                                   BaseBoardManufacturer, BaseBoardProduct, SystemManufacturer, SystemProductName
//     HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\<n>   ProcessorNameString, VendorIdentifier, Identifier, ~MHz
//     HKLM\HARDWARE\DESCRIPTION\System\Memory       TotalPhysicalMemory, AvailablePhysicalMemory (bytes, QWORD)
//     HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion  ProductName, CurrentVersion, CurrentBuild, BuildLab, ProductId, SystemRoot
//     HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<package>  one key per installed Debian package
//   Writing to or below these keys fails with ERROR_ACCESS_DENIED.
//
// Key names compare without regard to ASCII case, as Windows does; the stored
// case is kept. Paths use "\" between keys. Value names compare the same way.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace plat {

struct RegKey;
using HKEY = RegKey*;
using REGSAM = DWORD;

// Predefined roots (never closed by RegCloseKey).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003u});

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;

// The Linux sources of the read-only keys ("/" = the real machine).
void SetRegistryMachineRoot(const std::string& root);
std::string RegistryMachineRoot();

// Results are Windows error numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND ...).
LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM sam, HKEY* result);
// Creates every missing key on the path; disposition (may be null) tells which.
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, const char* className, DWORD options,
                    REGSAM sam, const void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// data may be null to ask for the size; a too small buffer gives ERROR_MORE_DATA
// with *dataSize set to the size needed. Texts are returned with their NUL.
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LONG RegDeleteValue(HKEY key, const char* valueName);
// Deletes a key that has no subkeys.
LONG RegDeleteKey(HKEY key, const char* subKey);
// Subkeys in name order (case-blind). *nameSize: capacity in, length out
// (without NUL); ERROR_MORE_DATA when the name does not fit.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* className,
                  DWORD* classSize, void* lastWriteTime);
// Values in the order they were first set. name as for RegEnumKeyEx; data as
// for RegQueryValueEx (ERROR_MORE_DATA with *dataSize the size needed).
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataSize);
// Any out pointer may be null.
LONG RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                     DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                     DWORD* maxValueLen, DWORD* securityDescriptor, void* lastWriteTime);

}  // namespace plat
