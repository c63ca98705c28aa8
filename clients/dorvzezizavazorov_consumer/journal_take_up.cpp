#include "clients/dorvzezizavazorov_consumer/journal_take_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/report_sink.h"
#include "clients/dorvzezizavazorov_consumer/report_slot.h"
#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"
#include "clients/dorvzezizavazorov_consumer/checksum_wait_queue.h"
#include "quarantine/beneath_drive.h"
#include "quarantine/quarantine.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "lists/list_files.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char* kSrc = "journal_take_up";

std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether a cache file holds the bytes of a put at their place. A put cut
// short leaves part of a line, which is cut off again: the records go whole
// to the cache later.
bool CacheHolds(const std::string& path, const kelvara::sentry::JournalPut& put) {
    const plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= put.before + put.length) {
        std::string bytes(put.length, '\0');
        return ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(put.before)) ==
                   static_cast<ssize_t>(bytes.size()) &&
               kelvara::sentry::WorkJournal::Checksum(bytes) == put.checksum;
    }
    if (size > put.before && ::ftruncate(fd.get(), static_cast<off_t>(put.before)) == 0)
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Cut off the torn end of [%s].", path.c_str());
    return false;
}

std::set<std::string> SavedQueuePaths(const kelvara::zezizav::ZezizavConfig& cfg) {
    std::set<std::string> paths;
    kelvara::lists::ForEachFileLine(cfg.chksmWaitQueueOverflowPath, SIZE_MAX, [&](std::string_view line) {
        if (auto item = kelvara::lists::ExeFileQueue::ParseLine(line)) paths.insert(item->file_path);
        return true;
    });
    return paths;
}

}  // namespace

// A saved offset counts only while its file still reaches that far. What the
// earlier run put into the report memory counts as taken when that memory
// outlived it (kept by the running agent, which reads it).
std::uint64_t JournalTakeUp::OffsetFor(const kelvara::sentry::JournalBacklog& b, const std::string& name,
                                       const std::string& path) {
    auto offsetOf = [&](const std::string& n) {
        const auto it = b.offsets.find(n);
        return it == b.offsets.end() ? std::uint64_t{0} : it->second;
    };
    std::uint64_t offset = offsetOf(name);
    const std::uint64_t sent = offsetOf(name + kSentSuffix);
    if (sent > offset && links_.reportSlot.IsSet() && links_.reportSlot.existed()) offset = sent;
    links_.journal.Offset(name + kSentSuffix, 0);
    if (offset > FileSize(path)) offset = 0;
    links_.journal.Offset(name, offset);
    return offset;
}

kelvara::sentry::JournalChecks TakeUpChecks(kelvara::SlotChannel& reports, ReportSlotAtStart& slot,
                                            const std::vector<std::pair<std::string, std::string>>& cacheFiles,
                                            const kelvara::quarantine::QuarantineConfig& quarantine) {
    using kelvara::sentry::PlacingFound;
    kelvara::sentry::JournalChecks checks;
    checks.putMade = [&reports, &slot, cacheFiles](const kelvara::sentry::JournalPut& put) {
        if (put.where == kelvara::sentry::kJournalReportMemory)
            return ReportSlotHolds(reports, slot, put.before, put.length, put.checksum);
        for (const auto& [name, path] : cacheFiles)
            if (name == put.where) return CacheHolds(path, put);
        return false;
    };
    checks.placed = [quarantine](const kelvara::sentry::JournalPlacing& p,
                                 const kelvara::sentry::JournalHoldNotes& notes) {
        // Its removal takes the name into a holding folder too, noted as any.
        auto config = quarantine;
        config.holdNotes = JournalledHoldNotes(notes);
        const auto found = kelvara::quarantine::FinishPlacedQuarantine(config, p.name, p.dev, p.ino, p.path,
                                                                  p.originalDev, p.originalIno);
        if (!found.placed) return PlacingFound::NotPlaced;
        return found.executableGone ? PlacingFound::ExecutableGone : PlacingFound::ExecutableStays;
    };
    checks.held = [quarantine](const kelvara::sentry::JournalHold& h) {
        return kelvara::quarantine::SettleHeldFile(quarantine, h.held, h.dev, h.ino, h.path);
    };
    return checks;
}

