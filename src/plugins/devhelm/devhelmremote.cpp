#include "devhelmremote.h"

#include "devctrlmpx.h"
#include "devview.h"
#include "zv/IDevMpx.h"
#include "zverrors.h"

#include <QString>

#include <cmath>

namespace PluginDevhelm {

template <typename Op>
int DevhelmRemote::forward(zv::IDev* dev, Op op)
{
    if (!hasWindow())
        return -1;
    if (dev)
        withView(dev, [&](DevViewMpx* view) { op(view); });
    return 0;
}

int DevhelmRemote::showFrame(zv::IDev* dev, zv::IMpxFrame* frame)
{
    return forward(dev, [&](DevViewMpx* v) { v->showFrame(frame); });
}

int DevhelmRemote::setOutputFile(zv::IDev* dev, const char* fileName, bool enabled)
{
    return forward(dev, [&](DevViewMpx* v) { v->setOutputParams(fileName, enabled); });
}

int DevhelmRemote::setAcqParams(zv::IDev* dev, int count, double time)
{
    if (!hasWindow())
        return -1;
    // Values the device would refuse at the start are refused now, with its code and its
    // words in the view's messages: a panel that showed them would only fail when run. A
    // time of 0 stays for devices that run data-driven (until stopped).
    int rc = 0;
    if (dev)
        withView(dev, [&](DevViewMpx* v) {
            zv::IDevMpx* mpx = v->controller() ? v->controller()->devMpx() : nullptr;
            QString refused;
            if (count <= 0) {
                refused = QStringLiteral("Invalid acquisition count %1 (it must be at least 1)").arg(count);
            } else if (mpx) {
                const double minimum = mpx->acqTimeMin(), maximum = mpx->acqTimeMax();
                const bool untilStopped = time == 0.0 && (mpx->supportedAcqTypes() & ZV_ACQTYPE_DATADRIVEN);
                if (!untilStopped && !(std::isfinite(time) && time >= minimum && time <= maximum))
                    refused = QString::asprintf("Invalid Acquisition Time %g s (Minimal: %g s, Maximal: %g)", time,
                                                minimum, maximum);
            }
            if (!refused.isEmpty()) {
                rc = ZV_ERR_INVALID_ARG;
                emit v->sigLogEvent(1, refused);
                return;
            }
            v->setAcqParams(count, time);
        });
    return rc;
}

int DevhelmRemote::setAcqType(zv::IDev* dev, int type)
{
    return forward(dev, [&](DevViewMpx* v) { v->setAcqType(type); });
}

int DevhelmRemote::setRepeat(zv::IDev* dev, int count, bool enabled)
{
    return forward(dev, [&](DevViewMpx* v) { v->setRepeatParams(count, enabled); });
}

namespace {

// A start for a program: a refusal is said in the view's messages as well, where the person
// at the window sees why the run did not come.
int startForProgram(DevViewMpx* view)
{
    QString refusal;
    const int rc = view->startUnattended(&refusal);
    if (rc != 0)
        emit view->sigLogEvent(1, QString("Remote start refused: %1").arg(refusal));
    return rc;
}

} // namespace

int DevhelmRemote::start(zv::IDev* dev)
{
    return forward(dev, [](DevViewMpx* v) { v->start(); });
}

int DevhelmRemote::startUnattended(zv::IDev* dev)
{
    int rc = 0;
    const int forwarded = forward(dev, [&](DevViewMpx* v) { rc = startForProgram(v); });
    return forwarded != 0 ? forwarded : rc;
}

int DevhelmRemote::startInFolder(zv::IDev* dev, int folder, const char* fileName)
{
    if (folder < 0 || !fileName || !*fileName)
        return -1;
    int rc = 0;
    const int forwarded = forward(dev, [&](DevViewMpx* v) {
        DevCtrlMpx* ctrl = v->controller();
        if (!ctrl || ctrl->setRunFolder(folder, fileName) != 0) {
            rc = -1;
            return;
        }
        rc = startForProgram(v);
        // A start the view did not take leaves nothing for a later one.
        ctrl->setRunFolder(-1, nullptr);
    });
    return forwarded != 0 ? forwarded : rc;
}

int DevhelmRemote::stop(zv::IDev* dev)
{
    return forward(dev, [](DevViewMpx* v) { v->stop(); });
}

bool DevhelmRemote::isRunning(zv::IDev* dev)
{
    bool running = false;
    forward(dev, [&](DevViewMpx* v) { running = v->isRunning(); });
    return running;
}

int DevhelmRemote::setColorMap(zv::IDev* dev, int colorMap)
{
    return forward(dev, [&](DevViewMpx* v) { v->setColorMap(colorMap); });
}

int DevhelmRemote::setRange(zv::IDev* dev, double min, double max)
{
    return forward(dev, [&](DevViewMpx* v) { v->setRange(min, max); });
}

int DevhelmRemote::setWindowAll(zv::IDev* dev, int enabled)
{
    return forward(dev, [&](DevViewMpx* v) { v->setWindowAll(enabled != 0); });
}

int DevhelmRemote::setCurrentSubFrame(zv::IDev* dev, int index)
{
    return forward(dev, [&](DevViewMpx* v) { v->setCurrentSubFrame(index); });
}

int DevhelmRemote::setAcqMode(zv::IDev* dev, int mode)
{
    return forward(dev, [&](DevViewMpx* v) { v->setAcqMode(mode); });
}

int DevhelmRemote::setRepeatFileParams(zv::IDev* dev, unsigned int flags, int digits)
{
    return forward(dev, [&](DevViewMpx* v) { v->setRepeatFileParams(flags, digits); });
}

int DevhelmRemote::setOutputFlags(zv::IDev* dev, unsigned int flags)
{
    return forward(dev, [&](DevViewMpx* v) { v->setOutputFlags(flags); });
}

int DevhelmRemote::setRefreshParams(zv::IDev* dev, bool refreshDacs, bool refreshPixCfg)
{
    return forward(dev, [&](DevViewMpx* v) { v->setRefreshParams(refreshDacs, refreshPixCfg); });
}

int DevhelmRemote::lastAcqResult(zv::IDev* dev)
{
    int result = 0;
    forward(dev, [&](DevViewMpx* v) { result = v->lastAcqResult(); });
    return result;
}

} // namespace PluginDevhelm
