// Wake-ups between the sentry's own threads: a thread that hands work on
// wakes the one that takes it, which otherwise waits no longer than its idle
// period. Work from other processes is looked at once per idle period.
#pragma once

#include <chrono>

#include "platform/win_types.h"

enum class WakeTarget { MainLoop, ChecksumThread, NewFilesThread };

// Any thread: the target's next wait (or the one in progress) ends at once.
void Wake(WakeTarget target);
// Waits until woken or `ms` passed (plat::INFINITE: until woken); true when
// woken. A wake-up that came before the wait is kept for it.
bool WaitForWake(WakeTarget target, plat::DWORD ms);
bool WaitForWake(WakeTarget target, std::chrono::milliseconds ms);
