// The simulated hardware library: devices that answer what a test sets, report hot-plug
// and events from threads of their own, and record what the core asked of them. It is
// built like any hardware library and reached by the core only through zv::IHwLib and
// zv::IHwDev.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "simcontrol.h"
#include "zv/IData.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace simhw {

namespace {

constexpr int ERR_NOT_SUPPORTED = -1026;

// Runs f on a thread of the library and waits for it, as a library's own event thread would
// report a change while the caller goes on only afterwards.
void onLibraryThread(const std::function<void()>& f)
{
    std::thread worker(f);
    worker.join();
}

// A data object of this library's own making: a frame by its format, but not the core's
// frame class. The core must refuse it rather than treat it as one of its frames.
class ForeignData final : public zv::IData {
public:
    uint32_t dataFormat() override { return ZV_DATAFORMAT_FRAME; }
    uint32_t dataFormatUID() override { return ZV_DATAFORMAT_FRAME; }
    bool canCastToDataFormat(uint32_t format) override { return format == ZV_DATAFORMAT_FRAME; }
    int lock(uint32_t) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() override { return false; }
    void incRefCount() override { ++refs; }
    void decRefCount() override
    {
        if (--refs == 0)
            delete this;
    }
    uint32_t refCount() override { return static_cast<uint32_t>(refs.load()); }
    uint32_t dataID() override { return 0; }
    int setDataID(uint32_t) override { return 0; }
    int load(const char*, uint32_t) override { return ERR_NOT_SUPPORTED; }
    int save(const char*, uint32_t, uint32_t) override { return ERR_NOT_SUPPORTED; }
    uint32_t metaDataCount() override { return 0; }
    int metaDataNamesList(zv::IStrList*) override { return 0; }
    bool hasMetaData(const char*) override { return false; }
    zv::IMetaData* metaData(const char*) override { return nullptr; }
    int addMetaData(const char*, const char*, uint8_t, const void*, uint64_t) override { return ERR_NOT_SUPPORTED; }
    int removeMetaData(const char*) override { return ERR_NOT_SUPPORTED; }
    int removeAllMetaData() override { return 0; }
    int metaDataRaw(const char*, void*, uint64_t) override { return ERR_NOT_SUPPORTED; }
    int setMetaDataRaw(const char*, const void*, uint64_t) override { return ERR_NOT_SUPPORTED; }
    uint64_t frameCount() override { return 1; }
    zv::IMpxFrame* asIMpxFrame(uint32_t) override { return nullptr; }
    zv::IDev* device() override { return dev; }
    void setDevice(zv::IDev* device) override { dev = device; }
    void onEvent(int32_t) override {}
    int destroy() override
    {
        if (--refs > 0)
            return -1;
        delete this;
        return 0;
    }

private:
    std::atomic<int> refs{1};
    zv::IDev* dev = nullptr;
};

class SimHwLib;

class SimDev final : public zv::IHwDev, public ISimDev {
public:
    SimDev(SimHwLib* lib, int type, const char* name, uint32_t serial)
        : lib(lib), type(type), name(name ? name : ""), serial(serial)
    {
        statusTexts.emplace_back("");
        statusText = statusTexts.back().c_str();
        if (type >= 1 && type <= 4)
            pixel.reset(new PixelSetup());
    }

    ~SimDev()
    {
        stopAcq();
        waitAcq();
        releaseData();
        if (params)
            params->destroy();
    }

    // Made by the library once it has the core object.
    void createParameters(zv::IZarvo* core)
    {
        if (!core)
            return;
        zarvo = core;
        if (params)
            return;
        params = core->createParamMgr();
        if (!params)
            return;
        params->createI32("Gain", "Amplifier gain", 3, nullptr, 0, ZV_PAR_SAVETOSTG);
        params->createString("Label", "Free text", "sim", nullptr, 0, ZV_PAR_SAVETOSTG);
        params->createU32("Counter", "Not kept in configurations", 0, nullptr, 0, 0);
    }

    uint32_t serialNumber() const { return serial; }

