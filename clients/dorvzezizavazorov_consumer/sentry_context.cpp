#include "clients/dorvzezizavazorov_consumer/sentry_context.h"

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "quarantine/holding_place.h"
#include "quarantine/quarantine.h"

namespace kelvara::zezizav {

// Room for a burst's worth of files; more waits in the cache files.
SentryHandOffs::SentryHandOffs()
    : watch(4096, watchToMain, newFilesThread),
      toChecksum(4096, mainToChecksum, checksumThread),
      fromChecksum(1024, checksumToMain, mainLoop) {}

void SentryHandOffs::LogCounts() const {
    for (const HandOffCounts* c : {&watchToMain, &mainToChecksum, &checksumWait, &checksumToMain, &reportsPending})
        MsLog("stage_counts", "main", QPX_LOG_INFO, "%s: %llu in memory, %llu spilled to file, peak depth %llu",
              c->name, static_cast<unsigned long long>(c->inMemory.load()),
              static_cast<unsigned long long>(c->spilled.load()), static_cast<unsigned long long>(c->peak.load()));
}

SentryLists::SentryLists(const ZezizavConfig& cfg) : set(lists::ZezizavAzorovListConfig(cfg.installDir)) {}
SentryLists::~SentryLists() = default;

SentryContext::SentryContext(ZezizavConfig c)
    : config(std::move(c)),
      lists(config),
      decisions(*this),
      listCopy(agent.link, lists.set, "list_copy_watch", [this] { SyncListIndexFlags(lists); }),
      newFiles(*this) {
    lists.copyInProgress = [this] { return listCopy.copyInProgress(); };
}

SentryContext::~SentryContext() { started.StopAll(); }

}  // namespace kelvara::zezizav
