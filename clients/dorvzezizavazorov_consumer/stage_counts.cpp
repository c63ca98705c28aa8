/*
 * Defines the counters the sentry's stages share and logs their totals, one line for each
 * hand-off.
 */
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

HandOffCounts g_watch_to_main{"watch -> main (files)"};
HandOffCounts g_main_to_checksum{"main -> checksum wait (files)"};
HandOffCounts g_checksum_wait{"checksum wait queue (files)"};
HandOffCounts g_checksum_to_main{"checksum wait -> main (stable files)"};
HandOffCounts g_reports_pending{"pending report buffer (records)"};

void LogHandOffCounts() {
    // Each number is loaded on its own, so a line logged while threads still count may mix
    // moments. A new counter must be added here to be logged.
    for (const HandOffCounts* c :
         {&g_watch_to_main, &g_main_to_checksum, &g_checksum_wait, &g_checksum_to_main, &g_reports_pending})
        MsLog("stage_counts", "main", QPX_LOG_INFO, "%s: %llu in memory, %llu spilled to file, peak depth %llu", c->name,
              static_cast<unsigned long long>(c->inMemory.load()), static_cast<unsigned long long>(c->spilled.load()),
              static_cast<unsigned long long>(c->peak.load()));
}
