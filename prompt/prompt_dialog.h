// The question box, shown by the dialog process as the desktop user: no
// owner window, caption and text of the prompt, Yes, No and Cancel, the
// warning icon, Yes as the default button.
#pragma once

#include <QMessageBox>
#include <functional>
#include <memory>

#include "prompt/prompt_text.h"

namespace kelvara::prompt {

std::unique_ptr<QMessageBox> MakePromptBox();

// Shows the box and waits for the user; `onShown` runs once it is up (tests
// answer through it). Closing the box counts as Cancel.
PromptAnswer ShowPromptBox(const std::function<void(QMessageBox&)>& onShown = {});

// The dialog process: shows the box and ends with the answer as exit code.
// With KELVARA_PROMPT_TEST=1 it clicks the button KELVARA_PROMPT_TEST_ANSWER
// names (yes, no, cancel) as soon as the box shows.
int RunPromptDialog(int argc, char** argv);

}  // namespace kelvara::prompt
