// How the agent ends: the service host's stop and shutdown requests through
// the control file "ostrelsvc_ctrl", the restart that the agent asks of the
// service host (control 140, then the stop control), and the stop that a
// signal asked for. Every end goes through one exit routine that reports,
// joins and closes what the agent holds before the process ends.
//
// All of it runs on the main thread; the signal handler only sets the flag
// that CheckForTermination looks at.
#pragma once

#include <functional>
#include <string>

#include "channels/local_channels.h"

namespace kelvara::agent {

inline constexpr const char* kControlFileName = "ostrelsvc_ctrl";
inline constexpr const char* kAgentServiceName = "ostrelsvc";
inline constexpr plat::DWORD SERVICE_CONTROL_RESTART = 140;

struct StopTimings {
    plat::DWORD pauseMs = 1000;      // before the control file is deleted
    plat::DWORD lockWaitMs = 2000;   // the control-file lock
    int stopRequestWaits = 20;       // StopTheAgent's waits for a stop request
    plat::DWORD stopRequestWaitMs = 1000;
};

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitStartUpFailure = 1;  // also after a stop signal

class AgentStop {
public:
    // controlFile: the control file's path. closeAll: everything the agent
    // holds (threads joined, pending reports delivered, objects closed); run
    // once before the process ends.
    void Configure(std::string controlFile, std::function<void()> closeAll);
    void SetTimings(const StopTimings& t) { timings_ = t; }

    // The control-file lock "Global\KVCTLM", shared with the Zezizav Azorov.
    bool CreateControlFileLock();
    // A control file left from an earlier run is deleted unread.
    void RemoveLeftoverControlFile();

    // 1 when a stop or shutdown request was found and acted on (status sent,
    // file deleted), else 0. A stop signal does not return.
    int CheckForTermination();
    [[noreturn]] void StopTheAgent();
    [[noreturn]] void RestartAgent();
    [[noreturn]] void Exit(int code);

private:
    [[noreturn]] void AskServiceForRestart();
    [[noreturn]] void EndOnSignal();
    void ActOnWord(const std::string& word);
    void DeleteControlFile(bool underLock);

    std::string controlFile_;
    std::function<void()> closeAll_;
    StopTimings timings_;
    ChannelMutex controlLock_;  // g_KVControlFile_MUTEX
    bool exiting_ = false;
};

AgentStop& Stop();

}  // namespace kelvara::agent
