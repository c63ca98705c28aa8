/*
 * Holds one process-wide statistics record, copied out or reset whole.
 */
#include "messaging/qmb_internal.h"

ItStatsStruct g_ItStats{};

ItStatsStruct ItGetStats() { return g_ItStats; }
void ItResetStats() { g_ItStats = ItStatsStruct{}; }
