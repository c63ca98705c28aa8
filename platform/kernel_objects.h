// Named and in-process kernel objects: mutexes, semaphores, file mappings and
// events. "Global\NAME" is machine-wide (one file under
// $KELVARA_SYSROOT/run/kelvara/obj/); any other name, or none, is private to
// the process. An object lives while any process holds a handle to it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

namespace plat {

// Who may open a machine-wide object besides root. Null attributes: root only
// (mode 0600, in a folder only the creating user can write). interactiveUser:
// also the group "kelvara" (mode 0660, in the desktop-facing folder), for the
// objects the desktop program uses. Open calls name the same attributes as the
// creator, so they look in the right folder; an existing file that does not
// have the owner and mode such a creator gives is refused with
// ERROR_ACCESS_DENIED, as if planted.
struct SECURITY_ATTRIBUTES {
    bool interactiveUser = false;
};

// Access masks accepted by the Open* calls (kept for shape; the layer grants
// full access to whoever may open the object file).
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003u;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;
constexpr DWORD FILE_MAP_WRITE = 0x0002u;
constexpr DWORD FILE_MAP_READ = 0x0004u;
constexpr DWORD PAGE_READWRITE = 0x04u;

// Mutex: recursive, owned by a thread, robust across process death.
// Create on an existing name returns the existing object, sets
// ERROR_ALREADY_EXISTS and does NOT give ownership even when initialOwner.
Handle CreateMutex(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name);
Handle OpenMutex(DWORD access, BOOL inherit, const char* name, const SECURITY_ATTRIBUTES* sa = nullptr);
BOOL ReleaseMutex(Handle h);  // FALSE + ERROR_NOT_OWNER for a non-owner

// Semaphore: on an existing name initial and maximum are ignored.
Handle CreateSemaphore(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name);
Handle OpenSemaphore(DWORD access, BOOL inherit, const char* name, const SECURITY_ATTRIBUTES* sa = nullptr);
// FALSE + ERROR_TOO_MANY_POSTS past the maximum; the count is then unchanged.
BOOL ReleaseSemaphore(Handle h, LONG releaseCount, LONG* previousCount);

// File mapping backed by memory only (hFile must be INVALID_HANDLE_VALUE):
// fixed size, zero-filled at creation.
Handle CreateFileMapping(Handle hFile, const SECURITY_ATTRIBUTES* sa, DWORD protect,
                         DWORD maximumSizeHigh, DWORD maximumSizeLow, const char* name);
Handle OpenFileMapping(DWORD access, BOOL inherit, const char* name, const SECURITY_ATTRIBUTES* sa = nullptr);
// numberOfBytes 0 maps the whole object.
void* MapViewOfFile(Handle mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t numberOfBytes);
BOOL UnmapViewOfFile(const void* view);
// A view of a desktop-facing mapping (interactiveUser) is untrusted: a group
// member may cut the file shorter underneath us. Call before each access:
// FALSE once the file no longer covers the view. A touch of a view whose file
// shrank in between raises no SIGBUS: the view then reads zeros and this says
// FALSE. Other views are always intact.
BOOL ViewIntact(const void* view);

// Event: manual or auto reset. A waiter never misses a pulse that happened
// after it started waiting.
Handle CreateEvent(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState, const char* name);
Handle OpenEvent(DWORD access, BOOL inherit, const char* name, const SECURITY_ATTRIBUTES* sa = nullptr);
BOOL SetEvent(Handle h);
BOOL ResetEvent(Handle h);
BOOL PulseEvent(Handle h);

// WAIT_OBJECT_0, WAIT_ABANDONED (mutex whose owner died; caller now owns it),
// WAIT_TIMEOUT or WAIT_FAILED (null, closed or invalid handle).
DWORD WaitForSingleObject(Handle h, DWORD milliseconds);

// Most handles one WaitForMultipleObjects call takes.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits for any one (waitAll FALSE) or all (TRUE) of `count` mutexes,
// semaphores and events. Any: when several are signalled, the lowest index
// wins and only that one is taken: WAIT_OBJECT_0 + i, or WAIT_ABANDONED_0 + i
// for an abandoned mutex. All: returns only when every object is signalled at
// the same look and takes them all (an event counts only while set; pulses are
// for single waits): WAIT_OBJECT_0, or WAIT_ABANDONED_0 + i of an abandoned
// mutex among them. WAIT_TIMEOUT after `milliseconds`; WAIT_FAILED with
// ERROR_INVALID_PARAMETER for a count of 0 or above MAXIMUM_WAIT_OBJECTS or an
// object named twice in a wait for all, ERROR_INVALID_HANDLE for a bad handle.
DWORD WaitForMultipleObjects(DWORD count, const Handle* handles, BOOL waitAll, DWORD milliseconds);

// Waits until a thread owns the mutex (at once while one does, also an owner
// that ended without releasing it) or the event is set or pulsed, and takes
// neither: WAIT_OBJECT_0 for the mutex, WAIT_OBJECT_0 + 1 for the event (an
// auto reset event is then reset), WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not a mutex or not an event.
DWORD WaitForMutexOwned(Handle mutex, Handle wake, DWORD milliseconds);

// Closing a mutex handle does not release ownership: a mutex that a live
// thread owns stays alive until that thread ends (then it is abandoned).
BOOL CloseHandle(Handle h);

// The machine-wide object folder for objects of these attributes, created with
// its access rights if missing; "" when it cannot be made or is not ours.
// Root-only: $KELVARA_SYSROOT/run/kelvara/root-obj (0700, single-instance
// locks live here too); desktop-facing: $KELVARA_SYSROOT/run/kelvara/obj
// (01770 root:kelvara when that group exists). A name's file goes away with
// its last holder; files left by holders that died are removed the first time
// a process prepares the folder.
std::string PrepareObjectDirectory(const SECURITY_ATTRIBUTES* sa = nullptr);

}  // namespace plat
