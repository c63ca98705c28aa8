// The protection programs' reports to the server, agent side: one reader
// thread per linked program moves the text out of the program's report
// channel into the agent's report copy and wakes the main loop; the collect
// turn on the main thread takes each copy as one batch, hands the run lock
// back so the reader can fill the next one, and publishes the batch as -5
// and 60 messages; it also unlinks a program that failed, with its disabled
// notice.
//
// The agent busy mutex tells a program to keep its records in its pending
// buffer and cache files: a reader takes it when its copy passes 9,999
// characters (or while everything is held) and gives it back once the copy
// is small again. The hold-all state ends when the first link sequence has
// completed (EndHoldAllMessages); until then the busy mutexes are owned by
// the main thread.
//
// A reader thread is stopped and joined before its program's objects are
// closed: CloseComponentObjects calls StopReportReader first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "support/worker_thread.h"

namespace kelvara::agent {

// 1 while patch deployment runs an install: the Zezizav Azorov's reader
// holds its records back.
extern std::atomic<int> g_HoldAllMSMessages;

struct ReportTimings {
    unsigned readerTurnMs = 100;      // a reader's pause between turns
    unsigned readerIdleMs = 500;      // while its program is not enabled
    unsigned runLockWaitMs = 180000;  // the collect turn's bound for a run lock
    unsigned sliceMs = 100;           // unbounded waits are taken in slices to notice a stop
};
void SetReportTimings(const ReportTimings& t);

// Services the collect turn uses from later parts of the agent.
struct ReportServices {
    // The live list differs from the server's: keep the run locks, move no text.
    std::function<bool()> listDiffers;
    // The agent's thread registry: a started reader keeps its stop there.
    WorkerThreads* threads = nullptr;
};
void SetReportServices(ReportServices s);

// The copy stays below this many bytes; text that does not fit stays in the
// program's channel until the copy has been emptied.
inline constexpr std::size_t kReportCopyLimit = 500000;
inline constexpr std::size_t kLowerLimit = 9999;

// Starts the program's reader thread (stopping an earlier one first); a
// refused start is logged with its reason.
bool StartReportReader(Component c);
// Stops and joins it; the thread gives back the busy mutex it holds.
void StopReportReader(Component c);
bool ReportReaderRunning(Component c);

// Ends the hold of every report: clears g_HoldAllMessages and gives back the
// busy mutexes the main thread owns. Called once the first link is done.
void EndHoldAllMessages();

// Readable once a reader has handed over report text: the main loop waits on
// it beside the server's traffic and collects at once. A collect turn
// drains it.
int ReportWakeFd();

// One collect turn for all three programs (with heartbeat, the main loop's
// idle turn); heartbeat runs between the programs' processing and the end of
// the turns.
void ProcessAllMalwareBufferMessages(const std::function<void()>& heartbeat = {});
// Exit: stops and joins every reader thread, takes what the programs' report
// channels still hold and sends every copy, so no report text that reached
// the agent is dropped by its end. Text that cannot be sent is logged.
void DeliverReportsAtExit();
// Disable in an event turn: unlinks each enabled program that failed.
void DisableFailedComponents();

// Sends the program's disabled notice (also used by the link sequences).
void SendDisabledNotice(Component c);
// The requests of the link sequences: "type|node|now".
void SendServerRequest(int type);

// Test view: the text waiting in a copy.
std::string ReportCopy(Component c);

}  // namespace kelvara::agent
