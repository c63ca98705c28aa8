/*
 * Turns error numbers into English phrases for messages. One constant table pairs each known code
 * with its phrase; ErrorMeaning searches it, and ErrorText puts what it finds behind the number.
 * Nothing here changes at run time, so threads can call both functions without a lock.
 */
#include "platform/error_text.h"

#include "platform/registry.h"
#include "platform/services.h"

namespace plat {

namespace {

// The phrase is a string literal, so the pointer ErrorMeaning hands out stays valid for the whole
// run and must not be freed.
struct ErrorEntry {
    DWORD code;
    const char* meaning;
};

// Every number the layer sets or passes on.
constexpr ErrorEntry kErrors[] = {
    {ERROR_SUCCESS, "no error"},
    {1, "the device does not take this request"},
    {ERROR_FILE_NOT_FOUND, "the file does not exist"},
    {ERROR_PATH_NOT_FOUND, "the path does not exist"},
    {ERROR_ACCESS_DENIED, "access is denied"},
    {ERROR_INVALID_HANDLE, "the handle is not valid"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory or other resources"},
    {ERROR_GEN_FAILURE, "the system call failed"},
    {ERROR_NOT_SUPPORTED, "the request is not supported"},
    {ERROR_INVALID_PARAMETER, "a parameter is not valid"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_INVALID_NAME, "the name is not valid"},
    {ERROR_ALREADY_EXISTS, "the object already exists"},
    {static_cast<DWORD>(ERROR_MORE_DATA), "more data is available"},
    {static_cast<DWORD>(ERROR_NO_MORE_ITEMS), "there are no more items"},
    {ERROR_NOT_OWNER, "the caller does not own the mutex"},
    {ERROR_TOO_MANY_POSTS, "the semaphore is at its maximum count"},
    {ERROR_INVALID_SERVICE_CONTROL, "the control is not valid for this service"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "the service did not answer in time"},
    {ERROR_SERVICE_ALREADY_RUNNING, "the service is already running"},
    {ERROR_SERVICE_DISABLED, "the service is disabled"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "the service does not exist"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "the service cannot take a control now"},
    {ERROR_SERVICE_NOT_ACTIVE, "the service is not running"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "the program was not started by the service manager"},
    {ERROR_PROCESS_ABORTED, "the service's process ended unexpectedly"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "the service is marked for deletion"},
    {ERROR_SERVICE_EXISTS, "the service already exists"},
};

}  // namespace

// Scans from the top and returns the first match, so a second row for the same code would never be
// reached. Success has a row too and gives a phrase, not nullptr.
const char* ErrorMeaning(DWORD code) {
    for (const ErrorEntry& e : kErrors)
        if (e.code == code) return e.meaning;
    return nullptr;
}

// The number goes in first, so a code without a row still shows: 1 gives "error 1 (the device does
// not take this request)", an unlisted code just its number.
std::string ErrorText(DWORD code) {
    std::string text = "error " + std::to_string(code);
    if (const char* meaning = ErrorMeaning(code)) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace plat
