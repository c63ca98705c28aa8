/*
 * Starts one process source and keeps it delivering, falling back from the connector to polling
 * /proc when the connector does not pass. Begin and Tend go through StartWorking to StartChecked,
 * which puts a connector through SelfTest before handing it over. Events come in on the source's
 * thread through OnEvent, which both feeds the self-test and forwards them. A failure there only
 * sets failed_ and wakes the owner; Tend later does the stopping and replacing. Once kind_ is Poll
 * it stays so.
 */
#include "driver/source_keeper.h"

#include <algorithm>

#include "driver/proc_connector.h"
#include "driver/proc_poll.h"
#include "platform/error_text.h"
#include "platform/process.h"

namespace spawnmon {

std::unique_ptr<ProcessSource> SourceKeeper::DefaultFactory(SourceKind kind, std::string& why,
                                                            std::chrono::milliseconds pollInterval) {
    // Polling has nothing to open here; the connector is opened now, so a refusal comes back as
    // null with its reason before Start is called.
    if (kind == SourceKind::Poll) return std::make_unique<ProcPoll>(pollInterval);
    auto netlink = std::make_unique<ProcConnector>();
    if (!netlink->Open(why)) return nullptr;
    return netlink;
}

SourceKeeper::SourceKeeper(Settings settings, SourceCallbacks forward, std::function<void()> wake, LogFn log,
                           Factory factory)
    : settings_(std::move(settings)),
      forward_(std::move(forward)),
      wake_(std::move(wake)),
      log_(std::move(log)),
      factory_(std::move(factory)) {
    if (!factory_) {
        const auto interval = settings_.pollInterval;
        factory_ = [interval](SourceKind kind, std::string& why) { return DefaultFactory(kind, why, interval); };
    }
    kind_ = settings_.forcePoll ? SourceKind::Poll : SourceKind::Connector;
}

SourceKeeper::~SourceKeeper() { End(); }

const char* SourceKeeper::KindName() const {
    return kind_ == SourceKind::Connector ? "proc connector" : "/proc poll";
}

void SourceKeeper::OnEvent(std::uint32_t parent, std::uint32_t pid, bool create) {
    const bool probe = pid == probePid_.load();
    {
        std::lock_guard lock(mu_);
        if (probing_) {
            // SelfTest learns its pid only after Spawn returns, when the creation may already have
            // come through, so each creation is kept and searched later.
            if (create) probed_.push_back(pid);
            if (probe && !create) probeEnded_ = true;
            cv_.notify_all();
        }
    }
    if (!probe) forward_.event(parent, pid, create);
}

void SourceKeeper::OnFailed(const std::string& why) {
    {
        // failed_ is atomic, yet set under mu_: otherwise SelfTest could test its condition, miss
        // both the change and the notify, and sleep until its timeout.
        std::lock_guard lock(mu_);
        failedWhy_ = why;
        failed_ = true;
    }
    cv_.notify_all();
    if (wake_) wake_();
}

bool SourceKeeper::SelfTest(std::string& why) {
    {
        std::lock_guard lock(mu_);
        probing_ = true;
        probeEnded_ = false;
        probed_.clear();
    }
    plat::ChildProcess child = plat::Spawn(settings_.selfTestProgram);
    bool seen = false;
    if (!child.valid()) {
        why = "self-test program could not start: " + plat::ErrorText(plat::GetLastError());
    } else {
        const auto pid = static_cast<std::uint32_t>(child.pid());
        probePid_ = pid;
        std::unique_lock lock(mu_);
        // Ends early when the source fails; a creation seen together with a failure still counts
        // as not seen.
        seen = cv_.wait_for(lock, settings_.selfTestTimeout, [&] {
            return std::find(probed_.begin(), probed_.end(), pid) != probed_.end() || failed_.load();
        }) && !failed_.load();
        if (!seen) why = failed_.load() ? failedWhy_ : "no event for the self-test program";
        // OnEvent needs mu_, so holding it while waiting for the child would stall the source's
        // thread.
        lock.unlock();
        child.Wait();
        // Its end was sent before it could be reaped; let it pass here.
        lock.lock();
        // A timeout here does not change the result; a failure leaves failed_ set, and Tend then
        // replaces the source.
        if (seen) cv_.wait_for(lock, settings_.selfTestTimeout, [&] { return probeEnded_ || failed_.load(); });
    }
    {
        std::lock_guard lock(mu_);
        probing_ = false;
        probed_.clear();
    }
    probePid_ = 0;
    return seen;
}

std::unique_ptr<ProcessSource> SourceKeeper::StartChecked(SourceKind kind, std::string& why) {
    auto source = factory_(kind, why);
    if (!source) return nullptr;
    // Cleared before Start, because the new source's thread may report a failure before Start
    // returns.
    failed_ = false;
    SourceCallbacks own;
    own.event = [this](std::uint32_t parent, std::uint32_t pid, bool create) { OnEvent(parent, pid, create); };
    own.overrun = [this] {
        if (forward_.overrun) forward_.overrun();
        if (wake_) wake_();
    };
    own.failed = [this](const std::string& reason) { OnFailed(reason); };
    switch (source->Start(std::move(own))) {
        case SourceStart::Started: break;
        case SourceStart::Refused:
            why = std::string("cannot start the ") + source->Name();
            return nullptr;
        case SourceStart::NoThread:
            log_(std::string("the system refused a thread for the ") + source->Name());
            // Stays set from here on; why is left alone, so callers look at this flag before they
            // log a reason.
            threadRefused_ = true;
            return nullptr;
    }
    // Polling reads /proc itself: its start has shown that works.
    if (kind == SourceKind::Connector && !SelfTest(why)) {
        source->Stop();
        return nullptr;
    }
    return source;
}

// The connector is started only to be tested and is stopped again; if it is refused, Begin goes
// straight to polling.
void SourceKeeper::Probe() {
    if (kind_ == SourceKind::Poll) {
        log_("polling /proc as asked");
        return;
    }
    std::string why;
    auto source = StartChecked(SourceKind::Connector, why);
    if (source) {
        source->Stop();
        return;
    }
    if (threadRefused_) return;
    log_("proc connector refused (" + why + "); polling /proc instead");
    kind_ = SourceKind::Poll;
}

bool SourceKeeper::StartWorking() {
    std::string why;
    if (kind_ == SourceKind::Connector) {
        source_ = StartChecked(SourceKind::Connector, why);
        if (source_) return true;
        if (threadRefused_) return false;
        log_("proc connector refused (" + why + "); polling /proc instead");
        kind_ = SourceKind::Poll;
    }
    source_ = StartChecked(SourceKind::Poll, why);
    if (source_) return true;
    if (threadRefused_) return false;
    log_("no process source works (" + why + "); process events are not reported");
    return false;
}

bool SourceKeeper::Begin() {
    if (source_) return true;
    wanted_ = true;
    if (StartWorking()) return true;
    // The request failed, so Tend must not keep trying on its behalf.
    wanted_ = false;
    return false;
}

void SourceKeeper::End() {
    wanted_ = false;
    if (source_) source_->Stop();
    source_.reset();
    failed_ = false;
}

// If both kinds fail after a source ended, source_ stays null and wanted_ true: Tend returns true,
// and its next call takes the second branch and tries again.
bool SourceKeeper::Tend() {
    if (failed_.load() && source_) {
        std::string why;
        {
            std::lock_guard lock(mu_);
            why = failedWhy_;
        }
        log_(std::string("the ") + source_->Name() + " ended (" + why + ")");
        source_->Stop();
        source_.reset();
        failed_ = false;
        if (wanted_ && StartWorking()) log_(std::string("process events come from the ") + source_->Name() + " again");
    } else if (wanted_ && !source_ && StartWorking()) {
        log_(std::string("process events come from the ") + source_->Name() + " again");
    }
    return wanted_ && !source_;
}

}  // namespace spawnmon
