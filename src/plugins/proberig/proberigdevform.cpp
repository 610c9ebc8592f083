#include "proberigdevform.h"

#include <exception>

#include "aproberig.h"
#include "testlog.h"

namespace PluginProberig {

ProberigDevForm::ProberigDevForm(QWidget* parent, zv::IZarvo* core, zv::IDev*, QISettings*)
    : gengui::GenerativeGui(parent), core(core)
{
}

void TestThread::run()
{
    std::lock_guard<std::mutex> running(runLock);
    if (!test)
        return;
    // A failing run still ends with its key, so that the window returns to idle and shows
    // what is left; the failure itself is in the test log already.
    try {
        test->start();
    } catch (const std::exception& error) {
        logError(std::string("test run failed: ") + error.what());
    }
    emit sigFinished(QString::fromStdString(test->defaultKey()));
}

} // namespace PluginProberig
