// Answers for the modal dialogs and message boxes that panels and dialogs open: a test sets
// up the answer before the call that opens them.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace devhelmtest {

// Runs step on the first modal widget of type W shown from now on (looked for every 10 ms,
// for at most 10 s). step closes it.
template <class W>
void onModal(std::function<void(W*)> step)
{
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, step, clock] {
        W* widget = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!widget && clock->elapsed() < 10000)
            return;
        timer->stop();
        timer->deleteLater();
        if (widget)
            step(widget);
    });
    timer->start(10);
}

// While it lives, every message box shown is noted ("Title: text") and answered with the
// given button (OK where the box has no such button).
class BoxAnswerer
{
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : mAnswer(answer)
    {
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            seen << box->windowTitle() + ": " + box->text();
            QAbstractButton* button = box->button(mAnswer);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
        });
        mTimer.start(10);
    }
    QStringList seen;

private:
    QMessageBox::StandardButton mAnswer;
    QTimer mTimer;
};

} // namespace devhelmtest