    // --- zv::IHwDev
    int deviceType() override { return type; }
    int devInfo(zv::_DevInfo* info) override
    {
        if (!info)
            return -1005;
        info->name = name.c_str();
        info->type = 99;
        info->vendor = 1;
        info->serial = serial;
        info->dataFormat = pixel ? ZV_DATAFORMAT_FRAME : 0;
        return 0;
    }
    int initDevice() override
    {
        note("initDevice");
        return 0;
    }
    int closeDevice() override;
    bool isConnected() override { return connected; }
    bool isBusy() override { return busy; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        std::lock_guard<std::mutex> hold(lock);
        eventFunc = func;
        eventUser = user;
    }
    zv::IData* lastData() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return data;
    }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return nullptr; }
    const char* lastError() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return keep(errorTexts, lastErrorText);
    }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override
    {
        std::lock_guard<std::mutex> hold(lock);
        logFunc = func;
        logUser = user;
    }
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return static_cast<ISimDev*>(this); }
    const char* deviceStatusText() override { return statusText.load(); }
    int deviceStatus() override { return status; }
    void setIDevice(zv::IDev* device) override
    {
        core = device;
        note("setIDevice");
        std::string report;
        {
            std::lock_guard<std::mutex> hold(lock);
            report = initReport;
        }
        if (!report.empty() && zarvo)
            zarvo->logMsg(name.c_str(), ZV_LOGFLG_SPLASH_MSG, "%s", report.c_str());
    }
    int sendRawData(uint8_t* bytes, uint32_t size, uint64_t, uint64_t, uint64_t) override
    {
        std::lock_guard<std::mutex> hold(lock);
        raw.assign(bytes, bytes + (bytes ? size : 0));
        return static_cast<int>(raw.size());
    }
    int receiveRawData(uint8_t* bytes, uint32_t size, uint64_t, uint64_t, uint64_t) override
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t count = bytes ? std::min<size_t>(size, raw.size()) : 0;
        if (count)
            std::memcpy(bytes, raw.data(), count);
        return static_cast<int>(count);
    }
    void destroy() override;
    int executeCE(uint16_t command, void**, void*) override
    {
        std::lock_guard<std::mutex> hold(lock);
        seenCommands.push_back(command);
        return commandResult;
    }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // --- zv::IObject
    uint32_t getObjectID() override { return SIM_DEVICE_OBJECT_ID; }
    const char* getObjectName() override { return "SimDevice"; }

    // --- ISimDev
    zv::IHwDev* hwDevice() override { return this; }
    zv::IDev* coreDevice() override { return core; }
    void setStatus(int code, const char* text, bool raise) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            // Texts handed out stay valid: the core may still be copying the previous one.
            statusTexts.emplace_back(text ? text : "");
            statusText = statusTexts.back().c_str();
            status = code;
        }
        if (raise)
            raiseEvent(ZV_HWEVT_STATUS_CHANGED, code);
    }
    void raiseEvent(uint32_t event, long value) override
    {
        onLibraryThread([&] { fire(event, value); });
    }
    void sendLog(uint32_t level, const char* text) override
    {
        zv::HwLogMsgFunc func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(lock);
            func = logFunc;
            user = logUser;
        }
        if (func)
            func(level, text, user);
    }
    void setInitReport(const char* text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        initReport = text ? text : "";
    }
    void setConnectedState(bool state) override { connected = state; }
    void setBusyState(bool state) override { busy = state; }
    void setLastErrorText(const char* text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        lastErrorText = text ? text : "";
    }
    void setCommandResult(int result) override
    {
        std::lock_guard<std::mutex> hold(lock);
        commandResult = result;
    }
    std::vector<uint16_t> commands() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return seenCommands;
    }
    std::vector<uint8_t> rawSent() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return raw;
    }
    PixelSetup* pixelSetup() override { return pixel.get(); }

    int startAcq(uint32_t count, double seconds) override
    {
        if (!pixel) {
            setLastErrorText("Not a pixel device");
            return ERR_NOT_SUPPORTED;
        }
        AcqScript script = pixel->script;
        if (script.refuseStart) {
            setLastErrorText(script.refuseText.c_str());
            return script.refuseStart;
        }
        if (script.data == AcqScript::Data::Frame) {
            setLastErrorText("Frames need the core's data manager, which hardware libraries cannot reach yet");
            return ERR_NOT_SUPPORTED;
        }
        waitAcq();
        stopRequested = false;
        busy = true;
        (void)count;
        (void)seconds;
        acqThread = std::thread([this, script] { runScript(script); });
        return 0;
    }
    int stopAcq() override
    {
        stopRequested = true;
        return 0;
    }
    void waitAcq() override
    {
        if (acqThread.joinable() && acqThread.get_id() != std::this_thread::get_id())
            acqThread.join();
    }

