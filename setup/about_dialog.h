// The setup programs' About box: a caption, one line of text and "OK".
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara::setup {

class CAboutDlg : public QDialog {
public:
    CAboutDlg(const QString& caption, const QString& text, QWidget* parent = nullptr) : QDialog(parent) {
        setWindowTitle(caption);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(text, this));
        auto* ok = new QPushButton("OK", this);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        layout->addWidget(ok);
    }
};

}  // namespace kelvara::setup
