#include "recdevhelm.h"

#include <mutex>

#include "zv/IDev.h"
#include "zv/IZvPlugin.h"

namespace {

std::string nameOf(zv::IDev* dev)
{
    zv::_DevInfo info{};
    if (!dev || dev->deviceInfo(&info) != 0 || !info.name)
        return "?";
    return info.name;
}

class Recorder final : public RecordingDevhelm, public zv::IZvPlugin {
public:
    // zv::IZvPlugin
    int initialize(zv::IZarvo*) override { return 0; }
    int onStart() override { return 0; }
    int onClose() override { return 0; }
    const char* name() const override { return "devhelm"; }
    const char* description() const override { return "Recording device control"; }
    zv::IObject* privateInterface() override { return static_cast<IDevhelm*>(this); }

    // zv::IObject
    uint32_t getObjectID() override { return IDevhelm::OBJECT_ID; }
    const char* getObjectName() override { return "DevhelmInterface"; }

    // IDevhelm
    int showFrame(zv::IDev* dev, zv::IMpxFrame*) override { return add("showFrame " + nameOf(dev)); }
    int setOutputFile(zv::IDev* dev, const char* file, bool on) override
    {
        return add("setOutputFile " + nameOf(dev) + " " + file + " " + (on ? "1" : "0"));
    }
    int setAcqParams(zv::IDev* dev, int, double) override { return add("setAcqParams " + nameOf(dev)); }
    int setAcqType(zv::IDev* dev, int) override { return add("setAcqType " + nameOf(dev)); }
    int setRepeat(zv::IDev* dev, int, bool) override { return add("setRepeat " + nameOf(dev)); }
    int start(zv::IDev* dev) override { return add("start " + nameOf(dev)); }
    int stop(zv::IDev* dev) override { return add("stop " + nameOf(dev)); }
    bool isRunning(zv::IDev* dev) override
    {
        add("isRunning " + nameOf(dev));
        std::lock_guard<std::mutex> hold(lock);
        return running;
    }
    int setColorMap(zv::IDev* dev, int) override { return add("setColorMap " + nameOf(dev)); }
    int setRange(zv::IDev* dev, double, double) override { return add("setRange " + nameOf(dev)); }
    int setWindowAll(zv::IDev* dev, int) override { return add("setWindowAll " + nameOf(dev)); }
    int setCurrentSubFrame(zv::IDev* dev, int) override { return add("setCurrentSubFrame " + nameOf(dev)); }
    int setAcqMode(zv::IDev* dev, int) override { return add("setAcqMode " + nameOf(dev)); }
    int setRepeatFileParams(zv::IDev* dev, unsigned, int) override { return add("setRepeatFileParams " + nameOf(dev)); }
    int setOutputFlags(zv::IDev* dev, unsigned) override { return add("setOutputFlags " + nameOf(dev)); }
    int setRefreshParams(zv::IDev* dev, bool, bool) override { return add("setRefreshParams " + nameOf(dev)); }
    int lastAcqResult(zv::IDev* dev) override { return add("lastAcqResult " + nameOf(dev)); }
    int show(bool) override { return add("show"); }

    // RecordingDevhelm
    std::vector<std::string> journal() override
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    void setRunning(bool value) override
    {
        std::lock_guard<std::mutex> hold(lock);
        running = value;
    }

private:
    int add(const std::string& call)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
        return 0;
    }
    std::mutex lock;
    std::vector<std::string> calls;
    bool running = false;
};

Recorder recorder;

} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &recorder; }
