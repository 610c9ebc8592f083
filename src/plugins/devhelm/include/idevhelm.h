// The private interface of the device-control plug-in "devhelm", reached through
// zv::IZarvo::plugin("devhelm") and zv::IPlugin::privateInterface. Each operation acts on
// the view of the given device in that plug-in's main window; the setters return -1 when
// the main window does not exist and 0 otherwise. Any thread may call them.
#pragma once

#include <cstdint>

#include "zv/IObject.h"

namespace zv {
class IDev;
class IMpxFrame;
} // namespace zv

class IDevhelm : public zv::IObject {
public:
    static constexpr uint32_t OBJECT_ID = 1416159780u;

    virtual int showFrame(zv::IDev* dev, zv::IMpxFrame* frame) = 0;
    virtual int setOutputFile(zv::IDev* dev, const char* fileName, bool enabled) = 0;
    virtual int setAcqParams(zv::IDev* dev, int count, double time) = 0;
    virtual int setAcqType(zv::IDev* dev, int type) = 0;
    virtual int setRepeat(zv::IDev* dev, int count, bool enabled) = 0;
    virtual int start(zv::IDev* dev) = 0;
    virtual int stop(zv::IDev* dev) = 0;
    virtual bool isRunning(zv::IDev* dev) = 0;
    virtual int setColorMap(zv::IDev* dev, int colorMap) = 0;
    virtual int setRange(zv::IDev* dev, double min, double max) = 0;
    virtual int setWindowAll(zv::IDev* dev, int enabled) = 0;
    virtual int setCurrentSubFrame(zv::IDev* dev, int index) = 0;
    virtual int setAcqMode(zv::IDev* dev, int mode) = 0;
    virtual int setRepeatFileParams(zv::IDev* dev, unsigned int flags, int digits) = 0;
    virtual int setOutputFlags(zv::IDev* dev, unsigned int flags) = 0;
    virtual int setRefreshParams(zv::IDev* dev, bool refreshDacs, bool refreshPixCfg) = 0;
    virtual int lastAcqResult(zv::IDev* dev) = 0;
    virtual int show(bool visible) = 0;
    // startUnattended (below), with the run's files made in the folder held by the descriptor
    // folder under fileName (a name in it), relative to that descriptor and never through a
    // link, instead of under the view's file name: no name of the folder is looked up again
    // during the run. The descriptor stays the caller's (the run keeps a copy of its own). -1
    // when the main window does not exist or this control cannot run so; a refused start
    // gives startUnattended's codes.
    virtual int startInFolder(zv::IDev* dev, int folder, const char* fileName)
    {
        (void)dev;
        (void)folder;
        (void)fileName;
        return -1;
    }
    // start for a program that no person answers (the remote control): it never asks a
    // question. What the window would ask refuses the start instead, with its reason in the
    // view's messages: ZV_ERR_ALREADY_EXISTS a file of the run exists, ZV_ERR_NO_MEMORY the
    // frames would pass the memory limit, ZV_ERR_WRONG_TYPE pixel data without a pixel file.
    // 0 when the run started or one runs already; -1 without the main window.
    virtual int startUnattended(zv::IDev* dev)
    {
        (void)dev;
        return -1026;
    }

protected:
    ~IDevhelm() = default;
};
