#include "guitest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

namespace guitest {

std::string configHome()
{
    static std::string path = [] {
        char pattern[] = "/tmp/zvguitestXXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return path;
}

QApplication& app()
{
    static QApplication* instance = [] {
        if (!getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        static int argc = 1;
        static char name[] = "test_app_gui";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

ScriptedUser::ScriptedUser()
{
    mTimer.setInterval(20);
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] { poll(); });
    mTimer.start();
}

ScriptedUser::~ScriptedUser() = default;

ScriptedUser& ScriptedUser::then(Step step)
{
    mSteps.push_back(std::move(step));
    return *this;
}

void ScriptedUser::poll()
{
    if (mSteps.empty() || mBusy)
        return;
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == mLast.data() || !modal->isVisible())
        return;
    mLast = modal;
    Step step = std::move(mSteps.front());
    mSteps.pop_front();
    seen.push_back(modal->windowTitle());
    mBusy = true;
    // Outside the timer's own call: a step that opens a further modal dialog runs its loop,
    // in which this timer must fire again.
    QPointer<QWidget> target = modal;
    QTimer::singleShot(0, this, [this, target, step] {
        mBusy = false;
        if (target)
            step(target.data());
    });
}

bool runOnWorker(const std::function<void()>& body, int timeoutMs)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([body, done] {
        body();
        done->store(true);
    });
    if (!waitFor([&] { return done->load(); }, timeoutMs)) {
        ADD_FAILURE() << "worker call did not return within " << timeoutMs << " ms";
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void clickButton(QWidget* dialog, const QString& text)
{
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->text().remove(QLatin1Char('&')) == text && button->isVisible()) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString() << " in " << dialog->windowTitle().toStdString();
}

} // namespace guitest
