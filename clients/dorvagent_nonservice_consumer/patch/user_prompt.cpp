/*
 * Asks the desktop user for consent by starting askuser repeatedly and polling a response file. An
 * answer already waiting is taken at once; otherwise the answer file is created, and each turn
 * starts a prompt if one is due, waits, and reads the response file again. The first non-empty
 * word decides, and the file is then emptied. The response file must exist beforehand, since a
 * failed open ends the attempt.
 */
#include "clients/dorvagent_nonservice_consumer/patch/user_prompt.h"

#include <cstdio>
#include <optional>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "platform/process.h"
#include "platform/clock.h"

namespace kelvara::agent {

namespace {

constexpr const char* kFn = "BeginInteractiveWin32";

// The first blank-delimited word of the response file (at most 255
// characters); nullopt when the file cannot be opened.
std::optional<std::string> ReadWord(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        AgentLog(kFn, path + " can't be opened.", QPX_LOG_ERROR);
        return std::nullopt;
    }
    char buf[256] = {};
    // An empty file gives an empty word, meaning no answer yet, unlike a file that can't be
    // opened; 255 leaves room for the terminator.
    if (std::fscanf(f, "%255s", buf) != 1) buf[0] = '\0';
    std::fclose(f);
    std::string word = buf;
    AgentLog(kFn, "localBufferSize is: [" + std::to_string(word.size()) + "]");
    return word;
}

// Takes the answer and empties the file for the next deployment.
bool TakeAnswer(const std::string& path, const std::string& word) {
    AgentLog(kFn, "Buffer is: " + word);
    if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
    // The letter counts anywhere in the word, so "yes" agrees, while "n" or "Y" refuses.
    return word.find('y') != std::string::npos;
}

bool StartPrompt(const PromptConfig& c, const std::string& response, const std::string& answer) {
    // Buffered output is written out first, so that a child can't repeat it.
    std::fflush(nullptr);
    const std::vector<std::string> argv{c.askuserPath, "15", response, answer};
    AgentLog(kFn, c.askuserPath + " 15 \"" + response + "\" \"" + answer + "\"");
    plat::SpawnOptions o;
    o.workingDirectory = c.installDir;
    plat::ChildProcess child = plat::Spawn(argv, o);
    if (!child.valid()) {
        AgentLog(kFn, c.askuserPath + " failed to start.", QPX_LOG_ERROR);
        return false;
    }
    AgentLog(kFn, c.askuserPath + " successfully started.");
    child.Detach();  // the box stays up until the user answers it
    return true;
}

}  // namespace

bool BeginInteractive(const PromptConfig& c) {
    const std::string response = c.installDir + kResponseFileName;
    const std::string answer = c.installDir + kAnswerFileName;
    auto word = ReadWord(response);
    if (!word) return false;
    if (!word->empty()) return TakeAnswer(response, *word);
    AgentLog(kFn, "FilenameWithPath is: " + response);
    AgentLog(kFn, "FilenameAnswerWithPath is: " + answer);
    if (std::FILE* f = std::fopen(answer.c_str(), "w")) {
        std::fclose(f);
    } else {
        AgentLog(kFn, answer + " can't be created.", QPX_LOG_ERROR);
        return false;
    }
    int turn = 0, prompts = 0, interval = c.firstInterval;
    for (;;) {
        // Prompts run detached, so those that have ended are collected here once a turn.
        plat::ReapDetachedChildren();
        AgentLog(kFn, "WallTimer is: [" + std::to_string(turn) + "]");
        AgentLog(kFn, "WallTimerInterval is: [" + std::to_string(interval) + "]");
        AgentLog(kFn, "WallTimerNotificationsCount is: [" + std::to_string(prompts) + "]");
        if (prompts >= c.maxPrompts) {
            AgentLog(kFn, "Notification ended.");
            return false;
        }
        // With the defaults a turn is 10 waits of 1000 ms, so prompts 1 to 6 come about 60 seconds
        // apart; the sixth sets the interval to 360 turns, and prompt 7 follows about an hour
        // later.
        if (turn == interval) turn = 0;
        if (turn == 0) {
            ++prompts;
            if (!StartPrompt(c, response, answer)) return false;
            if (prompts == c.firstPrompts) interval = c.laterInterval;
        }
        for (int i = 0; i < c.waitsPerTurn; ++i) {
            plat::Sleep(c.secondMs);
            if (c.stopRequested && c.stopRequested()) {
                if (c.onStop) c.onStop();
                return false;
            }
        }
        ++turn;
        word = ReadWord(response);
        if (!word) return false;
        if (!word->empty()) return TakeAnswer(response, *word);
    }
}

}  // namespace kelvara::agent
