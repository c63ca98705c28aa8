// Message boxes of the setup programs.
#pragma once

#include <QMessageBox>

#include "setup/setup_actions.h"

namespace kelvara::setup {

// Each call blocks until the user closes the box, which is how the setup steps wait for an answer.
// A QApplication must exist first.
class MessageBoxPrompter : public Prompter {
public:
    explicit MessageBoxPrompter(QWidget* parent) : parent_(parent) {}
    bool AskYesNo(const std::string& caption, const std::string& text) override {
        // Escape or closing the box counts as No, so true needs a pressed Yes.
        return QMessageBox::question(parent_, QString::fromStdString(caption), QString::fromStdString(text),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    void Inform(const std::string& caption, const std::string& text) override {
        QMessageBox::information(parent_, QString::fromStdString(caption), QString::fromStdString(text));
    }
    void Error(const std::string& caption, const std::string& text) override {
        QMessageBox::critical(parent_, QString::fromStdString(caption), QString::fromStdString(text));
    }

private:
    // Not owned; null gives boxes without a parent window.
    QWidget* parent_;
};

}  // namespace kelvara::setup
