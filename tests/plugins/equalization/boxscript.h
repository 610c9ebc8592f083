// Answers a modal message box for a test: armed before the step that opens it.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

#include "eqhost.h"

namespace eqtest {

// Answers the next modal message box: armed before the step that opens it, a timer reads and
// closes it from inside the box's own event loop. wait() bounds the whole step.
class BoxScript : public QObject
{
public:
    BoxScript()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                text = box->text().toStdString();
                title = box->windowTitle().toStdString();
                box->done(QMessageBox::Ok);
            } else {
                other = modal->metaObject()->className();
                modal->close();
            }
            done = true;
            timer.stop();
        });
        timer.start();
    }
    // The box's text, or "" (with a failure naming what came instead) after timeoutMs.
    std::string wait(int timeoutMs)
    {
        if (!waitUntil([&] { return done; }, timeoutMs))
            ADD_FAILURE() << "no message box within " << timeoutMs << " ms";
        if (!other.empty())
            ADD_FAILURE() << "a " << other << " came instead of the message box";
        timer.stop();
        return text;
    }
    QTimer timer;
    bool done = false;
    std::string text, title, other;
};

} // namespace eqtest
