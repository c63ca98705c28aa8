/*
 * Builds the sentry's stages into one object and joins them by references and small callbacks. A
 * seen file goes through the `watch` queue to the new-files stage, through `toChecksum` to the
 * checksum wait thread, and through `fromChecksum` to the decision, whose records leave by the
 * report sink. Each queue is given its counter and the wake-up signal of its taker. Members are
 * initialised in the order the header declares them, whatever the order written here, so a stage
 * may use in its constructor only what is declared above it; callbacks may name later members
 * because they run afterwards.
 */
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "quarantine/holding_place.h"
#include "quarantine/quarantine.h"

namespace kelvara::zezizav {

// Room for a burst's worth of files; more waits in the cache files.
SentryHandOffs::SentryHandOffs()
    : watch(4096, watchToMain, newFilesThread),
      toChecksum(4096, mainToChecksum, checksumThread),
      fromChecksum(1024, checksumToMain, mainLoop) {}

// Each counter is loaded by itself, so the three figures of a line can come from slightly
// different moments while the threads work.
void SentryHandOffs::LogCounts() const {
    for (const HandOffCounts* c : {&watchToMain, &mainToChecksum, &checksumWait, &checksumToMain, &reportsPending})
        MsLog("stage_counts", "main", QPX_LOG_INFO, "%s: %llu in memory, %llu spilled to file, peak depth %llu",
              c->name, static_cast<unsigned long long>(c->inMemory.load()),
              static_cast<unsigned long long>(c->spilled.load()), static_cast<unsigned long long>(c->peak.load()));
}

namespace {

// The watch threads' view of the lists and the agent link.
class SentryWatchView final : public WatchView {
public:
    // Holds references, so each answer follows the current flags and settings; the context
    // declares the lists and the agent state before this view, and they outlive it.
    SentryWatchView(const ZezizavConfig& cfg, SentryLists& lists, const AgentState& agent)
        : cfg_(cfg), lists_(lists), agent_(agent) {}

    bool HandOverAllowed() const override {
        // While a connected agent is replacing the list, or the list is being loaded, batches pass
        // even if the white list is closed and its file is absent for the moment. Without the
        // connection these two states do not count, and the test below decides.
        if (agent_.connected && (lists_.copyInProgress() || lists_.loadInProgress)) return true;
        // An index closed for a while (a list edit of the desktop program)
        // keeps the batches for the main loop; only without any list are
        // they dropped.
        return lists_.whiteLoaded != 0 || MsFileExists(cfg_.whiteListPath);
    }

    bool HoldingFolder(const std::string& root, std::string_view name) const override {
        std::shared_ptr<quarantine::HoldingPlaces> places;
        {
            // The lock covers only the copy of the pointer. The copy keeps the object alive during
            // the lookup, so a watch thread does not hold up QuarantineSettings, which takes the
            // same lock.
            std::lock_guard<std::mutex> hold(lists_.quarantineLock);
            places = lists_.holdingPlaces;
        }
        // The pointer is empty until QuarantineSettings::Config has run for the first time; until
        // then no folder counts as a holding folder.
        return places && places->IsHoldingFolder(root, name);
    }

    bool RetryWaits(const std::string& path) const override { return lists_.fileErrors.CheckFileErrorQueueInfo(path); }

private:
    const ZezizavConfig& cfg_;
    SentryLists& lists_;
    const AgentState& agent_;
};

// Where the stages' records go: the agent's delivery, the Blocker link and
// the desktop link.
class LinkedReportSink final : public ReportSink {
public:
    // The four targets are declared before `reportSink` in the context, so they are built before
    // this object and destroyed after it.
    LinkedReportSink(AgentReports& agent, const ReportState& state, BlockerLink& blocker, GuiLink& gui)
        : agent_(agent), state_(state), blocker_(blocker), gui_(gui) {}

    bool ReplayUnfinished() const override { return agent_.ReplayUnfinished(); }
    // Looks at the offset of the stand-alone cache alone. A replay of the pending buffer's file
    // moves `buffCacheOffset` and does not hold back the Blocker's records: offsets 0 and 500 give
    // false here.
    bool StandAloneReplayUnfinished() const override { return state_.eventCacheOffset > 0; }
    bool BeginTurn() override { return agent_.BeginTurn(); }
    bool WriteBatch(const std::string& text, const char* logText, const std::vector<std::uint64_t>& seqs) override {
        return agent_.WriteBatch(text, logText, seqs);
    }
    bool WaitWriter() override { return agent_.WaitWriter(); }
    void EndTurn() override { agent_.EndTurn(); }
    bool DeliverPendingFirst(const char* logText, const char* sentText) override {
        return agent_.DeliverPendingFirst(logText, sentText);
    }
    void AddToPending(const std::string& escapedRecord, const std::vector<std::uint64_t>& seqs,
                      bool batchClose) override {
        agent_.AddToPending(escapedRecord, seqs, batchClose);
    }
    void AppendToStandAloneCache(const std::vector<std::string>& lines,
                                 const std::vector<std::uint64_t>& seqs) override {
        agent_.AppendToStandAloneCache(lines, seqs);
    }
    void SavePendingToStandAloneCache() override { agent_.SavePendingToStandAloneCache(); }

