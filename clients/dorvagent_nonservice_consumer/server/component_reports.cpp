/*
 * Moves report text from the protection programs to the server. Each component has a reader thread
 * that appends text from its channel to a copy, signals the main loop, and holds the busy mutex
 * while the copy is large or messages are held. The main loop calls
 * ProcessAllMalwareBufferMessages, which takes the run lock, moves the copy out, gives the lock
 * back and publishes the batch. The run lock guards the copy, and threadBlocked records that the
 * main thread holds it. A reader that finds its program gone sets the fail flag and ends, and the
 * main thread does the unlinking.
 */
#include "clients/dorvagent_nonservice_consumer/server/component_reports.h"

#include <sys/eventfd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server/report_messages.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "channels/timestamp.h"
#include "platform/clock.h"
#include "support/worker_thread.h"

namespace kelvara::agent {

namespace {

struct Reader {
    WorkerThread worker;
    std::atomic<bool> running{false};   // the thread is in its loop
    std::string copy;                   // under the program's run lock
    std::atomic<int> threadBlocked{0};  // the main thread holds the run lock
    // The pause between turns ends early for a stop, and is interrupted by a
    // collect so that a busy mutex held for a large copy goes back at once.
    std::mutex pauseLock;
    std::condition_variable pauseWake;
    bool collected = false;  // under pauseLock
};

Reader g_readers[kComponentCount];
ReportTimings g_timings;
ReportServices g_services;

// Readable while a reader has handed over text the main loop has not
// collected yet.
int WakeFd() {
    // Created once on first use, even when threads race for it. If creation fails the value stays
    // -1, and waking and draining do nothing.
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void WakeMainLoop() {
    if (WakeFd() >= 0) (void)!::eventfd_write(WakeFd(), 1);
}

void DrainWake() {
    eventfd_t count = 0;
    // One read resets the counter, so several wakes collapse into one pass; the descriptor is
    // non-blocking, so the read returns at once when none is pending.
    if (WakeFd() >= 0) (void)!::eventfd_read(WakeFd(), &count);
}

int Index(Component c) { return static_cast<int>(c); }
Reader& R(Component c) { return g_readers[Index(c)]; }

const char* ThreadName(Component c) {
    switch (c) {
        case Component::ZezizavAzorov: return "ZezizavAzorovThreadFunc";
        case Component::MalwareBlocker: return "MalwareBlockerThreadFunc";
        default: return "ZezizavAzorovDeviceWatchThreadFunc";
    }
}

// As ps shows the thread.
const char* ShownName(Component c) {
    switch (c) {
        case Component::ZezizavAzorov: return "agent-reports-s";
        case Component::MalwareBlocker: return "agent-reports-b";
        default: return "agent-reports-d";
    }
}

const char* StartedText(Component c) {
    switch (c) {
        case Component::ZezizavAzorov: return "Zezizav Azorov watch thread started!";
        case Component::MalwareBlocker: return "Malware Blocker watch thread started!";
        default: return "Zezizav Azorov Device watch thread started!";
    }
}

const char* LowerLimitText(Component c) {
    switch (c) {
        case Component::ZezizavAzorov:
            return "Lower limit reached or Hold All MS Messages.  Notify MS that Agent is busy.";
        case Component::MalwareBlocker: return "Lower limit reached.  Notify MB that Agent is busy.";
        default: return "Lower limit reached.  Notify MSDW that Agent is busy.";
    }
}

// An unbounded wait taken in slices, so a stop request ends it.
bool TakeUntilStopped(ChannelMutex& m, Reader& r) {
    while (r.worker.running()) {
        if (m.Take(g_timings.sliceMs)) return true;
        // A false result means the mutex isn't held: either a stop was requested or the mutex is
        // no longer set. A mere timeout tries again.
        if (!m.IsSet()) return false;
    }
    return false;
}

bool Holding(Component c) {
    return g_HoldAllMessages.load() != 0 || (c == Component::ZezizavAzorov && g_HoldAllMSMessages.load() != 0);
}

void Notify(Reader& r, bool collected) {
    {
        // Taking the lock before the notify keeps a wake from falling between the checks in
        // PauseTurn and its wait.
        std::lock_guard<std::mutex> guard(r.pauseLock);
        r.collected = r.collected || collected;
    }
    r.pauseWake.notify_all();
}

// The pause of one turn; onCollected runs (unlocked) for each collect that
// happens meanwhile.
template <class F>
void PauseTurn(Reader& r, unsigned ms, F&& onCollected) {
    // The end is fixed once, so collects and early wakes don't lengthen the pause.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(r.pauseLock);
    while (r.worker.running()) {
        if (r.collected) {
            r.collected = false;
            // onCollected waits for the run lock. If pauseLock were kept meanwhile, a main thread
            // holding the run lock could block in Notify, and neither would go on.
            lock.unlock();
            onCollected();
            lock.lock();
            continue;
        }
        if (r.pauseWake.wait_until(lock, until) == std::cv_status::timeout) return;
    }
}

void ReaderThread(Component c) {
    Reader& r = R(c);
    ComponentLinkState& st = LinkState(c);
    ComponentObjects& o = LinkObjects(c);
    const char* fn = ThreadName(c);
    AgentLog(fn, StartedText(c));
    // lowerLimit says that the busy mutex counts as taken, by either thread; ownsBusy says that
    // this thread took it and so must release it.
    bool lowerLimit = false;
    bool ownsBusy = false;
    // The thread just sets the fail flag: unlinking joins the reader, which a reader can't do to
    // itself.
    auto gone = [&](int exitNumber) {
        st.fail = 1;
        AgentLog(fn, std::string("Exit ") + fn + "() " + std::to_string(exitNumber));
    };
    while (r.worker.running()) {
        // While the component isn't linked, the reader only watches that the program still runs
        // and touches neither the run lock nor the channel.
        if (st.enabled == 0) {
            if (!o.programPresence.OwnerRunning(PresenceRule::Component)) {
                gone(1);
                break;
            }
            plat::Sleep(g_timings.readerIdleMs);
            continue;
        }
        PauseTurn(r, g_timings.readerTurnMs, [&] {
            // The copy was collected: a busy mutex taken for its size goes
            // back now rather than at the next turn.
            if (!ownsBusy || !TakeUntilStopped(o.runLock, r)) return;
            // A copy of exactly kLowerLimit still counts as small, in line with the over test
            // below, where one byte more raises busy.
            if (r.copy.size() <= kLowerLimit && !Holding(c)) {
                o.busy.Release();
                lowerLimit = ownsBusy = false;
            }
            o.runLock.Release();
        });
        if (!r.worker.running() || !TakeUntilStopped(o.runLock, r)) break;
        if (!o.programPresence.OwnerRunning(PresenceRule::Component)) {
            o.runLock.Release();
            gone(2);
            break;
        }
        const bool hold = Holding(c);
        if (g_HoldAllMessages && !lowerLimit) {
            AgentLog(fn, "g_HoldAllMessages = [1] and bLowerLimitReached = [0]");
            lowerLimit = true;  // the main thread owns the busy mutex meanwhile
        }
        if (o.report.TryTakeReader(0)) {
            const std::string text = o.report.memory().Text();
            if (!text.empty() && r.copy.size() + text.size() >= kReportCopyLimit) {
                // Left in the channel until the copy has been emptied.
                AgentLog(fn, "Report copy full; the program's text waits in its channel.", QPX_LOG_ERROR);
                // The reader's side is given back, not the writer's as at the end of a turn, so
                // the same text can be taken again later.
                o.report.ReleaseReader();
                if (!lowerLimit && TakeUntilStopped(o.busy, r)) lowerLimit = ownsBusy = true;
                o.runLock.Release();
                continue;
            }
            if (!text.empty()) {
                const bool over = r.copy.size() + text.size() > kLowerLimit;
                r.copy += text;
                o.report.memory().Clear();
                if (over || hold) {
                    AgentLog(fn, LowerLimitText(c));
                    if (!lowerLimit && TakeUntilStopped(o.busy, r)) lowerLimit = ownsBusy = true;
                }
                // The wake object is released before the eventfd is written, so the main loop
                // finds it when it wakes; the run lock still keeps that loop from the copy until
                // this turn ends.
                o.wake.Release();
                WakeMainLoop();
            }
        }
        // Reached without text too: a hold has to show as busy even while the program sends
        // nothing.
        if (hold && !lowerLimit && TakeUntilStopped(o.busy, r)) lowerLimit = ownsBusy = true;
        if (r.copy.size() <= kLowerLimit && !hold && lowerLimit) {
            // When the main thread took the busy mutex, just the flag is reset here;
            // EndHoldAllMessages releases the mutex itself.
            if (ownsBusy) o.busy.Release();
            lowerLimit = ownsBusy = false;
        }
        if (c == Component::ZezizavAzorov) g_ZezizavAzorovBufferCopyEmpty = r.copy.empty() ? 1 : 0;
        // Done after the text was cleared and the busy mutex settled, so the program isn't let
        // back in to write before it can see that the agent is busy.
        o.report.ReleaseWriter();
        o.runLock.Release();
    }
    // A program must never wait for a reader that has ended.
    if (ownsBusy) o.busy.Release();
    r.running = false;
}

std::string Now() { return LocalTimestamp(); }

ReportContext Context() { return ReportContext{Session().nodeId.load(), Now()}; }

void Publish(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) PublishMessage(PubTopic::Control, m);
}

const char* DataText(Component c) {
    switch (c) {
        case Component::ZezizavAzorov: return "Data from Zezizav Azorov received!";
        case Component::MalwareBlocker: return "Data from Malware Blocker received!";
        default: return "Data from Zezizav Azorov Device Watch received!";
    }
}

const char* DisabledText(Component c, bool eventTurn) {
    switch (c) {
        case Component::ZezizavAzorov: return "Zezizav Azorov has been disabled!";
        case Component::MalwareBlocker:
            return eventTurn ? "Malware Blocker has been disabled 4!" : "Malware Blocker has been disabled 2!";
        default: return "Zezizav Azorov Device Watch has been disabled!";
    }
}

bool FirstLinkDone(Component c) { return LinkState(c).callInit == 0; }

// Does nothing when the lock is already held, as after a pass in which EndTurn kept it. The wait
// may run out, so threadBlocked tells the outcome.
void HoldRunLock(Component c, unsigned waitMs) {
    Reader& r = R(c);
    if (r.threadBlocked) return;
    if (LinkObjects(c).runLock.Take(waitMs)) r.threadBlocked = 1;
}

// Text not yet collected is dropped. The order counts: the flags change while the run lock, if it
// was obtained, holds the reader back, and the copy is cleared only after the reader has been
// joined, since the lock may not have been obtained.
void Unlink(Component c, bool readFailure, bool eventTurn) {
    ComponentLinkState& st = LinkState(c);
    HoldRunLock(c, g_timings.runLockWaitMs);
    st.enabled = 0;
    st.fail = 1;
    CloseComponentObjects(c);  // stops and joins the reader first
    R(c).threadBlocked = 0;
    R(c).copy.clear();
    AgentLog("main", DisabledText(c, eventTurn));
    if (readFailure)
        PublishMessage(PubTopic::Control, SentryDisabledNotice(Context(), true));
    else
        SendDisabledNotice(c);
}

// Gives the run lock back to the reader, unless the live list differs from
// the server's: then the reader stays held and no further text moves.
void EndTurn(Component c) {
    ComponentLinkState& st = LinkState(c);
    Reader& r = R(c);
    const bool listDiffers = g_services.listDiffers && g_services.listDiffers();
    // CollectOne may already have given the lock back in this pass; threadBlocked is then 0 and
    // nothing happens.
    if (st.enabled != 1 || st.fail != 0 || !FirstLinkDone(c) || listDiffers || !r.threadBlocked) return;
    LinkObjects(c).runLock.Release();
    r.threadBlocked = 0;
}

void CollectOne(Component c) {
    ComponentLinkState& st = LinkState(c);
    ComponentObjects& o = LinkObjects(c);
    Reader& r = R(c);
    if (!FirstLinkDone(c) || st.enabled != 1) return;
    if (st.fail == 0) {
        HoldRunLock(c, g_timings.runLockWaitMs);
        // Without the lock the wake is left untaken, so a later pass still finds the text. With
        // the lock but no wake, the lock stays held until EndTurn runs at the end of the pass.
        if (!r.threadBlocked || !o.wake.Take(0)) return;
        AgentLog("main", DataText(c));
        if (c == Component::ZezizavAzorov && r.copy == "FILE_SYS_CHANGE_READ_FAIL") return Unlink(c, true, false);
        // The batch leaves the copy, and the reader may take the next one
        // while this one is published.
        const std::string batch = std::move(r.copy);
        r.copy.clear();
        if (c == Component::ZezizavAzorov) g_ZezizavAzorovBufferCopyEmpty = 1;
        EndTurn(c);
        // Comes after EndTurn, because the reader needs the run lock to release its busy mutex.
        Notify(r, true);
        // Node id and time are read once per batch, so its messages are built from the same
        // values.
        const ReportContext ctx = Context();
        switch (c) {
            case Component::ZezizavAzorov: Publish(SentryReportMessages(batch, ctx)); break;
            case Component::MalwareBlocker: Publish(BlockerReportMessages(batch, ctx)); break;
            case Component::DeviceWatch: Publish(DeviceWatchReportMessages(batch, ctx)); break;
        }
        return;
    }
    Unlink(c, false, false);
}

}  // namespace

std::atomic<int> g_HoldAllMSMessages{0};

void SetReportTimings(const ReportTimings& t) { g_timings = t; }
void SetReportServices(ReportServices s) { g_services = std::move(s); }

bool StartReportReader(Component c) {
    StopReportReader(c);
    Reader& r = R(c);
    r.collected = false;
    // Set before the start: a thread that ends at once sets it to false, and a true written
    // afterwards would hide that.
    r.running = true;
    // The pause between turns sleeps on the reader's own condition.
    r.worker.SetWakeHook([&r] { Notify(r, false); });
    // Started again after an unlink, a reader keeps its one place in the
    // agent's registry.
    const auto body = [c] { ReaderThread(c); };
    if (!(g_services.threads ? g_services.threads->Start(r.worker, ShownName(c), body)
                             : r.worker.Start(ShownName(c), body))) {
        r.running = false;
        AgentLog("main", std::string("Could not start ") + ThreadName(c) + ": " + r.worker.error().message(),
                 QPX_LOG_ERROR);
        return false;
    }
    return true;
}

void StopReportReader(Component c) { R(c).worker.Stop(); }

bool ReportReaderRunning(Component c) { return R(c).running; }

void EndHoldAllMessages() {
    if (g_HoldAllMessages.exchange(0) == 0) return;
    for (Component c : kAllComponents) {
        ChannelMutex& busy = LinkObjects(c).busy;
        // Repeated until nothing is left to release, in case the mutex was taken more than once.
        // The thread that took it has to make this call.
        while (busy.Release()) {
        }
    }
    AgentLog("main", "First link done: the protection programs' reports are no longer held.");
}

int ReportWakeFd() { return WakeFd(); }

void ProcessAllMalwareBufferMessages(const std::function<void()>& heartbeat) {
    // Drained first, so text handed over during the pass signals again and brings another pass;
    // draining last could lose that wake.
    DrainWake();  // what woke the loop is collected now
    CollectOne(Component::MalwareBlocker);
    CollectOne(Component::ZezizavAzorov);
    CollectOne(Component::DeviceWatch);
    if (heartbeat) heartbeat();
    EndTurn(Component::ZezizavAzorov);
    EndTurn(Component::MalwareBlocker);
    EndTurn(Component::DeviceWatch);
}

void DeliverReportsAtExit() {
    for (Component c : {Component::MalwareBlocker, Component::ZezizavAzorov, Component::DeviceWatch}) {
        // Once the reader is stopped it no longer fills the copy, so the copy is used below
        // without the run lock.
        StopReportReader(c);
        Reader& r = R(c);
        ComponentObjects& o = LinkObjects(c);
        if (!FirstLinkDone(c) || LinkState(c).enabled != 1) continue;
        // Fetches a last text that the reader may not have moved out of the channel yet.
        if (o.report.IsSet() && o.report.TryTakeReader(0)) {
            r.copy += o.report.TakeText();
            o.report.ReleaseWriter();
        }
        if (r.copy.empty() || r.copy == "FILE_SYS_CHANGE_READ_FAIL") continue;
        const ReportContext ctx = Context();
        std::vector<std::string> messages;
        switch (c) {
            case Component::ZezizavAzorov: messages = SentryReportMessages(r.copy, ctx); break;
            case Component::MalwareBlocker: messages = BlockerReportMessages(r.copy, ctx); break;
            case Component::DeviceWatch: messages = DeviceWatchReportMessages(r.copy, ctx); break;
        }
        std::size_t unsent = 0;
        for (const std::string& m : messages)
            if (!PublishMessage(PubTopic::Control, m)) ++unsent;
        if (unsent)
            AgentLog("main", std::to_string(unsent) + " report messages of " + ComponentTitle(c) +
                                 " could not be sent at exit.", QPX_LOG_ERROR);
        r.copy.clear();
    }
}

void DisableFailedComponents() {
    for (Component c : {Component::MalwareBlocker, Component::ZezizavAzorov, Component::DeviceWatch}) {
        const ComponentLinkState& st = LinkState(c);
        // CollectOne unlinks failed components as well; Unlink sets enabled to 0, so the same
        // failure isn't reported twice.
        if (FirstLinkDone(c) && st.enabled == 1 && st.fail == 1) Unlink(c, false, true);
    }
}

void SendDisabledNotice(Component c) {
    const ReportContext ctx = Context();
    PublishMessage(PubTopic::Control,
                   c == Component::MalwareBlocker ? BlockerDisabledNotice(ctx) : SentryDisabledNotice(ctx, false));
}

// The text is type, node id and Unix time, so type 1 for node 7 at second 1000 gives "1|7|1000".
void SendServerRequest(int type) {
    Session().NextSequence();
    PublishMessage(PubTopic::Control, std::to_string(type) + "|" + std::to_string(Session().nodeId.load()) + "|" +
                                          std::to_string(static_cast<long>(std::time(nullptr))));
}

std::string ReportCopy(Component c) { return R(c).copy; }

}  // namespace kelvara::agent
