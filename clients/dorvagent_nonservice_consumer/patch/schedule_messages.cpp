/*
 * Turns server messages into stored schedules and asks the server for the patch of one that is
 * due. The handlers share the schedule list, the cursor and the awaited request in Patch(), and a
 * call starts at most one deployment, through StartDeployment. ProcessAgentSchedules stores the
 * records and leaves the message text behind, which ProcessAgentSchedulesQueued needs to begin a
 * run. A run begun there or in PerformSoftwareUpdate sets the cursor, and ContinueScheduleRun
 * carries it on until no further record is due and the node's status goes back to Ok.
 */
#include "clients/dorvagent_nonservice_consumer/patch/schedule_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "support/encode.h"

namespace kelvara::agent {

namespace {

constexpr std::size_t kMaxDomainAddress = 39;
constexpr std::size_t kMaxFtpUser = 127;
constexpr std::size_t kMaxFtpPassword = 511;
// Records start at field 8 and take 11 fields each, so the second begins at field 19 and two
// records need 30 fields in all.
constexpr int kInitRecordFields = 11;
constexpr int kInitFirstRecord = 8;

// A number field; a non-number reads as 0.
long long Num(const ServerMessage& m, std::size_t i) {
    return m.Number(i, -2147483648LL, 2147483647LL).value_or(0);
}

std::string Upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for a negative char value.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The text fields of a schedule fit their widths.
bool Fits(const Schedule& s) {
    return s.dateScheduled.size() <= kMaxDateScheduled && s.softwareFilename.size() <= kMaxSoftwareFilename &&
           s.softwareFilePath.size() <= kMaxSoftwareFilePath && s.checksumValue.size() <= kMaxChecksumValue &&
           s.cmdLineArgs.size() <= kMaxCmdLineArgs;
}

void LogSchedule(const char* fn, const Schedule& s) {
    AgentLog(fn, "ScheduledUpdateId is: " + std::to_string(s.scheduledUpdateId));
    AgentLog(fn, "AvailabledUpdateId is: " + std::to_string(s.availabledUpdateId));
    AgentLog(fn, "GroupId is: " + std::to_string(s.groupId));
    AgentLog(fn, "DateScheduled is: " + s.dateScheduled);
    AgentLog(fn, "SoftwareFilename is: " + s.softwareFilename);
    AgentLog(fn, "SoftwareFilePath is: " + s.softwareFilePath);
    AgentLog(fn, "ChecksumType is: " + std::to_string(s.checksumType));
    AgentLog(fn, "ChecksumValue is: " + s.checksumValue);
    AgentLog(fn, "CmdLineArgs is: " + s.cmdLineArgs);
    AgentLog(fn, "UpdateOrder is: " + std::to_string(s.updateOrder));
    AgentLog(fn, "GmtOffset is: " + std::to_string(s.gmtOffset));
}

// ReportBusy publishes PatchWork before anything else, while Quiet leaves the node's status to the
// caller; both take a new sequence number. Continuation keeps the current number and publishes no
// node status.
enum class StartKind { ReportBusy, Quiet, Continuation };

// Start of a deployment: the status message with status 7, the patch
// request, and the hold of further server messages.
void StartDeployment(const Schedule& s, int requestType, StartKind kind) {
    ServerSession& session = Session();
    if (kind == StartKind::ReportBusy) UpdateAgentStatus(session.nodeId, AgentStatus::PatchWork);
    const long seq = kind == StartKind::Continuation ? static_cast<long>(session.internalSequence.load())
                                                     : static_cast<long>(session.NextSequence());
    session.softwareStatusId = 7;
    SendScheduleStatus(s, seq, 7, "6000");
    const std::string request = "42|" + std::to_string(seq) + "|" + std::to_string(session.nodeId.load()) + "|" +
                                std::to_string(requestType) + "|0|" + std::to_string(s.scheduledUpdateId) + "|" +
                                s.softwareFilePath + "|" + s.softwareFilename;
    AgentLog("GetPatch", "g_Response is: [" + request + "]");
    PublishMessage(PubTopic::Control, request);
    ServerDispatcher().StartHold();
    // The start time comes from the steady clock, which a change of the system time does not move,
    // so the silence of a transfer can be measured from it.
    Patch().awaited = PatchRequest{s.scheduledUpdateId, requestType, std::chrono::steady_clock::now()};
}

// A date for this node alone (group 0) is read as GMT, a group's date as local time.
// InsertAgentSchedule and UpdateAgentSchedule do not use this helper and read the date as GMT
// whatever the group.
bool DueInRun(const Schedule& s) { return IsScheduleDue(s.dateScheduled, s.groupId == 0, std::time(nullptr)); }

void LogDue(const char* fn, const Schedule& s, bool due) {
    AgentLog(fn, "Schedule->DateScheduled " + s.dateScheduled + (due ? " is not in the future" : " is in the future"));
}

}  // namespace

// Splits the date into up to six numbers and compares it with now in local time, to the second; a
// date equal to now is due. Missing parts stay 0, so a date without a time means midnight, and an
// empty date counts as due.
bool IsScheduleDue(const std::string& date, bool fromGmt, std::time_t now) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    std::size_t n = 0, i = 0;
    while (i < date.size() && n < 6) {
        while (i < date.size() && (date[i] == '-' || date[i] == ':' || date[i] == ' ')) ++i;
        // Separators at the end of the text yield no further number.
        if (i >= date.size()) break;
        const std::size_t end = date.find_first_of("-: ", i);
        const std::string token = date.substr(i, end == std::string::npos ? std::string::npos : end - i);
        v[n++] = std::atoi(token.c_str());
        i = end == std::string::npos ? date.size() : end;
    }
    std::tm t{};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    // The parts are read as GMT and turned into local time, which can move the day: 2024-03-05
    // 23:30:00 becomes 2024-03-06 01:30:00 on a node two hours ahead. Without fromGmt the parts
    // are compared as written.
    if (fromGmt) {
        const std::time_t at = timegm(&t);
        std::tm local{};
        localtime_r(&at, &local);
        t = local;
    }
    std::tm today{};
    localtime_r(&now, &today);
    // Day and time are packed into numbers that sort in time order: 2024-03-05 14:30:00 gives
    // 20240305 and 143000. At 14:29:59 that day time2 is 142959, so the schedule is still in the
    // future; one second later it is due.
    const long long date1 = (t.tm_year + 1900LL) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
    const long long date2 = (today.tm_year + 1900LL) * 10000 + (today.tm_mon + 1) * 100 + today.tm_mday;
    const long time1 = t.tm_hour * 10000L + t.tm_min * 100L + t.tm_sec;
    const long time2 = today.tm_hour * 10000L + today.tm_min * 100L + today.tm_sec;
    return !(date1 > date2 || (date1 == date2 && time1 > time2));
}