std::vector<std::string> JournalTakeUp::TakeUpEarlierWork() {
    const kelvara::zezizav::ZezizavConfig& cfg = links_.config;
    kelvara::sentry::JournalBacklog backlog;
    // What the report memory holds is looked at before anything changes it.
    ReportSlotAtStart slot = ProbeReportSlot(links_.reportSlot);
    const auto quarantine = links_.quarantine.Config();
    const auto checks =
        TakeUpChecks(links_.reportSlot, slot,
                     {{kEventCacheName, cfg.eventCachePath}, {kBuffCacheName, cfg.buffOverflowPath}}, quarantine);
    const bool opened = links_.journal.Open(cfg.workJournalPath, &backlog, &checks);
    // Held files the journal named are settled; anything else there is only
    // told of, as nothing says where it came from.
    kelvara::quarantine::LogUnknownHeldFiles(quarantine, backlog.held);
    RecoverReportSlot(links_.reportSlot, slot);
    if (!opened) {
        MsLog(kSrc, "main", QPX_LOG_ERROR, "Could not open the work journal [%s]; work in progress is not kept.",
              cfg.workJournalPath.c_str());
        return {};
    }
    if (!backlog.existed) return {};
    for (const std::string* handOff :
         {&cfg.threadBuffOverflowPath, &cfg.threadBuffOverflowCpyPath,
          &cfg.mainToChksmThreadBuffOverflowPath, &cfg.mainToChksmThreadBuffOverflowCpyPath,
          &cfg.chksmThreadBuffOverflowPath, &cfg.chksmThreadBuffOverflowCpyPath})
        std::remove(handOff->c_str());

    // Folders whose walk was cut short are walked again by their drive's
    // watch; one on no drive any more is let go.
    std::vector<std::string> offDrive;
    for (const std::string& folder : backlog.walks)
        (kelvara::quarantine::DriveRootOf(DriveRoots(links_.drives), folder) ? links_.walksToTakeUp : offDrive)
            .push_back(folder);
    links_.journal.Walked(offDrive);
    if (!backlog.walks.empty())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "%zu folder(s) an earlier run was walking are walked again.",
              links_.walksToTakeUp.size());

    links_.reports.eventCacheOffset = OffsetFor(backlog, "MSEC", cfg.eventCachePath);
    links_.reports.buffCacheOffset = OffsetFor(backlog, "MSBUFF", cfg.buffOverflowPath);
    if (!backlog.records.empty()) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "%zu report record(s) of an earlier run go to the message cache file.",
              backlog.records.size());
        for (std::size_t i = 0; i < backlog.records.size(); ++i)
            links_.sink.AddToPending(backlog.records[i], {backlog.recordSeqs[i]});
        links_.sink.SavePendingToStandAloneCache();
    }
    const std::set<std::string> queued = SavedQueuePaths(cfg);
    std::vector<std::string> again;
    std::vector<std::string> judged;
    for (const auto& s : backlog.seen) {
        if (queued.count(s.path)) continue;
        // Judged already, with a record, and unchanged since: not again.
        const auto j = backlog.judged.find(s.path);
        if (j != backlog.judged.end() &&
            BeneathChecksumText(DriveRoots(links_.drives), s.path, &links_.checksums) == j->second)
            judged.push_back(s.path);
        else
            again.push_back(s.path);
    }
    if (!judged.empty()) links_.journal.Done(judged);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "%zu file(s) seen by an earlier run are judged again (%zu wait in the saved queue).",
          again.size(), backlog.seen.size() - again.size());
    return again;
}