    void ToBlocker(const std::vector<BlockerRecord>& records) override { blocker_.SendRecords(records); }
    void ToBlockerDesktop(const std::string& message) override { blocker_.SendDesktopData(message); }
    void ToDesktop(const std::string& message) override { gui_.Send(message); }

private:
    AgentReports& agent_;
    const ReportState& state_;
    BlockerLink& blocker_;
    GuiLink& gui_;
};

}  // namespace

// Several stages share one object by reference: `journal`, `checksums`, `foundGone` and
// `unsettled` are handed to more than one of them, so a note made by one stage is seen by the
// other. The callbacks capture `this`, which stays valid because the context can be neither copied
// nor moved. The install window callbacks and `judgeAgain` close loops between stages, as the
// decision is built after the commands that open its windows and after the new-files stage it
// sends paths back to.
SentryContext::SentryContext(ZezizavConfig c)
    : config(std::move(c)),
      lists(config),
      gui(objects.toDesktop),
      blocker({config, objects.blockerToMain, objects.toBlockerCacheFile, objects.toBlocker, objects.relayToBlocker}),
      mainInterface({objects, handOffs.watch, handOffs.toChecksum, handOffs.fromChecksum,
                     {[this] { return blocker.StartIfIdle(); }, [this] { blocker.StopIfStarted(); }}}),
      watchView(std::make_unique<SentryWatchView>(config, lists, agent)),
      watch{config, drives, *watchView, journal,
            {handOffs.watch, handOffs.newFilesThread, objects.watchCache, objects.watchCacheCopy}, started},
      listCopy(agent.link, lists.set, "list_copy_watch", [this] { SyncListIndexFlags(lists); }),
      largeFiles({drives.table, journal, checksums, lists.fileErrors, handOffs.foundGone, handOffs.unsettled,
                  handOffs.fromChecksum}),
      newFiles({config, drives.table, lists.ignore, lists.fileErrors, lists.whiteLoaded, journal, checksums,
                handOffs.watch, handOffs.toChecksum, handOffs.newFilesThread, handOffs.checksumThread,
                objects.watchCacheCopy, objects.mainToChecksumCacheCopy, largeFiles,
                [this] { WakeDriveWatchThreads(drives); },
                [this] {
                    // Asks for a scan only while `running` is 0, so files arriving during an
                    // updater run add no further requests.
                    if (updaters.running == 0) updaters.RequestScan();
                }}),
      hashAside([this](const std::string& fts, const std::string& path) { return largeFiles.AddIfLarge(fts, path); }),
      checksumThread({config, drives.table, checksums, lists.fileErrors, journal, hashAside, handOffs.toChecksum,
                      handOffs.fromChecksum, handOffs.checksumWait, handOffs.checksumToMain, handOffs.checksumThread,
                      handOffs.mainLoop, handOffs.foundGone, handOffs.unsettled, objects.checksumCacheCopy,
                      objects.mainToChecksumCacheCopy, handOffs.checksumCopyOffset}),
      judgeAgain([this](const std::vector<std::string>& paths) { newFiles.JudgeAgain(paths); }),
      installWindows{[this] { decision.OpenDesktopInstallWindow(); }, [this] { decision.CloseDesktopInstallWindow(); },
                     [this] { decision.CloseInstallWindowWithRecord(); }},
      agentReports({config, objects.reports, reports, journal, handOffs.reportsPending, agent.connected, agent.link,
                    [this] { return lists.copyInProgress(); }}),
      agentCommands({lists, agent, quarantine, gui.quarantineLock(), newFiles.StepLock(), [this] { listCopy.Turn(); },
                     installWindows}),
      reportSink(std::make_unique<LinkedReportSink>(agentReports, reports, blocker, gui)),
      journalTakeUp({config, objects.reports, quarantine, journal, drives.table, drives.walksToTakeUp, reports,
                     checksums, *reportSink}),
      decision({config, lists, journal, quarantine, *reportSink, judgeAgain, drives.table, checksums,
                handOffs.fromChecksum, handOffs.mainLoop, handOffs.foundGone, handOffs.unsettled, handOffs.checksumCopyOffset,
                objects.checksumCacheCopy, gui.quarantineLock(), agent.connected, agent.installWindow,
                {[this](kelvara::lists::InstallWindowState& window) { updaters.FillWindow(window); },
                 [this] { return updaters.running != 0; }, [this] { return updaters.EndTime(); }},
                [this](std::string& item) { return blocker.TakeItem(item); }}),
      guiCommands({config, lists, quarantine, gui.quarantineLock(), [this](const std::string& m) { gui.Send(m); },
                   installWindows,
                   {[this] { updaters.CloseFile(); }, [this] { updaters.Load(config); }}}) {
    // Set in the body because `lists` is built long before `listCopy`, which gives the answer. The
    // watch view and the agent's delivery both ask through this function, so it has to be in place
    // before any thread starts.
    lists.copyInProgress = [this] { return listCopy.copyInProgress(); };
}

// The worker threads use the stages and queues by reference, so they are stopped here, before the
// first member is destroyed.
SentryContext::~SentryContext() { started.StopAll(); }

}  // namespace kelvara::zezizav