// The group id selects the message form, and the sequence number appears twice in both. For
// sequence 15, node 7, schedule 301, update 88, status 7 and code 6000, the node form begins
// 20|15|7|-9999|42|15|1|301|4|7|88|7|6000 and ends with the date and the order.
void SendScheduleStatus(const Schedule& s, long seq, int status, const char* code) {
    const std::string node = std::to_string(Session().nodeId.load());
    const std::string sq = std::to_string(seq);
    std::string text;
    if (s.groupId == 0) {
        text = "20|" + sq + "|" + node + "|-9999|42|" + sq + "|1|" + std::to_string(s.scheduledUpdateId) + "|4|" +
               node + "|" + std::to_string(s.availabledUpdateId) + "|" + std::to_string(status) + "|" + code + "|" +
               s.dateScheduled + "|" + std::to_string(s.updateOrder);
    } else if (s.groupId > 0) {
        // The group form has the group id where the node form has 4 and the node id, so it is one
        // field shorter.
        text = "21|" + sq + "|" + node + "|-9999|43|" + sq + "|1|" + std::to_string(s.scheduledUpdateId) + "|" +
               std::to_string(s.groupId) + "|" + std::to_string(s.availabledUpdateId) + "|" + std::to_string(status) +
               "|" + code + "|" + s.dateScheduled + "|" + std::to_string(s.updateOrder);
    } else {
        // A negative group id publishes nothing and leaves just this log line.
        AgentLog("SendScheduleStatus", "Schedule->GroupId is not valid!", QPX_LOG_ERROR);
        return;
    }
    AgentLog("SendScheduleStatus", "g_Response is: [" + text + "]");
    PublishMessage(PubTopic::Control, text);
}

