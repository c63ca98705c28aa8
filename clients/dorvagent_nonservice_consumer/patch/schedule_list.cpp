/*
 * Keeps the records in ascending id order by choosing the place at insertion, so that lookups and
 * runs can walk the list from front to back; the new count is logged after each change.
 */
#include "clients/dorvagent_nonservice_consumer/patch/schedule_list.h"

#include <utility>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"

namespace kelvara::agent {

ScheduleList::Iterator ScheduleList::Store(Schedule s) {
    auto at = records_.begin();
    while (at != records_.end() && at->scheduledUpdateId <= s.scheduledUpdateId) ++at;
    auto it = records_.insert(at, std::move(s));
    AgentLog("StoreScheduleInfo", "g_ScheduleListCounter is: " + std::to_string(count()));
    return it;
}

// The successor comes from erase, because the removed record's iterator is invalid afterwards.
Schedule ScheduleList::Take(Iterator it, Iterator* next) {
    Schedule s = std::move(*it);
    auto after = records_.erase(it);
    if (next) *next = after;
    AgentLog("DeleteScheduleInfo", "g_ScheduleListCounter is: " + std::to_string(count()));
    return s;
}

ScheduleList::Iterator ScheduleList::Find(std::int32_t id) {
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if (it->scheduledUpdateId == id) return it;
    return records_.end();
}

}  // namespace kelvara::agent
