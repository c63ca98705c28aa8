/*
 * Creates and closes the named objects shared with the agent, and tests for a second instance.
 * Open works in a fixed order and stops at the first failure, leaving what it has already made in
 * place until Close; the IsSet tests let a repeated call skip the objects that are already set.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_objects.h"

#include "platform/process.h"

namespace kelvara::devicewatch {
namespace {

// Returns false in each case, so Open can log and leave in one statement.
bool Fail(const char* what, const char* global) {
    Log("OpenMainInterface", std::string("Exiting Zezizav Azorov Device Watch. ") + what + " failed: " + global);
    return false;
}

}  // namespace

bool MainObjects::Open(long ownPid) {
    if (!presence.IsSet() && presence.CreatePresence(names::kDeviceWatchForAgent) != 1)
        return Fail("CreateMutex", "g_MUTEX_ridarez_eridid_azudev_avadi");
    if (!report.IsSet() && report.Create(names::kDeviceWatchToAgent) != 1)
        return Fail("Create", report.failed() ? report.failed() : "g_hMS_SEM_MAIN_W");
    if (!lists.CreateListMutexes()) return Fail("CreateMutex", "g_MUTEX_white_list");
    if (!pid.IsSet() && pid.Create(names::kDeviceWatchPid, ownPid) != 1)
        return Fail("Create", pid.failed() ? pid.failed() : "g_hMemoryPIDVal");
    return true;
}

void MainObjects::Close() {
    presence.Close();
    report.Close();
    lists.CloseDownBlackListObjects();
    lists.CloseDownWhiteListObjects();
    lists.CloseListMutexes();
    pid.Close();
}

bool CheckMSDWInstance(long ownPid) {
    // Static, so the lock outlives the call and a later call finds it held instead of trying to
    // acquire it again.
    static plat::SingleInstanceLock instance;
    const bool single = instance.held() || instance.Acquire("brandelusb");
    // The 2 stands for "not the only one"; instances are not counted.
    Log("CheckMSDWInstance", "ZezizavAzorovDWFound = [" + std::to_string(single ? 1 : 0) + "] and num_instances = [" +
                                 std::to_string(single ? 1 : 2) + "]");
    Log("CheckMSDWInstance", "ZezizavAzorovDWPID: " + std::to_string(ownPid));
    return single;
}

}  // namespace kelvara::devicewatch