// Takes over the login data and stores the announced schedules, but starts no deployment; that is
// left to ProcessAgentSchedulesQueued.
void ProcessAgentSchedules(const ServerMessage& m) {
    constexpr const char* fn = "ProcessAgentSchedules";
    AgentLog("ProcessTheMessage", "The agent has initiated connection to the server.", QPX_LOG_INFO);
    // The password field is left out of the log.
    std::string shown;
    for (std::size_t i = 0; i < m.count(); ++i) shown += (i ? "|" : "") + std::string(i == 6 ? "********" : m.Field(i));
    AgentLog(fn, "LocalMessage = [" + shown + "]");
    AgentLog(fn, "ActivityType is: " + std::string(m.Field(0)));
    const auto result = m.Int(2);
    if (!result) {
        AgentLog(fn, "Malformed INITIALIZE_AGENT answer refused.", QPX_LOG_ERROR);
        return;
    }
    if (*result != 0) return;
    const auto node = m.Int(4);
    std::vector<char> password(kMaxFtpPassword + 1, '\0');
    // All checks, the decryption included, come before the first write to the session, so a
    // refused answer leaves the earlier login data as it was. The field count is tested first, as
    // the later conditions read fields up to 6 and the record count is field 7.
    if (m.count() < 8 || !node || m.Field(3).size() > kMaxDomainAddress || m.Field(5).size() > kMaxFtpUser ||
        my_decrypt(std::string(m.Field(6)).c_str(), password.data(), password.size(), FieldCipherKey().c_str()) != 0) {
        AgentLog(fn, "Malformed INITIALIZE_AGENT answer refused.", QPX_LOG_ERROR);
        return;
    }
    ServerSession& s = Session();
    s.domainAddress = std::string(m.Field(3));
    s.ftpAddress = s.domainAddress;
    s.nodeId = *node;
    s.ftpUser = std::string(m.Field(5));
    s.ftpPassword.assign(password.data());
    std::fill(password.begin(), password.end(), '\0');
    AgentLog(fn, "g_NodeId is: " + std::to_string(*node));
    AgentLog(fn, "g_FtpIpAddress is: " + s.ftpAddress);
    AgentLog(fn, "g_FtpUserId is: " + s.ftpUser);

    const long long records = Num(m, 7);
    AgentLog(fn, "NumberOfRecords is: " + std::to_string(records));
    if (records <= 0) return;
    // The whole set is refused if a field is missing: two announced records with 29 fields store
    // nothing. The login data taken over above stays in force.
    if (m.count() < kInitFirstRecord + static_cast<std::size_t>(records) * kInitRecordFields) {
        AgentLog(fn, "The schedule records are incomplete; none is stored.", QPX_LOG_ERROR);
        return;
    }
    PatchState& p = Patch();
    p.processAgentSchedulesWaiting = 1;
    p.processAgentSchedulesQueue = m.text();
    for (long long r = 0; r < records; ++r) {
        // Record r starts at field 8 + 11 * r; for r = 1 that is 19, with its date in field 25.
        const std::size_t f = kInitFirstRecord + static_cast<std::size_t>(r) * kInitRecordFields;
        Schedule sc;
        sc.scheduledUpdateId = static_cast<std::int32_t>(Num(m, f));
        sc.availabledUpdateId = static_cast<std::int32_t>(Num(m, f + 1));
        sc.groupId = static_cast<std::int32_t>(Num(m, f + 2));
        sc.softwareFilePath = std::string(m.Field(f + 3));
        sc.softwareFilename = std::string(m.Field(f + 4));
        sc.cmdLineArgs = std::string(m.Field(f + 5));
        sc.dateScheduled = std::string(m.Field(f + 6));
        sc.checksumType = static_cast<std::uint8_t>(Num(m, f + 7));
        sc.checksumValue = Upper(m.Field(f + 8));
        sc.updateOrder = static_cast<std::int32_t>(Num(m, f + 9));
        sc.gmtOffset = static_cast<std::int32_t>(Num(m, f + 10));
        // An over-long record is skipped alone and the others are kept, so the list can hold fewer
        // records than were announced.
        if (!Fits(sc)) {
            AgentLog(fn, "A schedule record with an over-long field was refused.", QPX_LOG_ERROR);
            continue;
        }
        p.schedules.Store(std::move(sc));
    }
    // This is published even if all records were refused; ProcessAgentSchedulesQueued then sets
    // the status back.
    UpdateAgentStatus(s.nodeId, AgentStatus::PatchWork);
    for (const Schedule& sc : p.schedules) LogSchedule(fn, sc);
}

