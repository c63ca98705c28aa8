// The two files through which the prompt answers the agent. The agent creates
// the answer file (a marker) before it starts the prompt; a Yes or Cancel is
// written to the response file only while the marker exists, and the marker
// is deleted once the response file is written and closed. Of several
// prompts for one marker only the first Yes or Cancel is written.
//
// The response file is written by the path given, but never through a
// symbolic link, into a FIFO or device, or into a file with other hard links:
// such a file counts as one that cannot be opened for writing.
#pragma once

#include <string>

#include "prompt/prompt_text.h"

namespace kelvara::prompt {

enum class AnswerOutcome {
    Written,          // response file holds the letter, answer file deleted
    NotAnswered,      // No, or no box: nothing touched
    AnswerFileGone,   // the answer is dropped: nothing touched
    ResponseRefused,  // response file could not be written: answer file stays
};

// A file or directory of that name (not followed when it is a link); a FIFO,
// socket or device does not count.
bool AnswerFileExists(const std::string& path);

AnswerOutcome RecordAnswer(PromptAnswer answer, const std::string& responsePath, const std::string& answerPath);

}  // namespace kelvara::prompt
