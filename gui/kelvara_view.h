// What the four views share: the initialised flag that commands check, and
// the initial update the shell runs once the view sits in its frame.
#pragma once

#include <QWidget>

class CKelvaraApp;

class KelvaraView : public QWidget {
public:
    explicit KelvaraView(CKelvaraApp& app) : app_(app) {}
    virtual void OnInitialUpdate() = 0;
    bool initialised() const { return initialised_; }

protected:
    CKelvaraApp& app_;
    bool initialised_ = false;
};