// Second half of the login answer: starts the first due schedule in list order and sets the cursor
// on it, or reports Ok if none is due.
void ProcessAgentSchedulesQueued() {
    constexpr const char* fn = "ProcessAgentSchedulesQueued";
    PatchState& p = Patch();
    if (!p.processAgentSchedulesQueue) {
        AgentLog(fn, "Data processing error occurred! ", QPX_LOG_ERROR);
        return;
    }
    const ServerMessage m(std::move(*p.processAgentSchedulesQueue));
    // Moving the text out does not empty the optional, so it is reset here; a second call without
    // a new answer then ends in the error branch above.
    p.processAgentSchedulesQueue.reset();
    if (Num(m, 2) != 0) return;
    const long long announced = Num(m, 7);
    AgentLog(fn, "NumberOfRecords is: " + std::to_string(announced));
    // The run covers what the list really holds, which may include schedules stored earlier and
    // lacks the refused ones, so the announced number is not used for it.
    const int n = p.schedules.count();
    AgentLog(fn, "NumberOfRecords is: " + std::to_string(n));
    const int node = Session().nodeId;
    if (n > 0) {
        UpdateAgentStatus(node, AgentStatus::PatchWork);
        int i = 0;
        for (auto it = p.schedules.begin(); it != p.schedules.end() && i < n; ++it, ++i) {
            const bool due = DueInRun(*it);
            LogDue(fn, *it, due);
            if (!due) continue;
            StartDeployment(*it, kRequestRun, StartKind::Quiet);
            // With three records and the second one due, the cursor holds index 1 of 3, and
            // ContinueScheduleRun goes on at index 2. The date is empty because the record was
            // chosen by its due time.
            p.cursor = ScheduleRunCursor{i, n, {}, true};
            return;
        }
        UpdateAgentStatus(node, AgentStatus::Ok);
    } else if (announced > 0) {
        // The list is empty although records were announced, so the PatchWork status sent when the
        // answer came in has to be taken back.
        UpdateAgentStatus(node, AgentStatus::Ok);
    }
}

// Looks from next onward for another due schedule and returns true once its deployment is started.
// The index counts places in the run as it began: with 3 records and index 0 finished, it becomes
// 1, then 2 if that record is not due, and stays 2 if the last one is started.
bool ContinueScheduleRun(ScheduleList::Iterator next) {
    constexpr const char* fn = "ProcessAgentSchedulesComplete";
    PatchState& p = Patch();
    // After Reset both numbers are -1, so the index becomes 0, the loop does not run and the call
    // ends with the Ok status.
    ++p.cursor.index;
    for (auto it = next; p.cursor.index < p.cursor.numberOfRecords && it != p.schedules.end(); ++it) {
        AgentLog(fn, "i is: [" + std::to_string(p.cursor.index) + "]");
        AgentLog(fn, "NumberOfRecords is: [" + std::to_string(p.cursor.numberOfRecords) + "]");
        const bool due = DueInRun(*it);
        LogDue(fn, *it, due);
        if (due) {
            StartDeployment(*it, kRequestRun, StartKind::Continuation);
            // From here on records are chosen by due time, also in a run that
            // PerformSoftwareUpdate began with a date.
            p.cursor.scheduleDate.clear();
            p.cursor.hasSchedule = true;
            return true;
        }
        ++p.cursor.index;
    }
    p.cursor.Reset();
    UpdateAgentStatus(Session().nodeId, AgentStatus::Ok);
    return false;
}

// Stores one schedule and starts it at once if it is due; the run cursor is not touched.
void InsertAgentSchedule(const ServerMessage& m) {
    constexpr const char* fn = "InsertAgentSchedule";
    AgentLog(fn, "ResponseType is: " + std::string(m.Field(0)));
    if (m.count() < 14) {
        AgentLog(fn, "Malformed INSERT_SCHEDULE message refused.", QPX_LOG_ERROR);
        return;
    }
    Schedule sc;
    sc.scheduledUpdateId = static_cast<std::int32_t>(Num(m, 2));
    sc.availabledUpdateId = static_cast<std::int32_t>(Num(m, 3));
    sc.groupId = static_cast<std::int32_t>(Num(m, 4));
    AgentLog(fn, "NodeId is: " + std::string(m.Field(5)));
    sc.dateScheduled = std::string(m.Field(6));
    sc.softwareFilename = std::string(m.Field(7));
    sc.softwareFilePath = std::string(m.Field(8));
    sc.checksumType = static_cast<std::uint8_t>(Num(m, 9));
    sc.checksumValue = Upper(m.Field(10));
    sc.cmdLineArgs = std::string(m.Field(11));
    sc.updateOrder = static_cast<std::int32_t>(Num(m, 12));
    sc.gmtOffset = static_cast<std::int32_t>(Num(m, 13));
    if (!Fits(sc)) {
        AgentLog(fn, "INSERT_SCHEDULE with an over-long field refused.", QPX_LOG_ERROR);
        return;
    }
    PatchState& p = Patch();
    // The record has been moved into the list, so everything below reads it through the iterator
    // and not through sc.
    auto it = p.schedules.Store(std::move(sc));
    LogSchedule(fn, *it);
    if (IsScheduleDue(it->dateScheduled, true, std::time(nullptr))) {
        AgentLog(fn, "Schedule->DateScheduled " + it->dateScheduled + " GMT is NOT in the future");
        StartDeployment(*it, kRequestInsert, StartKind::ReportBusy);
    } else {
        AgentLog(fn, "Schedule->DateScheduled " + it->dateScheduled + " GMT is in the future");
    }
    AgentLog(fn, "g_ScheduleListCounter is: " + std::to_string(p.schedules.count()));
}

