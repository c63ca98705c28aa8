// The sentry's lists and what its threads share about them: the white,
// temporary and black list set, the ignore list, the file error queue, the
// quarantine folder, and the flags that keep list work back while the agent
// replaces the list or reloads it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_set.h"
#include "quarantine/quarantine.h"

// Builds the list set from the installation directory and creates its
// mutexes; call once after SetGlobalFilePaths, before any thread starts.
// False when a list mutex cannot be created.
bool InitSentryLists(const kelvara::zezizav::ZezizavConfig& cfg);
kelvara::lists::ListSet& MsLists();

// Mirrors of the index states for threads that only look (the directory
// watch threads, which define the white-list one); written by whoever loads
// or closes an index, after it.
extern std::atomic<int> g_WhiteListIndexLoaded;
extern std::atomic<int> g_BlackListIndexLoaded;
extern std::atomic<int> g_AltWhiteListIndexLoaded;
void SyncListIndexFlags();

// Defined with the watch threads, which read them.
extern std::atomic<int> g_AgentWhiteListCopyInProgress;  // set by the list copy watch
extern std::atomic<int> g_AgentWhiteListLoadInProgress;  // the agent's load command runs

// The quarantine folder beside the installation directory.
kelvara::quarantine::QuarantineConfig MsQuarantineConfig(const kelvara::zezizav::ZezizavConfig& cfg);
// Whether `name`, directly in drive root `root`, is root's holding folder
// there (known by its identity, never by its name).
bool IsSentryHoldingFolder(const std::string& root, std::string_view name);
// Creates the quarantine folder when missing and sets the next number. False
// when the folder cannot be created.
bool CreateQuarantineFolder(const kelvara::zezizav::ZezizavConfig& cfg);

// The index load sequence (stand-alone set-up, the agent's load command):
// takes the three list mutexes in list order, loads the white list, resolves
// and loads the black list, loads the temporary list. 0 when the white or
// black list cannot be loaded (the sentry then stops), else 1.
int LoadListIndexes();
