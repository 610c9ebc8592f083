// Answers the modal windows that code under test opens (file dialogs, message boxes), one
// step per window in the order they appear, from a timer on the GUI thread. Also the steps
// used most: choose files in a file dialog, type a save name, record and close a message box.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>

namespace devhelmtest {

class ModalScript
{
public:
    ModalScript()
    {
        mTimer.setInterval(10);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
        mTimer.start();
    }
    // The next modal window gets step.
    ModalScript& then(std::function<void(QWidget*)> step)
    {
        mSteps.push_back(std::move(step));
        return *this;
    }
    // Steps still waiting for their window.
    size_t pending() const { return mSteps.size(); }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == mLast.data() || mSteps.empty())
            return;
        mLast = w;
        auto step = std::move(mSteps.front());
        mSteps.pop_front();
        step(w);
    }

    QTimer mTimer;
    std::deque<std::function<void(QWidget*)>> mSteps;
    QPointer<QWidget> mLast;
};

// Picks the files (names in folder) in an open-files dialog and accepts it.
inline std::function<void(QWidget*)> chooseFiles(const QString& folder, const QStringList& names)
{
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return;
        dialog->setDirectory(folder);
        QString typed;
        for (const QString& name : names)
            typed += "\"" + name + "\" ";
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed.trimmed());
        static_cast<QDialog*>(dialog)->accept();
    };
}

// Types path into a save dialog and accepts it.
inline std::function<void(QWidget*)> typeSaveName(const QString& path)
{
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return;
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
    };
}

inline std::function<void(QWidget*)> cancelDialog()
{
    return [](QWidget* w) {
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
    };
}

// Records the box's title and text and presses its Ok button.
inline std::function<void(QWidget*)> readMessage(QString* title, QString* text)
{
    return [=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return;
        *title = box->windowTitle();
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    };
}

// Runs step on the window when it is a W; the step closes it.
template <class W>
std::function<void(QWidget*)> onWindow(std::function<void(W*)> step)
{
    return [step](QWidget* w) {
        if (auto* widget = qobject_cast<W*>(w))
            step(widget);
    };
}

// While it lives, every message box is noted in seen ("Title: text") and answered with the
// button (Ok where the box has no such button).
class BoxAnswerer
{
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : mAnswer(answer) { arm(); }
    QStringList seen;

private:
    void arm()
    {
        mScript.then([this](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                seen << box->windowTitle() + ": " + box->text();
                QAbstractButton* button = box->button(mAnswer);
                if (!button)
                    button = box->button(QMessageBox::Ok);
                if (button)
                    button->click();
            }
            arm();
        });
    }

    QMessageBox::StandardButton mAnswer;
    ModalScript mScript;
};

} // namespace devhelmtest