private:
    static const char* keep(std::list<std::string>& store, const std::string& text)
    {
        if (store.empty() || store.back() != text)
            store.push_back(text);
        return store.back().c_str();
    }

    void note(const std::string& what);

    void fire(uint32_t event, long value)
    {
        zv::HwDevEventFunc func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(lock);
            func = eventFunc;
            user = eventUser;
        }
        if (func)
            func(event, value, user);
    }

    void releaseData()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (data)
            data->destroy();
        data = nullptr;
    }

    void runScript(AcqScript script)
    {
        for (uint32_t i = 0; i < script.frames && !stopRequested; ++i) {
            if (script.frameDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(script.frameDelayMs));
            releaseData();
            if (script.data == AcqScript::Data::Foreign) {
                std::lock_guard<std::mutex> hold(lock);
                data = new ForeignData();
            }
            fire(ZV_HWEVT_DATA_READY, static_cast<long>(i));
        }
        busy = false;
        if (stopRequested || script.end == AcqScript::End::Aborted)
            fire(ZV_HWEVT_ACQ_ABORTED, 0);
        else if (script.end == AcqScript::End::Failed)
            fire(ZV_HWEVT_ACQ_FAILED, script.failCode);
        else
            fire(ZV_HWEVT_ACQ_FINISHED, 0);
    }

    SimHwLib* lib;
    int type;
    std::string name;
    uint32_t serial;
    std::mutex lock;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logUser = nullptr;
    zv::IParamMgr* params = nullptr;
    zv::IZarvo* zarvo = nullptr;
    std::string initReport;
    std::atomic<zv::IDev*> core{nullptr};
    std::atomic<bool> connected{true};
    std::atomic<bool> busy{false};
    std::atomic<int> status{0};
    std::list<std::string> statusTexts;
    std::atomic<const char*> statusText{nullptr};
    std::string lastErrorText;
    std::list<std::string> errorTexts;
    int commandResult = 0;
    std::vector<uint16_t> seenCommands;
    std::vector<uint8_t> raw;
    std::unique_ptr<PixelSetup> pixel;
    zv::IData* data = nullptr;
    std::thread acqThread;
    std::atomic<bool> stopRequested{false};
};

class SimHwLib final : public ISimHwLib {
public:
    ~SimHwLib() override { close(); }

