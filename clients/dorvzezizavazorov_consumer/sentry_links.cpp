#include "clients/dorvzezizavazorov_consumer/sentry_links.h"

#include <memory>

#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"

namespace {

class LinkedReportSink final : public ReportSink {
public:
    explicit LinkedReportSink(SentryContext& ctx) : ctx_(ctx) {}

    bool ReplayUnfinished() const override { return ::ReplayUnfinished(ctx_.reports); }
    bool BeginTurn() override { return BeginReportTurn(ctx_); }
    bool WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) override {
        return WriteReportBatch(ctx_, text, logText, seqs);
    }
    bool WaitWriter() override { return WaitReportWriter(ctx_); }
    void EndTurn() override { EndReportTurn(ctx_); }
    bool DeliverPendingFirst(const char* logText, const char* sentText) override {
        return ::DeliverPendingFirst(ctx_, logText, sentText);
    }
    void AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                      bool batchClose) override {
        AddToPendingBuffer(ctx_, escapedRecord, seqs, batchClose);
    }
    void AppendToStandAloneCache(const std::vector<std::string>& lines,
                                 const std::vector<std::uint64_t>& seqs) override {
        ::AppendToStandAloneCache(ctx_, lines, seqs);
    }
    void SavePendingToStandAloneCache() override { SavePendingBufferToStandAloneCache(ctx_); }

    void ToBlocker(const std::vector<BlockerRecord>& records) override { ctx_.blocker.SendRecords(records); }
    void ToBlockerDesktop(const std::string& message) override { ctx_.blocker.SendDesktopData(message); }
    void ToDesktop(const std::string& message) override { ctx_.gui.Send(message); }

private:
    SentryContext& ctx_;
};

}  // namespace

void WireSentryLinks(SentryContext& ctx) {
    ctx.reportSink = std::make_unique<LinkedReportSink>(ctx);
    ctx.takeBlockerItem = [&ctx](std::string& item) { return ctx.blocker.TakeItem(item); };
    ctx.installWindows = {[&ctx] { OpenDesktopInstallWindow(ctx); }, [&ctx] { CloseDesktopInstallWindow(ctx); },
                          [&ctx] { CloseInstallWindowWithRecord(ctx); }};
}
