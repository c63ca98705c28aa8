// The Device Watch's own objects: its presence for the agent, its report
// slot to the agent, the process-id map, and the list mutexes through which
// it takes part in the agent's list replacement (it keeps no list). Also the
// single-instance test.
#pragma once

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"
#include "lists/list_set.h"

namespace kelvara::devicewatch {

struct MainObjects {
    explicit MainObjects(const Config& config) : lists(lists::DeviceWatchListConfig(config.installDir)) {}

    ChannelMutex presence;  // "Global\KVMSDWM", owned for the program's life
    SlotChannel report;     // "Global\KVDMWS", "Global\KVDMRS", "Global\MSDWSMM"
    PidMap pid;             // "Global\MSDWPIDWS", "Global\MSDWPIDRS", "Global\MSDWPIDM"
    lists::ListSet lists;   // white- and black-list mutexes only; nothing is loaded

    // OpenMainInterface: false at the first object that cannot be made
    // (logged with its name).
    bool Open(long ownPid);
    // CloseMainInterface.
    void Close();
};

// CheckMSDWInstance: true when this process is the only Device Watch of the
// machine root (an exclusive lock held for the life of the process).
bool CheckMSDWInstance(long ownPid);

}  // namespace kelvara::devicewatch