    // --- zv::IHwLib
    int open(zv::IZarvo* zarvo) override
    {
        note("open");
        std::lock_guard<std::mutex> hold(lock);
        core = zarvo;
        if (openResult != 0)
            return openResult;
        for (SimDev* device : devices)
            device->createParameters(core);
        return 0;
    }
    int close() override
    {
        note("close");
        std::vector<SimDev*> closing;
        {
            std::lock_guard<std::mutex> hold(lock);
            closing.swap(devices);
            for (SimDev* device : pendingAdds)
                closing.push_back(device);
            pendingAdds.clear();
            pendingRemovals.clear();
        }
        for (SimDev* device : closing) {
            device->closeDevice();
            device->destroy();
        }
        return 0;
    }
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (list)
            for (SimDev* device : devices)
                list->add(device);
        return 0;
    }
    int refreshDevices() override
    {
        note("refreshDevices");
        std::vector<SimDev*> added;
        std::vector<SimDev*> removed;
        {
            std::lock_guard<std::mutex> hold(lock);
            added.swap(pendingAdds);
            for (uint32_t serial : pendingRemovals)
                if (SimDev* device = take(serial))
                    removed.push_back(device);
            pendingRemovals.clear();
            for (SimDev* device : added)
                devices.push_back(device);
        }
        // Reported on this thread, inside the core's refresh.
        for (SimDev* device : removed)
            retire(device);
        for (SimDev* device : added)
            announce(device);
        return 0;
    }
    void setLibEventFunc(zv::HwLibEventFunc func, void* user) override
    {
        std::lock_guard<std::mutex> hold(lock);
        eventFunc = func;
        eventUser = user;
    }
    zv::IParamMgr* parameters() override { return nullptr; }

    // --- ISimHwLib
    void setOpenResult(int result) override
    {
        std::lock_guard<std::mutex> hold(lock);
        openResult = result;
    }
    ISimDev* addDevice(int deviceType, const char* name, uint32_t serial) override
    {
        auto* device = new SimDev(this, deviceType, name, serial);
        bool opened;
        {
            std::lock_guard<std::mutex> hold(lock);
            opened = core != nullptr;
            device->createParameters(core);
            devices.push_back(device);
        }
        if (opened)
            onLibraryThread([&] { announce(device); });
        return device;
    }
    ISimDev* addDeviceOnRefresh(int deviceType, const char* name, uint32_t serial) override
    {
        auto* device = new SimDev(this, deviceType, name, serial);
        std::lock_guard<std::mutex> hold(lock);
        device->createParameters(core);
        pendingAdds.push_back(device);
        return device;
    }
    int unplug(uint32_t serial) override
    {
        SimDev* device;
        {
            std::lock_guard<std::mutex> hold(lock);
            device = take(serial);
        }
        if (!device)
            return -1;
        onLibraryThread([&] { retire(device); });
        return 0;
    }
    int unplugOnRefresh(uint32_t serial) override
    {
        std::lock_guard<std::mutex> hold(lock);
        pendingRemovals.push_back(serial);
        return 0;
    }
    ISimDev* device(uint32_t serial) override
    {
        std::lock_guard<std::mutex> hold(lock);
        for (SimDev* device : devices)
            if (device->serialNumber() == serial)
                return device;
        for (SimDev* device : pendingAdds)
            if (device->serialNumber() == serial)
                return device;
        return nullptr;
    }
    std::vector<std::string> journal() override
    {
        std::lock_guard<std::mutex> hold(journalLock);
        return entries;
    }

    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(journalLock);
        entries.push_back(what);
    }

private:
    // Removes the device from the list; the caller holds the lock.
    SimDev* take(uint32_t serial)
    {
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if ((*it)->serialNumber() == serial) {
                SimDev* device = *it;
                devices.erase(it);
                return device;
            }
        }
        return nullptr;
    }

    void raise(uint32_t event, SimDev* device)
    {
        zv::HwLibEventFunc func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(lock);
            func = eventFunc;
            user = eventUser;
        }
        if (func)
            func(event, reinterpret_cast<long>(static_cast<zv::IHwDev*>(device)), user);
    }

    void announce(SimDev* device) { raise(ZV_HWLIBEVT_DEVICE_CONNECTED, device); }

    // The core lets go of the device during the event; only then is it closed and freed.
    void retire(SimDev* device)
    {
        raise(ZV_HWLIBEVT_DEVICE_REMOVED, device);
        device->closeDevice();
        device->destroy();
    }

    std::mutex lock;
    std::mutex journalLock;
    zv::IZarvo* core = nullptr;
    int openResult = 0;
    zv::HwLibEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    std::vector<SimDev*> devices;
    std::vector<SimDev*> pendingAdds;
    std::vector<uint32_t> pendingRemovals;
    std::vector<std::string> entries;
};

void SimDev::note(const std::string& what) { lib->note(std::to_string(serial) + " " + what); }

int SimDev::closeDevice()
{
    note("closeDevice");
    stopAcq();
    waitAcq();
    return 0;
}

void SimDev::destroy()
{
    note("destroy");
    delete this;
}

SimHwLib theLibrary;

} // namespace

} // namespace simhw

SIM_EXPORT zv::IHwLib* zvGetHwLib()
{
#ifdef SIMHW_NULL_FACTORY
    return nullptr;
#else
    return &simhw::theLibrary;
#endif
}
