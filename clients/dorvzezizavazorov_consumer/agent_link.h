// The sentry's link to the agent: the agent's objects it opens, the program
// side of the process-id handshake, the presence test, and its two report
// cache files ("./MSEC.txt" while no agent is linked, "./MSBUFF.txt" while
// the agent is busy).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context_fwd.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// Opens the agent's objects (each only while unset, 100 ms apart) and runs
// the handshake: the first attach announces this program, every later one
// checks the agent's echo within a bounded wait. 1 linked, 0 not (the caller
// then closes what was opened).
int OpenAgentInterface(SentryContext& ctx);
// 1 while every agent handle is set and the agent's presence mutex is held by
// the agent; an abandoned mutex counts as present once, gone on the next test.
int CheckAgentInterface(SentryContext& ctx);
// Gives back what was taken and closes every agent object.
void CloseAgentInterface(SentryContext& ctx);

// For the list copy watch thread, which shares the link's handles with the
// main thread: true when the list copy mutex is free (or the link is closed);
// a free mutex is given back at once.
bool AgentLinkTryListCopy(SentryContext& ctx);
// For the list copy watch: waits, without holding the link, until someone
// owns the list copy mutex or `wake` is set (plat::WaitForMutexOwned);
// WAIT_FAILED while the link is closed.
plat::DWORD AgentLinkWaitListCopyOwned(SentryContext& ctx, plat::Handle wake);
// Runs fn while holding the list closed mutex (waits for the agent to let it
// go; a closed link runs nothing).
void AgentLinkHoldListClosed(SentryContext& ctx, const std::function<void()>& fn);

// "./MSEC.txt" and "./MSBUFF.txt" open for reading and writing.
int CacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MainBuffCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);
