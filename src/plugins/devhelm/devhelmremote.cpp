#include "devhelmremote.h"

#include "devview.h"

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
    return forward(dev, [&](DevViewMpx* v) { v->setAcqParams(count, time); });
}

int DevhelmRemote::setAcqType(zv::IDev* dev, int type)
{
    return forward(dev, [&](DevViewMpx* v) { v->setAcqType(type); });
}

int DevhelmRemote::setRepeat(zv::IDev* dev, int count, bool enabled)
{
    return forward(dev, [&](DevViewMpx* v) { v->setRepeatParams(count, enabled); });
}

int DevhelmRemote::start(zv::IDev* dev)
{
    return forward(dev, [](DevViewMpx* v) { v->start(); });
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
