/*
 * Joins the stages' ports to the links held in the context. LinkedReportSink passes records on to
 * the agent's delivery, the Blocker link or the desktop link, and WireSentryLinks sets the sink,
 * the source of Blocker items and the install window callbacks. All of them reach their targets
 * through the context at the time of the call and keep no state of their own.
 */
#include "clients/dorvzezizavazorov_consumer/sentry_links.h"

#include <memory>

#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"

namespace {

class LinkedReportSink final : public ReportSink {
public:
    // Keeps just the reference, so the context has to outlive the sink.
    explicit LinkedReportSink(SentryContext& ctx) : ctx_(ctx) {}

    bool ReplayUnfinished() const override { return ctx_.agentReports.ReplayUnfinished(); }
    // Above 0 the stand-alone cache is partly replayed; the offset of the pending buffer's file is
    // left out of this answer.
    bool StandAloneReplayUnfinished() const override { return ctx_.reports.eventCacheOffset > 0; }
    bool BeginTurn() override { return ctx_.agentReports.BeginTurn(); }
    bool WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) override {
        return ctx_.agentReports.WriteBatch(text, logText, seqs);
    }
    bool WaitWriter() override { return ctx_.agentReports.WaitWriter(); }
    void EndTurn() override { ctx_.agentReports.EndTurn(); }
    bool DeliverPendingFirst(const char* logText, const char* sentText) override {
        return ctx_.agentReports.DeliverPendingFirst(logText, sentText);
    }
    void AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                      bool batchClose) override {
        ctx_.agentReports.AddToPending(escapedRecord, seqs, batchClose);
    }
    void AppendToStandAloneCache(const std::vector<std::string>& lines,
                                 const std::vector<std::uint64_t>& seqs) override {
        ctx_.agentReports.AppendToStandAloneCache(lines, seqs);
    }
    void SavePendingToStandAloneCache() override { ctx_.agentReports.SavePendingToStandAloneCache(); }

    void ToBlocker(const std::vector<BlockerRecord>& records) override { ctx_.blocker.SendRecords(records); }
    void ToBlockerDesktop(const std::string& message) override { ctx_.blocker.SendDesktopData(message); }
    void ToDesktop(const std::string& message) override { ctx_.gui.Send(message); }

private:
    SentryContext& ctx_;
};

}  // namespace

// The sink and the callbacks keep the address of `ctx`, which cannot change because the context
// can be neither copied nor moved.
void WireSentryLinks(SentryContext& ctx) {
    ctx.reportSink = std::make_unique<LinkedReportSink>(ctx);
    ctx.takeBlockerItem = [&ctx](std::string& item) { return ctx.blocker.TakeItem(item); };
    NewExecutableDecision& decision = ctx.decision;
    // `decision` is itself a reference, so these captures refer to the member of the context and
    // stay valid after this function returns.
    ctx.installWindows = {[&decision] { decision.OpenDesktopInstallWindow(); },
                          [&decision] { decision.CloseDesktopInstallWindow(); },
                          [&decision] { decision.CloseInstallWindowWithRecord(); }};
}