// Changes the date and order of a stored schedule and starts it if the new date is due. The list
// is sorted by id, which stays the same, so the record keeps its place.
void UpdateAgentSchedule(const ServerMessage& m) {
    constexpr const char* fn = "UpdateAgentSchedule";
    AgentLog(fn, "ResponseType is: " + std::string(m.Field(0)));
    PatchState& p = Patch();
    if (p.schedules.count() <= 0) {
        AgentLog(fn, "g_ScheduleListCounter <= 0!!");
        return;
    }
    // The date's width is checked before the lookup, so a refused message changes no record.
    if (m.count() < 6 || m.Field(4).size() > kMaxDateScheduled) {
        AgentLog(fn, "Malformed UPDATE_SCHEDULE message refused.", QPX_LOG_ERROR);
        return;
    }
    auto it = p.schedules.Find(static_cast<std::int32_t>(Num(m, 2)));
    if (it == p.schedules.end()) {
        AgentLog(fn, "Schedule NOT Found!");
        return;
    }
    AgentLog(fn, "ScheduledUpdateId match!");
    it->dateScheduled = std::string(m.Field(4));
    it->updateOrder = static_cast<std::int32_t>(Num(m, 5));
    if (IsScheduleDue(it->dateScheduled, true, std::time(nullptr))) {
        AgentLog(fn, "Schedule->DateScheduled " + it->dateScheduled + " GMT is NOT in the future");
        StartDeployment(*it, kRequestUpdate, StartKind::ReportBusy);
    } else {
        AgentLog(fn, "Schedule->DateScheduled " + it->dateScheduled + " is in the future");
    }
}

// Removes the first record with the given id; an unknown id changes nothing, and no answer is
// published in either case.
void DeleteAgentSchedule(const ServerMessage& m) {
    constexpr const char* fn = "DeleteAgentSchedule";
    AgentLog(fn, "ResponseType is: " + std::string(m.Field(0)));
    AgentLog(fn, "InternalSeqNbr is: " + std::string(m.Field(1)));
    AgentLog(fn, "ScheduledUpdateId is: " + std::string(m.Field(2)));
    PatchState& p = Patch();
    auto it = p.schedules.Find(static_cast<std::int32_t>(Num(m, 2)));
    if (it == p.schedules.end()) return;
    AgentLog(fn, "Calling DeleteScheduleInfo(p);");
    p.schedules.Take(it);
    AgentLog(fn, "Return from DeleteScheduleInfo(p);");
}

// Starts the first schedule whose date text equals the requested one, whether or not it is due.
// The status goes out for the node id in the message, not for the session's.
void PerformSoftwareUpdate(const ServerMessage& m) {
    constexpr const char* fn = "PerformSoftwareUpdate";
    const int node = static_cast<int>(Num(m, 2));
    const std::string date(m.Field(3));
    PatchState& p = Patch();
    const int n = p.schedules.count();
    if (n > 0) UpdateAgentStatus(node, AgentStatus::PatchWork);
    bool sent = false;
    int i = 0;
    for (auto it = p.schedules.begin(); it != p.schedules.end() && i < n; ++it, ++i) {
        // The texts are compared character by character, so 2024-03-05 14:30 does not match
        // 2024-03-05 14:30:00.
        if (it->dateScheduled != date) continue;
        StartDeployment(*it, kRequestPerform, StartKind::Quiet);
        p.cursor = ScheduleRunCursor{i, n, date, true};
        sent = true;
        break;
    }
    AgentLog(fn, "MessageSent is: [" + std::to_string(sent ? 1 : 0) + "]");
    // This also covers an empty list, for which no PatchWork status was sent before.
    if (!sent) {
        UpdateAgentStatus(node, AgentStatus::Ok);
        AgentLog(fn, "After UpdateAgentStatus(NodeId, AGENT_STATUS_AOK);");
    }
    AgentLog("ProcessTheMessage", "After PERFORM_SOFTWARE_UPDATE", QPX_LOG_INFO);
}

}  // namespace kelvara::agent
