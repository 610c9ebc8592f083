// The simulated hardware library: devices that answer what a test sets, report hot-plug
// and events from threads of their own, and record what the core asked of them. It is
// built like any hardware library and reached by the core only through zv::IHwLib and
// zv::IHwDev.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "data/tpx3pixels.h"
#include "cnumbers.h"
#include "simcontrol.h"
#include "simmpx2dev.h"
#include "simmpx3dev.h"
#include "simtpx2dev.h"
#include "simtpx3dev.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevKilovolt.h"
#include "zv/IHwDevMotor.h"
#include "zv/IHwDevMpx.h"
#include "zv/IHwDevXray.h"
#include "zv/IMpxFrame.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace simhw {

namespace {

constexpr int ERR_NOT_SUPPORTED = -1026;
// Texts handed out (status and error texts) stay valid until this many newer ones came: the
// core copies each at once.
constexpr size_t TEXTS_KEPT = 64;

// Appends to a record that keeps only the latest RECORD_LIMIT entries.
template <class T>
void remember(std::deque<T>& record, T entry)
{
    record.push_back(std::move(entry));
    if (record.size() > RECORD_LIMIT)
        record.pop_front();
}

template <class T>
std::vector<T> copyOf(const std::deque<T>& record)
{
    return std::vector<T>(record.begin(), record.end());
}

// Keeps a text and answers the kept copy, which outlives the next TEXTS_KEPT changes.
const char* keepText(std::list<std::string>& store, const std::string& text)
{
    if (store.empty() || store.back() != text) {
        store.push_back(text);
        if (store.size() > TEXTS_KEPT)
            store.pop_front();
    }
    return store.back().c_str();
}

// Runs f on a thread of the library and waits for it, as a library's own event thread would
// report a change while the caller goes on only afterwards.
void onLibraryThread(const std::function<void()>& f)
{
    std::thread worker(f);
    worker.join();
}

// A data object of this library's own making: a frame by its format, but not the core's
// frame class. The core must refuse it rather than treat it as one of its frames; like any
// data handed out by lastData() it then belongs to the core, which destroys it.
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

// Set when the library's own static end closes devices that the core left open (it gave up on
// a call inside one at its exit): the frames and parameters they hold are the core's, which
// has ended, and are let go with the process instead of being handed back to it.
std::atomic<bool> gEndingWithoutCore{false};

// The starts' delays (a hardware slow to start), which a test ends at once with
// endStartDelays: a start it left inside on purpose then leaves before the process ends.
std::mutex gStartDelayLock;
std::condition_variable gStartDelayCut;
bool gStartDelaysEnded = false;

void waitOutStartDelay(uint32_t ms)
{
    std::unique_lock<std::mutex> hold(gStartDelayLock);
    gStartDelayCut.wait_for(hold, std::chrono::milliseconds(ms), [] { return gStartDelaysEnded; });
}

// The library's view of any of its devices.
class SimDevice : public ISimDev {
public:
    virtual uint32_t serialNumber() const = 0;
    // Made by the library once it has the core object.
    virtual void createParameters(zv::IZarvo* core) = 0;
    // From now on the device makes no parameter list.
    virtual void omitParameters() = 0;
    // Whether a start is still inside the device (one that waits out its start delay).
    virtual bool startInside() const = 0;
    // An unplugged device is kept until the calls inside it have left, as a hardware library
    // keeps its own: true when none is inside (the caller closes and frees it now); else the
    // last start to leave does that.
    virtual bool retireWhenFree() = 0;

protected:
    ~SimDevice() = default;
};

// What every simulated device does as a zv::IHwDev, over the kind's interface Iface.
template <class Iface>
class SimDev : public Iface, public SimDevice {
public:
    // Further arguments go to the kind's interface class (a family device's own state).
    template <class... IfaceArgs>
    SimDev(SimHwLib* lib, int type, const char* name, uint32_t serial, IfaceArgs&&... ifaceArgs)
        : Iface(std::forward<IfaceArgs>(ifaceArgs)...), lib(lib), type(type), name(name ? name : ""), serial(serial)
    {
        statusText = keepText(statusTexts, "");
    }

    virtual ~SimDev()
    {
        stopAcq();
        waitAcq();
        if (gEndingWithoutCore.load())
            return;
        releaseData();
        replaceBurst(nullptr);
        if (params)
            params->destroy();
    }

    void createParameters(zv::IZarvo* core) override
    {
        if (!core)
            return;
        zarvo = core;
        if (params || paramsOmitted)
            return;
        params = core->createParamMgr();
        if (!params)
            return;
        params->createI32("Gain", "Amplifier gain", 3, nullptr, 0, ZV_PAR_SAVETOSTG);
        params->createString("Label", "Free text", "sim", nullptr, 0, ZV_PAR_SAVETOSTG);
        params->createU32("Counter", "Not kept in configurations", 0, nullptr, 0, 0);
    }

    uint32_t serialNumber() const override { return serial; }
    void omitParameters() override { paramsOmitted = true; }

    // --- zv::IHwDev
    int deviceType() override { return type; }
    int devInfo(zv::_DevInfo* info) override
    {
        if (!info)
            return -1005;
        info->name = name.c_str();
        info->type = infoType;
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
        // Whatever the latest event carried passes to whoever takes it, as the pixel device's
        // data path expects; it releases the object, also one it refuses.
        if (burst) {
            if (!burstHanded)
                burst->incRefCount();
            burstHanded = true;
            return burst;
        }
        if (data && dataPasses)
            dataHandedOver = true;
        return data;
    }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return nullptr; }
    const char* lastError() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return keepText(errorTexts, lastErrorText);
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
        remember(seenCommands, command);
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
            statusText = keepText(statusTexts, text ? text : "");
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
        return copyOf(seenCommands);
    }
    std::vector<uint8_t> rawSent() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return raw;
    }
    PixelSetup* pixelSetup() override { return pixel.get(); }
    KilovoltSetup* kilovoltSetup() override { return nullptr; }
    MotorSetup* motorSetup() override { return nullptr; }
    XraySetup* xraySetup() override { return nullptr; }
    zv::IHwDevMpx* pixelDevice() override { return nullptr; }
    void setInfoType(uint32_t code) override { infoType = code; }
    std::vector<std::string> calls() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return copyOf(callLog);
    }
    int maxConcurrentCalls() override { return maxInside; }

    bool startInside() const override { return startsInside.load() > 0; }

    bool retireWhenFree() override
    {
        std::lock_guard<std::mutex> hold(insideLock);
        retired = startsInside.load() > 0;
        return !retired;
    }

    int startAcq(uint32_t count, double seconds) override
    {
        {
            std::lock_guard<std::mutex> hold(insideLock);
            ++startsInside;
        }
        // Constructed first, so left last: nothing of the device is touched after it.
        struct Leave {
            SimDev& dev;
            ~Leave() { dev.leaveStart(); }
        } leave{*this};
        if (!pixel) {
            setLastErrorText("Not a pixel device");
            return ERR_NOT_SUPPORTED;
        }
        AcqScript script = pixel->script;
        if (script.refuseStart) {
            setLastErrorText(script.refuseText.c_str());
            return script.refuseStart;
        }
        zv::IDataMgr* manager = nullptr;
        if (script.data == AcqScript::Data::Frame || script.data == AcqScript::Data::Burst) {
            manager = zarvo ? zarvo->dataMgr() : nullptr;
            if (!manager) {
                setLastErrorText("Frames need the core's data manager: the library was not opened by a core");
                return ERR_NOT_SUPPORTED;
            }
        }
        if (script.startDelayMs)
            waitOutStartDelay(script.startDelayMs.get());
        if (script.framesFromStart)
            script.frames = count;
        std::unique_lock<std::mutex> hold(acqLock);
        if (std::this_thread::get_id() == acqId) {
            hold.unlock();
            setLastErrorText("A start from the acquisition's own thread");
            return -1024;
        }
        // One run at a time: the last one ends first (another start may have come meanwhile).
        while (acqJoining || acqThread.joinable()) {
            hold.unlock();
            waitAcq();
            hold.lock();
        }
        stopRequested = false;
        busy = true;
        acqThread = std::thread([this, script, manager, seconds] { runScript(script, manager, seconds); });
        acqId = acqThread.get_id();
        return 0;
    }
    int stopAcq() override
    {
        stopRequested = true;
        return 0;
    }
    void waitAcq() override
    {
        std::unique_lock<std::mutex> hold(acqLock);
        // The run's own thread (an event handler closing its device) does not wait for itself.
        if (std::this_thread::get_id() == acqId)
            return;
        // One thread joins; the others wait until it has.
        acqJoined.wait(hold, [this] { return !acqJoining; });
        if (!acqThread.joinable())
            return;
        std::thread ending = std::move(acqThread);
        acqJoining = true;
        hold.unlock();
        ending.join();
        hold.lock();
        acqJoining = false;
        acqId = std::thread::id();
        acqJoined.notify_all();
    }
    uint64_t framesDelivered() override { return delivered; }
    std::vector<uint32_t> burstReferences() override
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<uint32_t> refs = burstRefs;
        if (burst)
            refs.push_back(burst->refCount());
        return refs;
    }

protected:
    // Records a call of the kind's own interface.
    void call(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(lock);
        remember(callLog, what);
    }

    static std::string num(double value)
    {
        char text[64];
        const cnum::Scope numbers;
        snprintf(text, sizeof(text), "%g", value);
        return text;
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

    // Lets go of the data of the latest event, unless it was handed over.
    void releaseData()
    {
        zv::IData* old;
        {
            std::lock_guard<std::mutex> hold(lock);
            old = dataHandedOver ? nullptr : data;
            data = nullptr;
            dataPasses = false;
            dataHandedOver = false;
        }
        if (old)
            old->destroy();
    }

    // Takes over the one reference of a new run's burst object (or none) and lets go of the
    // device's reference to the last one; the caller's reference, if it took one, stays its own.
    void replaceBurst(zv::IBinaryMultiMpxFrame* fresh)
    {
        zv::IData* old;
        {
            std::lock_guard<std::mutex> hold(lock);
            old = burst;
            burst = fresh;
            burstHanded = false;
            burstRefs.clear();
        }
        if (old)
            old->destroy();
    }

    // A burst object for frames of the run's frame size, each filled as readFrame fills one.
    zv::IBinaryMultiMpxFrame* makeBurst(zv::IDataMgr* manager, uint32_t frames, double seconds)
    {
        zv::IBinaryMultiMpxFrame* multi = manager->createBinaryMultiFrame();
        if (!multi)
            return nullptr;
        std::vector<zv::IData*> made;
        for (uint32_t i = 0; i < frames; ++i)
            if (zv::IData* frame = readFrame(manager, i, seconds))
                made.push_back(frame);
        auto* first = made.empty() ? nullptr : made.front()->asIMpxFrame(0);
        const uint64_t bytes = first ? first->byteSize() : 0;
        if (!first || multi->init(first->width(), first->height(), first->frameType(), bytes * frames, 0) != 0) {
            for (zv::IData* frame : made)
                frame->destroy();
            multi->destroy();
            return nullptr;
        }
        for (size_t i = 0; i < made.size(); ++i) {
            zv::IMpxFrame* frame = made[i]->asIMpxFrame(0);
            std::memcpy(multi->rawData() + i * bytes, frame->rawData(), bytes);
            made[i]->destroy();
        }
        return multi;
    }

    void keepData(zv::IData* object, bool passes)
    {
        std::lock_guard<std::mutex> hold(lock);
        data = object;
        dataPasses = passes;
    }

    // What reading the matrix gives: a frame made by the core's data manager, since the
    // pixel device accepts only the core's own frame class.
    zv::IData* readFrame(zv::IDataMgr* manager, uint32_t index, double seconds)
    {
        uint32_t chips;
        uint32_t frameType;
        std::vector<uint32_t> noisy;
        std::vector<uint32_t> values;
        uint32_t noisyCount;
        {
            std::lock_guard<std::mutex> hold(lock);
            chips = std::max<uint32_t>(pixel->chipCount, 1);
            frameType = pixel->frameType;
            noisy = pixel->noisyPixels;
            noisyCount = pixel->noisyCount;
            values = pixel->frameValues;
        }
        zv::IMpxFrame* frame = manager->createFrame(256, 256 * chips, frameType);
        if (!frame) {
            setLastErrorText("Cannot create a frame");
            return nullptr;
        }
        const uint64_t size = frame->size();
        auto fill = [&](auto* pixels, auto word) {
            if (!pixels)
                return;
            if (values.empty()) {
                std::fill(pixels, pixels + size, word(index + 1));
            } else {
                for (uint64_t i = 0; i < size; ++i)
                    pixels[i] = word(i < values.size() ? values[i] : 0);
            }
            for (uint32_t at : noisy)
                if (at < size)
                    pixels[at] = word(noisyCount);
        };
        switch (frameType) {
        case ZV_FRAMETYPE_I16: fill(frame->dataI16(), [](uint32_t v) { return static_cast<int16_t>(v); }); break;
        case ZV_FRAMETYPE_U64: fill(frame->dataU64(), [](uint32_t v) { return uint64_t(v) | uint64_t(v) << 14; }); break;
        default: fill(frame->dataU32(), [](uint32_t v) { return v; }); break;
        }
        frame->setAcqTime(seconds);
        modelFrame(frame);
        return frame;
    }

    // A family whose chips answer by a model of their own replaces the frame's words.
    virtual void modelFrame(zv::IMpxFrame*) {}

    // Waits as long as the shutter would be open, or until a stop.
    void exposeFor(double seconds)
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 3600.0)));
        for (Clock::time_point now = Clock::now(); !stopRequested && now < end; now = Clock::now())
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(5)));
    }

    void runScript(AcqScript script, zv::IDataMgr* manager, double seconds)
    {
        zv::IBinaryMultiMpxFrame* frames = nullptr;
        if (script.data == AcqScript::Data::Burst) {
            frames = makeBurst(manager, script.frames, seconds);
            if (!frames)
                setLastErrorText("Cannot create the burst object");
        }
        replaceBurst(frames);
        for (uint32_t i = 0; i < script.frames && !stopRequested; ++i) {
            if (script.frameDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(script.frameDelayMs.get()));
            if (script.exposeAcqTime) {
                exposeFor(seconds);
                // A stop during the exposure ends the run without its frame.
                if (stopRequested)
                    break;
            }
            releaseData();
            if (script.data == AcqScript::Data::Foreign)
                keepData(new ForeignData(), true);
            else if (script.data == AcqScript::Data::Frame)
                keepData(readFrame(manager, i, seconds), true);
            if (frames)
                frames->setFrameCount(i + 1);
            ++delivered;
            fire(ZV_HWEVT_DATA_READY, static_cast<long>(i));
            if (frames) {
                std::lock_guard<std::mutex> hold(lock);
                burstRefs.push_back(frames->refCount());
            }
        }
        busy = false;
        if (script.end == AcqScript::End::Silent)
            return;
        if (stopRequested && script.stopReportsFinished)
            fire(ZV_HWEVT_ACQ_FINISHED, 0);
        else if (stopRequested || script.end == AcqScript::End::Aborted)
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
    // Guards the device's own state; never held across a call into the core or a sleep.
    mutable std::mutex lock;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logUser = nullptr;
    zv::IParamMgr* params = nullptr;
    bool paramsOmitted = false;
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
    std::deque<uint16_t> seenCommands;
    std::vector<uint8_t> raw;
    std::unique_ptr<PixelSetup> pixel;
    // The data of the latest data-ready event; whether lastData() hands it over, and whether
    // it was.
    zv::IData* data = nullptr;
    bool dataPasses = false;
    bool dataHandedOver = false;
    // Data::Burst: the latest run's object with the device's reference, whether the run
    // handed it over, and its references after each event.
    zv::IBinaryMultiMpxFrame* burst = nullptr;
    bool burstHanded = false;
    std::vector<uint32_t> burstRefs;
    // The run's thread, its id until it was joined, and whether a thread is joining it.
    std::mutex acqLock;
    std::condition_variable acqJoined;
    std::thread acqThread;
    std::thread::id acqId;
    bool acqJoining = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint32_t> infoType{99};
    std::deque<std::string> callLog;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> startsInside{0};
    // Guards the count above against retireWhenFree, and whether the device was unplugged
    // with a start inside.
    std::mutex insideLock;
    bool retired = false;

    // A start's last act: the last one to leave an unplugged device closes and frees it.
    void leaveStart()
    {
        bool last;
        {
            std::lock_guard<std::mutex> hold(insideLock);
            last = --startsInside == 0 && retired;
        }
        if (last) {
            this->closeDevice();
            this->destroy();
        }
    }
};


// A pixel detector: answers from its PixelSetup, runs its acquisition script, and keeps the
// configuration the core stores in its memory.
class SimPixel final : public SimDev<zv::IHwDevMpx> {
public:
    SimPixel(SimHwLib* lib, int type, const char* name, uint32_t serial) : SimDev(lib, type, name, serial)
    {
        pixel.reset(new PixelSetup());
    }

    zv::IHwDevMpx* pixelDevice() override { return this; }

    int initDevice() override
    {
        note("initDevice");
        return pixel->initResult;
    }

    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        if (!info)
            return -1005;
        *info = zv::_devMpxInfo{};
        info->pixelCount = pixel->chipCount * 65536;
        info->chipCount = pixel->chipCount;
        info->chipType = pixel->chipType;
        info->biasMin = pixel->biasMinVolts;
        info->biasMax = pixel->biasMaxVolts;
        info->acqTimeMin = 1e-6;
        info->acqTimeMax = 3600.0;
        info->supportedAcqTypes = 1;
        info->supportedAcqModes = 0x0f;
        info->sensorRefreshSupported = pixel->hwSensorRefresh;
        info->dataFormats[0] = ZV_DATAFORMAT_FRAME;
        return 0;
    }
    int resetMedipix() override
    {
        call("resetMedipix");
        return 0;
    }
    int eraseMatrix() override
    {
        call("eraseMatrix");
        return 0;
    }
    int startAcquisition(uint32_t count, double time) override { return startAcq(count, time); }
    int stopAcquisition() override { return stopAcq(); }
    int setAcqMode(uint32_t mode) override
    {
        call("setAcqMode " + std::to_string(mode));
        return 0;
    }
    double lastAcqTime() override { return 0.0; }
    double lastAcqStartTime() override { return 0.0; }
    int setDacs(const uint16_t*, uint32_t count, int chip) override
    {
        call("setDacs " + std::to_string(count) + " " + std::to_string(chip));
        return 0;
    }
    int analogValue(uint32_t, double* value) override
    {
        if (value)
            *value = 1.25;
        return 0;
    }
    int setBias(double volts) override
    {
        call("setBias " + num(volts));
        if (pixel->setBiasResult)
            setLastErrorText("Bias refused");
        return pixel->setBiasResult;
    }
    int biasVoltageCurrentSense(double* volts, double* current) override
    {
        call(std::string("biasVoltageCurrentSense") + (volts ? " V" : "") + (current ? " A" : ""));
        if (pixel->senseResult)
            return pixel->senseResult;
        if (volts)
            *volts = pixel->biasSenseVolts;
        if (current)
            *current = pixel->biasSenseMicroAmps;
        return 0;
    }
    int doSensorRefresh() override
    {
        call("doSensorRefresh");
        return pixel->sensorRefreshResult;
    }
    int setPolarity(int chip, bool positive) override
    {
        call("setPolarity " + std::to_string(chip) + " " + (positive ? "1" : "0"));
        if (pixel->polarityResult)
            setLastErrorText("Polarity refused");
        return pixel->polarityResult;
    }
    int chipIDList(zv::IStrList* ids) override
    {
        if (ids)
            for (const std::string& id : pixel->chipIds)
                ids->add(id.c_str());
        return 0;
    }
    uint32_t adcCount() override { return static_cast<uint32_t>(pixel->adcValues.size()); }
    double adcValue(uint32_t index) override
    {
        call("adcValue " + std::to_string(index));
        return index < pixel->adcValues.size() ? pixel->adcValues[index] : -1.0;
    }
    int doSoftwareTrigger(uint32_t index) override
    {
        call("doSoftwareTrigger " + std::to_string(index));
        return pixel->softwareTriggerResult;
    }
    bool isConfigurationInDeviceSupported() override { return pixel->configInDeviceSupported; }
    bool hasConfigurationInDevice() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return pixel->configInDeviceSupported && !pixel->inDeviceConfig.empty();
    }
    int loadConfigurationFromDevice(zv::ISettingsBin* store) override
    {
        call("loadConfigurationFromDevice");
        if (pixel->loadFromDeviceResult) {
            setLastErrorText("Memory read failed");
            return pixel->loadFromDeviceResult;
        }
        // Reading the memory takes a while; the library reports how far it got.
        fire(ZV_HWEVT_CFG_LOAD_PROGRESS, 50);
        fire(ZV_HWEVT_CFG_LOAD_PROGRESS, 100);
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> hold(lock);
            bytes = pixel->inDeviceConfig;
        }
        return store ? store->loadFromBinBuffer(bytes.data(), bytes.size(), false) : -1005;
    }
    int saveConfigurationToDevice(zv::ISettingsBin* store) override
    {
        call("saveConfigurationToDevice");
        if (pixel->saveToDeviceResult) {
            setLastErrorText("Memory write failed");
            return pixel->saveToDeviceResult;
        }
        if (!store)
            return -1005;
        std::vector<uint8_t> bytes(store->byteSize(false));
        int result = store->saveToBinBuffer(bytes.data(), bytes.size(), false);
        if (result != 0)
            return result;
        std::lock_guard<std::mutex> hold(lock);
        pixel->inDeviceConfig = bytes;
        return 0;
    }
    int chipsLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles) override
    {
        call("chipsLayout");
        if (pixel->layoutResult < 0)
            return pixel->layoutResult;
        *width = pixel->layoutWidth;
        *height = pixel->layoutHeight;
        // The caller has room for one entry per chip.
        for (size_t i = 0; i < pixel->chipCount; ++i) {
            order[i] = i < pixel->layoutOrder.size() ? pixel->layoutOrder[i] : 0;
            angles[i] = i < pixel->layoutAngles.size() ? pixel->layoutAngles[i] : 0;
        }
        return pixel->layoutResult;
    }
    bool isTriggerMaster() override { return pixel->triggerMaster; }
};

// A detector of one chip family: its in-process simulated device answers the family's
// operations and keeps what the chips hold and what they were asked; the acquisition runs
// the device's script, which for these devices delivers as many frames as a start asks
// for, each after its acquisition time, so that every family shares one frame production.
template <class Sim>
class SimFamily : public SimDev<Sim> {
    using Dev = SimDev<Sim>;

public:
    template <class... SimArgs>
    SimFamily(SimHwLib* lib, int type, const char* name, uint32_t serial, uint32_t chipType, uint32_t frameType,
              SimArgs&&... simArgs)
        : Dev(lib, type, name, serial, std::forward<SimArgs>(simArgs)...)
    {
        auto setup = std::make_unique<PixelSetup>();
        setup->chipType = chipType;
        setup->frameType = frameType;
        setup->chipCount = Sim::chipCnt;
        setup->chipIds = Sim::ids;
        setup->script.data = AcqScript::Data::Frame;
        setup->script.framesFromStart = true;
        setup->script.exposeAcqTime = true;
        this->pixel = std::move(setup);
        Sim::recordLimit = RECORD_LIMIT;
    }

    zv::IHwDevMpx* pixelDevice() override { return this; }

    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        const int result = Sim::devMpxInfo(info);
        if (result == 0 && info && this->pixel->familyAcqModes)
            info->supportedAcqModes = *this->pixel->familyAcqModes;
        return result;
    }
    bool isTriggerMaster() override { return this->pixel->familyTriggerMaster.value_or(Sim::isTriggerMaster()); }

    void createParameters(zv::IZarvo* core) override
    {
        Dev::createParameters(core);
        // Frames the family's device makes itself (test pulses) come from the core's manager.
        if constexpr (requires(Sim& sim, zv::IDataMgr* manager) { sim.dataMgr = manager; })
            if (core)
                Sim::dataMgr = core->dataMgr();
    }

    int startAcquisition(uint32_t count, double time) override
    {
        this->call("startAcquisition " + std::to_string(count) + " " + Dev::num(time));
        // A test pulse's frame that nobody read is stale once the next acquisition starts.
        if (zv::IData* stale = takeOwnData())
            stale->destroy();
        return this->startAcq(count, time);
    }
    int stopAcquisition() override { return this->stopAcq(); }
    int setAcqMode(uint32_t mode) override
    {
        this->call("setAcqMode " + std::to_string(mode));
        return Sim::setAcqMode(mode);
    }

    // The IDs the setup lists (the family's own at first), so that a test can change them.
    int chipIDList(zv::IStrList* ids) override
    {
        if (ids)
            for (const std::string& id : this->pixel->chipIds)
                ids->add(id.c_str());
        return 0;
    }

    int biasVoltageCurrentSense(double* volts, double* current) override
    {
        if (!this->pixel->familySense)
            return Sim::biasVoltageCurrentSense(volts, current);
        if (this->pixel->senseResult)
            return this->pixel->senseResult;
        if (volts)
            *volts = this->pixel->biasSenseVolts;
        if (current)
            *current = this->pixel->biasSenseMicroAmps;
        return 0;
    }

    zv::IData* lastData() override
    {
        // What the family's own operations left (the frame of a test pulse) goes first.
        if (zv::IData* own = takeOwnData())
            return own;
        return Dev::lastData();
    }

protected:
    // The data the family's own operations left, taken under the lock they leave it under: a
    // stop or a start on one thread meets the data path on another.
    zv::IData* takeOwnData()
    {
        std::lock_guard<std::mutex> hold(ownDataLock);
        return Sim::lastData();
    }
    // Runs one of the family's operations that leave data behind (test pulses).
    template <class F>
    int leavingData(F&& operation)
    {
        std::lock_guard<std::mutex> hold(ownDataLock);
        return operation();
    }

    std::mutex ownDataLock;
};

// A Medipix2/Timepix device whose test pulses are in the call log too.
class SimMpx2Family final : public SimFamily<SimMpx2Dev> {
public:
    using SimFamily::SimFamily;

    int sendTestPulses(uint32_t count, double period, double height) override
    {
        call("sendTestPulses " + std::to_string(count) + " " + num(period) + " " + num(height));
        return leavingData([&] { return SimMpx2Dev::sendTestPulses(count, period, height); });
    }

protected:
    // With the threshold model on, every pixel carries the model's count.
    void modelFrame(zv::IMpxFrame* frame) override
    {
        std::vector<int16_t> counts;
        int16_t* pixels = frame->frameType() == ZV_FRAMETYPE_I16 ? frame->dataI16() : nullptr;
        if (!pixels || !modelCounts(counts))
            return;
        const size_t n = std::min<size_t>(counts.size(), frame->size());
        std::copy(counts.begin(), counts.begin() + n, pixels);
    }
};

// A Timepix row board's TDI mode as the tests need it: in an acquisition whose mode has the
// TDI flag (0x20) the n-th frame since the mode was set holds in every pixel of row r the
// count (256 n + r) mod 32768 and carries "RowStartTimes" (row r starts at (256 n + r) x
// time / 256 seconds) and "RowAcqTimes" (every row exposed for the frame's time), one double
// per row. Its parameters "EncoderPulseCount" (double) and "EncoderDirection" (BOOL) are
// only kept.
class SimTdiFamily final : public SimFamily<SimMpx2Dev> {
public:
    using SimFamily::SimFamily;

    int setAcqMode(uint32_t mode) override
    {
        tdiMode = mode;
        tdiFrame = 0;
        return SimFamily::setAcqMode(mode);
    }
    void createParameters(zv::IZarvo* core) override
    {
        const bool fresh = !this->params;
        SimFamily::createParameters(core);
        if (fresh && this->params) {
            this->params->createDouble("EncoderPulseCount", "Encoder pulses per row", 0.0, nullptr, 0, 0);
            this->params->createBOOL("EncoderDirection", "Encoder turning clockwise", 0, nullptr, 0, 0);
        }
    }

protected:
    void modelFrame(zv::IMpxFrame* frame) override
    {
        if (!(tdiMode & 0x20) || frame->frameType() != ZV_FRAMETYPE_I16)
            return;
        const uint32_t n = tdiFrame++;
        const uint32_t w = frame->width(), h = frame->height();
        const double seconds = frame->acqTime();
        int16_t* pixels = frame->dataI16();
        std::vector<double> starts(h), times(h, seconds);
        for (uint32_t r = 0; r < h; ++r) {
            const uint32_t row = 256 * n + r;
            starts[r] = row * seconds / 256.0;
            std::fill(pixels + size_t(r) * w, pixels + size_t(r + 1) * w, int16_t(row % 32768));
        }
        frame->addMetaData("RowStartTimes", "Row start times", ZV_FRAMETYPE_DOUBLE, starts.data(), h * sizeof(double));
        frame->addMetaData("RowAcqTimes", "Row acquisition times", ZV_FRAMETYPE_DOUBLE, times.data(), h * sizeof(double));
    }

private:
    std::atomic<uint32_t> tdiMode{0};
    std::atomic<uint32_t> tdiFrame{0};
};

// The pixel-event object of a Timepix3 device, as a readout's decoder fills it.
class SimTpx3Pixels final : public Tpx3Pixels {
public:
    using Tpx3Pixels::Tpx3Pixels;

    // The reset before a data-driven run: room for the run's events, nothing counted.
    void prepare(uint64_t capacity)
    {
        lock(ZV_TIMEOUT_INFINITE);
        setPixDataSize(capacity);
        totalPixCount = 0;
        nextRowIndex = 0;
        savedCount = 0;
        lastToa = 0;
        unlock();
    }

    // Appends a chunk of events and adds each to the preview accumulators (sums, and the
    // latest hit of the pixel), under the data lock that previews are built under.
    void addChunk(const std::vector<zv::_RawTpx3Pixel>& events)
    {
        lock(ZV_TIMEOUT_INFINITE);
        addPixels(events.data(), events.size());
        totalPixCount += events.size();
        for (const zv::_RawTpx3Pixel& event : events) {
            const uint64_t at = event.index;
            if (at >= sumCells.size || at >= fadeCells.size)
                continue;
            Tpx3PreviewCell& sum = sumCells.data[at];
            sum.toa += event.toa;
            sum.tot += event.tot;
            sum.ftoa += event.ftoa;
            ++sum.count;
            fadeCells.data[at] = {event.toa, event.tot, static_cast<uint32_t>(event.ftoa), fadeCells.data[at].count + 1};
            lastToa = event.toa;
        }
        unlock();
    }
};

// A Timepix3 device whose data-driven runs (asked for by the last general configuration)
// are those of its in-process device: chunks of known events streamed into the library's
// own pixel-event object, new pixels (3) after each, then data ready and finished. Frame
// runs are the common ones.
class SimTpx3Family final : public SimFamily<SimTpx3Dev> {
public:
    SimTpx3Family(SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips)
        : SimFamily(lib, ZV_DEVTYPE_TPX3, name, serial, ZV_CHIPTYPE_TPX3, ZV_FRAMETYPE_U64, chips)
    {
        chunkCount = DD_CHUNKS;
        // The family's run thread reports through the device's own event function, which
        // a reconnect replaces under the device's lock while a run may be reporting.
        SimTpx3Dev::eventFunc = [](uint32_t event, long value, void* user) {
            static_cast<SimTpx3Family*>(user)->fire(event, value);
        };
        SimTpx3Dev::eventUser = this;
        fillChunk = [this](uint32_t chunk) {
            // Events a test set replace the known ones: all of them in the first chunk.
            PixelSetup* setup = pixelSetup();
            if (setup && !setup->ddEvents.empty()) {
                if (chunk == 0)
                    pixels->addChunk(setup->ddEvents);
            } else {
                pixels->addChunk(ddChunk(chunk));
            }
        };
    }
    ~SimTpx3Family() override
    {
        // The run's thread fills the object until it ends.
        SimTpx3Dev::stopAcquisition();
        waitIdle();
        if (pixels)
            pixels->decRefCount();
    }

    // Pixel events are this readout's data besides frames.
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        const int result = SimFamily::devMpxInfo(info);
        if (result == 0 && info)
            info->dataFormats[1] = ZV_DATAFORMAT_TPX3_PIXELS;
        return result;
    }

    void createParameters(zv::IZarvo* core) override
    {
        SimFamily::createParameters(core);
        if (core && !pixels) {
            pixels = new SimTpx3Pixels(core);
            pixelData = pixels;
        }
    }

    // The test-pulse and general configurations are in the call log too.
    int setTestPulseCfg(uint32_t count, double period, uint8_t phase, bool digital, bool external,
                        const uint8_t* ctpr) override
    {
        call("setTestPulseCfg " + std::to_string(count) + " " + num(period) + " " + std::to_string(phase) + " " +
             (digital ? "1" : "0") + " " + (external ? "1" : "0"));
        return SimTpx3Dev::setTestPulseCfg(count, period, phase, digital, external, ctpr);
    }
    int setGeneralConfig(zv::_tpx3GeneralConfig config) override
    {
        call("setGeneralConfig dataDriven=" + std::to_string(config.dataDriven) + " tp=" +
             std::to_string(config.tpEnabled) + " digital=" + std::to_string(config.tpDigital) + " external=" +
             std::to_string(config.tpExternal));
        return SimTpx3Dev::setGeneralConfig(config);
    }

    int startAcquisition(uint32_t count, double time) override
    {
        if (generalConfigs.empty() || !generalConfigs.back().dataDriven)
            return SimFamily::startAcquisition(count, time);
        call("startAcquisition " + std::to_string(count) + " " + num(time));
        // A refusal holds for data-driven runs as for frame runs.
        if (PixelSetup* setup = pixelSetup(); setup && setup->script.refuseStart) {
            setLastErrorText(setup->script.refuseText.c_str());
            return setup->script.refuseStart;
        }
        if (!pixels) {
            setLastErrorText("Pixel events need the core: the library was not opened by a core");
            return -1026;
        }
        waitIdle();
        const PixelSetup* setup = pixelSetup();
        pixels->prepare(setup && !setup->ddEvents.empty() ? setup->ddEvents.size()
                                                          : uint64_t(DD_CHUNKS) * DD_EVENTS_PER_CHUNK);
        return SimTpx3Dev::startAcquisition(count, time);
    }

    int stopAcquisition() override
    {
        SimTpx3Dev::stopAcquisition();
        return SimFamily::stopAcquisition();
    }

protected:
    // With the threshold model on, every 64-bit word carries the pixel's count as iToT (bits
    // 0-13) and as event count (bits 14-23).
    void modelFrame(zv::IMpxFrame* frame) override
    {
        std::vector<uint32_t> counts;
        uint64_t* words = frame->frameType() == ZV_FRAMETYPE_U64 ? frame->dataU64() : nullptr;
        if (!words || !modelCounts(counts))
            return;
        const size_t n = std::min<size_t>(counts.size(), frame->size());
        for (size_t i = 0; i < n; ++i) {
            const uint64_t v = std::min<uint32_t>(counts[i], 1023);
            words[i] = v | v << 14;
        }
    }

private:
    SimTpx3Pixels* pixels = nullptr;
};

// A Medipix3 device whose frames, with the threshold model on, carry the model's counts.
class SimMpx3Family final : public SimFamily<SimMpx3Dev> {
public:
    using SimFamily::SimFamily;

    int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) override
    {
        return leavingData([&] { return SimMpx3Dev::sendTestPulses(count, period, ctpr); });
    }

protected:
    void modelFrame(zv::IMpxFrame* frame) override
    {
        std::vector<uint32_t> counts;
        uint32_t* pixels = frame->frameType() == ZV_FRAMETYPE_U32 ? frame->dataU32() : nullptr;
        if (!pixels || !modelCounts(counts))
            return;
        const size_t n = std::min<size_t>(counts.size(), frame->size());
        std::copy(counts.begin(), counts.begin() + n, pixels);
    }
};

// A Timepix2 device whose frames, with the threshold model on, carry the model's counts.
class SimTpx2Family final : public SimFamily<SimTpx2Dev> {
public:
    using SimFamily::SimFamily;

    int sendTestPulses(uint32_t count, double period, bool digital) override
    {
        return leavingData([&] { return SimTpx2Dev::sendTestPulses(count, period, digital); });
    }

protected:
    void modelFrame(zv::IMpxFrame* frame) override
    {
        std::vector<uint32_t> counts;
        uint32_t* pixels = frame->frameType() == ZV_FRAMETYPE_U32 ? frame->dataU32() : nullptr;
        if (!pixels || !modelCounts(counts))
            return;
        const size_t n = std::min<size_t>(counts.size(), frame->size());
        std::copy(counts.begin(), counts.begin() + n, pixels);
    }
};

// A bias source with its channels.
class SimKilovolt final : public SimDev<zv::IHwDevKilovolt> {
public:
    SimKilovolt(SimHwLib* lib, int type, const char* name, uint32_t serial)
        : SimDev(lib, type, name, serial), voltages(8, 0.0)
    {
    }

    KilovoltSetup* kilovoltSetup() override { return &setup; }

    int setVoltage(uint32_t channel, double volts) override
    {
        call("setVoltage " + std::to_string(channel) + " " + num(volts));
        std::lock_guard<std::mutex> hold(lock);
        if (channel < voltages.size())
            voltages[channel] = volts;
        return setup.setResult;
    }
    double voltage(uint32_t channel) override
    {
        std::lock_guard<std::mutex> hold(lock);
        return channel < voltages.size() ? voltages[channel] : 0.0;
    }
    uint64_t count() const override { return setup.channels; }
    double voltageSense(uint32_t channel) override
    {
        read("voltageSense", channel);
        return setup.senseVoltsByChannel.empty() ? setup.senseVolts + channel : pick(setup.senseVoltsByChannel, channel);
    }
    double currentSense(uint32_t channel) override
    {
        read("currentSense", channel);
        return setup.senseMicroAmpsByChannel.empty() ? setup.senseMicroAmps + channel
                                                     : pick(setup.senseMicroAmpsByChannel, channel);
    }
    double minVoltage(uint32_t channel) const override
    {
        read("minVoltage", channel);
        return pick(setup.minVolts, channel);
    }
    double maxVoltage(uint32_t channel) const override
    {
        read("maxVoltage", channel);
        return pick(setup.maxVolts, channel);
    }
    bool isSensorRefreshSupported() const override { return setup.refreshSupported; }
    int doSensorRefresh() override
    {
        call("doSensorRefresh");
        return setup.refreshResult;
    }
    int sensorRefreshString(zv::IString* text) const override
    {
        std::string kept;
        {
            std::lock_guard<std::mutex> hold(lock);
            kept = setup.refreshText;
        }
        if (text)
            text->set(kept.c_str());
        return 0;
    }
    int setSensorRefresh(const char* text) override
    {
        call(std::string("setSensorRefresh ") + (text ? text : ""));
        std::lock_guard<std::mutex> hold(lock);
        setup.refreshText = text ? text : "";
        return 0;
    }
    int getPolarity() override { return setup.polarity; }

private:
    void read(const char* what, uint32_t channel) const
    {
        if (setup.recordReads)
            const_cast<SimKilovolt*>(this)->call(std::string(what) + " " + std::to_string(channel));
    }
    static double pick(const std::vector<double>& values, uint32_t channel)
    {
        if (values.empty())
            return 0.0;
        return channel < values.size() ? values[channel] : values.back();
    }

    KilovoltSetup setup;
    std::vector<double> voltages;
};

// A motor axis whose moves take moveDelayMs each.
class SimMotor final : public SimDev<zv::IHwDevMotor> {
public:
    using SimDev::SimDev;

    MotorSetup* motorSetup() override { return &setup; }

    int motorName(zv::IString* text) const override
    {
        if (text)
            text->set(setup.name.c_str());
        return 0;
    }
    int moveAbsolute(double position, bool wait) override
    {
        return move("moveAbsolute " + num(position) + (wait ? " wait" : ""), position, 0, false);
    }
    int moveRelative(double distance, bool wait) override
    {
        return move("moveRelative " + num(distance) + (wait ? " wait" : ""), distance, 0, true);
    }
    int moveAbsoluteSteps(int position, bool wait) override
    {
        return move("moveAbsoluteSteps " + std::to_string(position) + (wait ? " wait" : ""), 0.0, position, false,
                    true);
    }
    int moveRelativeSteps(int distance, bool wait) override
    {
        return move("moveRelativeSteps " + std::to_string(distance) + (wait ? " wait" : ""), 0.0, distance, true,
                    true);
    }
    int stop() override
    {
        call("stop");
        return 0;
    }
    int setZero() override
    {
        call("setZero");
        std::lock_guard<std::mutex> hold(lock);
        setup.position = 0.0;
        setup.positionSteps = 0;
        return 0;
    }
    double position() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return setup.position;
    }
    int positionSteps() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return setup.positionSteps;
    }
    bool isRunning() const override { return setup.running; }

private:
    // A move to value (a position) or by it (relative), in steps or in units; the other
    // coordinate stays. The position changes once the move's time has passed, under the
    // lock; overlapping moves stay visible as such (the lock is not held meanwhile).
    int move(const std::string& what, double units, int steps, bool relative, bool inSteps = false)
    {
        int now = ++inside;
        int most = maxInside;
        while (now > most && !maxInside.compare_exchange_weak(most, now)) {
        }
        call(what);
        if (setup.moveDelayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(setup.moveDelayMs));
        {
            std::lock_guard<std::mutex> hold(lock);
            if (inSteps)
                setup.positionSteps = relative ? setup.positionSteps + steps : steps;
            else
                setup.position = relative ? setup.position + units : units;
        }
        --inside;
        return setup.moveResult;
    }

    MotorSetup setup;
};

// An X-ray source.
class SimXray final : public SimDev<zv::IHwDevXray> {
public:
    using SimDev::SimDev;

    XraySetup* xraySetup() override { return &setup; }

    int turnXrayOn() override
    {
        call("turnXrayOn");
        set(setup.on, true);
        return setup.result;
    }
    int turnXrayOff() override
    {
        call("turnXrayOff");
        set(setup.on, false);
        return setup.result;
    }
    int setVoltage(double voltage) override
    {
        call("setVoltage " + num(voltage));
        if (setup.duringSet)
            setup.duringSet();
        set(setup.voltage, voltage);
        return setup.result;
    }
    int setCurrent(double current) override
    {
        call("setCurrent " + num(current));
        if (setup.duringSet)
            setup.duringSet();
        set(setup.current, current);
        return setup.result;
    }
    bool isXrayOn() const override { return read("isXrayOn", get(setup.on)); }
    bool isInterlockOn() const override { return read("isInterlockOn", setup.interlock); }
    double voltage() const override { return get(setup.voltage); }
    double current() const override { return get(setup.current); }
    double voltageMonitor() const override { return read("voltageMonitor", setup.voltageMonitor); }
    double currentMonitor() const override { return read("currentMonitor", setup.currentMonitor); }
    int status() const override { return setup.status; }
    double temperature() const override { return read("temperature", setup.temperature); }
    double minVoltage() const override { return read("minVoltage", setup.minVoltage); }
    double maxVoltage() const override { return read("maxVoltage", setup.maxVoltage); }
    double minCurrent() const override { return read("minCurrent", setup.minCurrent); }
    double maxCurrent() const override { return read("maxCurrent", setup.maxCurrent); }

private:
    // The state the calls change, under the device's lock.
    template <typename T>
    void set(T& field, T value)
    {
        std::lock_guard<std::mutex> hold(lock);
        field = value;
    }
    template <typename T>
    T get(const T& field) const
    {
        std::lock_guard<std::mutex> hold(lock);
        return field;
    }
    template <typename T>
    T read(const char* what, T value) const
    {
        if (setup.recordReads)
            const_cast<SimXray*>(this)->call(what);
        return value;
    }

    XraySetup setup;
};

SimDevice* makeDevice(SimHwLib* lib, int type, const char* name, uint32_t serial);
// A device a declaration or addFamilyDevice can name, with the name a declared one gets.
struct Family {
    const char* item;
    const char* declaredName;
    SimDevice* (*make)(SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips);
    // Whether the item may carry a chip count (":N").
    bool chipFamily;
};

// The family of that item, or null; chips receives the item's chip count (1 without one).
const Family* findFamily(const std::string& item, uint32_t* chips = nullptr);

// Splits a comma-separated list; false for an empty item. An empty text is an empty list.
bool splitList(const std::string& text, std::vector<std::string>& items)
{
    items.clear();
    if (text.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty())
            return false;
        items.push_back(item);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// The devices and noisy pixels the environment declares, or the reason it cannot be read.
struct Declarations {
    std::vector<std::string> families;
    std::vector<uint32_t> noisyPixels;
    std::string problem;
};

Declarations readDeclarations()
{
    Declarations found;
    const char* devices = std::getenv(SIMHW_DEVICES_VAR);
    const char* noisy = std::getenv(SIMHW_NOISY_PIXELS_VAR);
    std::vector<std::string> items;
    if (!splitList(devices ? devices : "", items)) {
        found.problem = std::string(SIMHW_DEVICES_VAR) + " has an empty item: \"" + devices + "\"";
        return found;
    }
    for (const std::string& item : items) {
        if (!findFamily(item)) {
            found.problem = std::string(SIMHW_DEVICES_VAR) + ": unknown device \"" + item + "\"";
            return found;
        }
    }
    found.families = items;
    if (!splitList(noisy ? noisy : "", items)) {
        found.problem = std::string(SIMHW_NOISY_PIXELS_VAR) + " has an empty item: \"" + noisy + "\"";
        return found;
    }
    for (const std::string& item : items) {
        bool digits = item.size() <= 9 && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            found.problem = std::string(SIMHW_NOISY_PIXELS_VAR) + ": not a pixel index \"" + item + "\"";
            return found;
        }
        found.noisyPixels.push_back(static_cast<uint32_t>(std::stoul(item)));
    }
    return found;
}

class SimHwLib final : public ISimHwLib {
public:
    ~SimHwLib() override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!devices.empty() || !pendingAdds.empty())
                gEndingWithoutCore = true;
        }
        close();
    }

    // --- zv::IHwLib
    int open(zv::IZarvo* zarvo) override
    {
        note("open");
        Declarations declared = readDeclarations();
        if (!declared.problem.empty()) {
            if (zarvo)
                zarvo->logMsg("zvsimhw", 0, "%s", declared.problem.c_str());
            return -1005;
        }
        std::lock_guard<std::mutex> hold(lock);
        core = zarvo;
        if (openResult != 0)
            return openResult;
        for (size_t i = 0; i < declared.families.size(); ++i) {
            uint32_t chips = 1;
            const Family* family = findFamily(declared.families[i], &chips);
            SimDevice* device = family->make(this, family->declaredName, DECLARED_FIRST_SERIAL + i, chips);
            if (PixelSetup* setup = device->pixelSetup())
                setup->noisyPixels = declared.noisyPixels;
            devices.push_back(device);
        }
        for (SimDevice* device : devices)
            device->createParameters(core);
        return 0;
    }
    int close() override
    {
        note("close");
        std::vector<SimDevice*> closing;
        {
            std::lock_guard<std::mutex> hold(lock);
            closing.swap(devices);
            for (SimDevice* device : pendingAdds)
                closing.push_back(device);
            pendingAdds.clear();
            pendingRemovals.clear();
        }
        for (SimDevice* device : closing) {
            // At the library's own static end, a device whose start the core gave up on is
            // still in use by that start's thread: it is left to the process's end.
            if (gEndingWithoutCore.load() && device->startInside())
                continue;
            device->hwDevice()->closeDevice();
            device->hwDevice()->destroy();
        }
        return 0;
    }
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (list)
            for (SimDevice* device : devices)
                list->add(device->hwDevice());
        return 0;
    }
    int refreshDevices() override
    {
        note("refreshDevices");
        std::vector<SimDevice*> added;
        std::vector<SimDevice*> removed;
        {
            std::lock_guard<std::mutex> hold(lock);
            added.swap(pendingAdds);
            for (uint32_t serial : pendingRemovals)
                if (SimDevice* device = take(serial))
                    removed.push_back(device);
            pendingRemovals.clear();
            for (SimDevice* device : added)
                devices.push_back(device);
        }
        // Reported on this thread, inside the core's refresh.
        for (SimDevice* device : removed)
            retire(device);
        for (SimDevice* device : added)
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
        return plugIn(makeDevice(this, deviceType, name, serial));
    }
    ISimDev* addFamilyDevice(const char* family, const char* name, uint32_t serial) override
    {
        uint32_t chips = 1;
        const Family* known = findFamily(family ? family : "", &chips);
        SimDevice* device = known ? known->make(this, name, serial, chips) : nullptr;
        return device ? plugIn(device) : nullptr;
    }
    ISimDev* addFamilyDeviceOfInfoType(const char* family, const char* name, uint32_t serial,
                                       uint32_t infoType) override
    {
        uint32_t chips = 1;
        const Family* known = findFamily(family ? family : "", &chips);
        SimDevice* device = known ? known->make(this, name, serial, chips) : nullptr;
        if (!device)
            return nullptr;
        device->setInfoType(infoType);
        return plugIn(device);
    }
    ISimDev* addDeviceWithoutParameters(int deviceType, const char* name, uint32_t serial) override
    {
        SimDevice* device = makeDevice(this, deviceType, name, serial);
        device->omitParameters();
        return plugIn(device);
    }
    ISimDev* addDeviceOnRefresh(int deviceType, const char* name, uint32_t serial) override
    {
        SimDevice* device = makeDevice(this, deviceType, name, serial);
        std::lock_guard<std::mutex> hold(lock);
        device->createParameters(core);
        pendingAdds.push_back(device);
        return device;
    }
    ISimDev* addFamilyDeviceOnRefresh(const char* family, const char* name, uint32_t serial) override
    {
        uint32_t chips = 1;
        const Family* known = findFamily(family ? family : "", &chips);
        SimDevice* device = known ? known->make(this, name, serial, chips) : nullptr;
        if (!device)
            return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        device->createParameters(core);
        pendingAdds.push_back(device);
        return device;
    }
    int unplug(uint32_t serial) override
    {
        SimDevice* device;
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
    void endStartDelays() override
    {
        {
            std::lock_guard<std::mutex> hold(gStartDelayLock);
            gStartDelaysEnded = true;
        }
        gStartDelayCut.notify_all();
    }
    ISimDev* device(uint32_t serial) override
    {
        std::lock_guard<std::mutex> hold(lock);
        for (SimDevice* device : devices)
            if (device->serialNumber() == serial)
                return device;
        for (SimDevice* device : pendingAdds)
            if (device->serialNumber() == serial)
                return device;
        return nullptr;
    }
    std::vector<std::string> journal() override
    {
        std::lock_guard<std::mutex> hold(journalLock);
        return copyOf(entries);
    }

    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(journalLock);
        remember(entries, what);
    }

private:
    // Lists a new device; once the library is open, reports it as plugged in.
    ISimDev* plugIn(SimDevice* device)
    {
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

    // Removes the device from the list; the caller holds the lock.
    SimDevice* take(uint32_t serial)
    {
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if ((*it)->serialNumber() == serial) {
                SimDevice* device = *it;
                devices.erase(it);
                return device;
            }
        }
        return nullptr;
    }

    void raise(uint32_t event, SimDevice* device)
    {
        zv::HwLibEventFunc func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(lock);
            func = eventFunc;
            user = eventUser;
        }
        if (func)
            func(event, reinterpret_cast<long>(device->hwDevice()), user);
    }

    void announce(SimDevice* device) { raise(ZV_HWLIBEVT_DEVICE_CONNECTED, device); }

    // The core lets go of the device during the event; only then is it closed and freed, once
    // no call is inside it any more.
    void retire(SimDevice* device)
    {
        raise(ZV_HWLIBEVT_DEVICE_REMOVED, device);
        if (!device->retireWhenFree())
            return;
        device->hwDevice()->closeDevice();
        device->hwDevice()->destroy();
    }

    std::mutex lock;
    std::mutex journalLock;
    zv::IZarvo* core = nullptr;
    int openResult = 0;
    zv::HwLibEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    std::vector<SimDevice*> devices;
    std::vector<SimDevice*> pendingAdds;
    std::vector<uint32_t> pendingRemovals;
    std::deque<std::string> entries;
};

template <class Iface>
void SimDev<Iface>::note(const std::string& what)
{
    lib->note(std::to_string(serial) + " " + what);
}

template <class Iface>
int SimDev<Iface>::closeDevice()
{
    note("closeDevice");
    stopAcq();
    waitAcq();
    return 0;
}

template <class Iface>
void SimDev<Iface>::destroy()
{
    note("destroy");
    delete this;
}

SimDevice* makeDevice(SimHwLib* lib, int type, const char* name, uint32_t serial)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4: return new SimPixel(lib, type, name, serial);
    case 11: return new SimMotor(lib, type, name, serial);
    case 12: return new SimXray(lib, type, name, serial);
    case 14: return new SimKilovolt(lib, type, name, serial);
    default: return new SimDev<zv::IHwDev>(lib, type, name, serial);
    }
}

const Family FAMILIES[] = {
    {"mpx2", "SimMpx2",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips) -> SimDevice* {
         return new SimMpx2Family(lib, ZV_DEVTYPE_MPX2, name, serial, ZV_CHIPTYPE_TPX, ZV_FRAMETYPE_I16, true, chips);
     },
     true},
    {"tdi", "SimTdi",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t) -> SimDevice* {
         return new SimTdiFamily(lib, ZV_DEVTYPE_MPX2, name, serial, ZV_CHIPTYPE_TPX, ZV_FRAMETYPE_I16, true, 1);
     },
     false},
    {"mxr", "SimMxr",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips) -> SimDevice* {
         return new SimMpx2Family(lib, ZV_DEVTYPE_MPX2, name, serial, ZV_CHIPTYPE_MXR, ZV_FRAMETYPE_I16, false, chips);
     },
     true},
    {"mpx3", "SimMpx3",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips) -> SimDevice* {
         return new SimMpx3Family(lib, ZV_DEVTYPE_MPX3, name, serial, ZV_CHIPTYPE_MPX3, ZV_FRAMETYPE_U32, chips);
     },
     true},
    {"tpx3", "SimTpx3",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips) -> SimDevice* {
         return new SimTpx3Family(lib, name, serial, chips);
     },
     true},
    {"tpx2", "SimTpx2",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t chips) -> SimDevice* {
         return new SimTpx2Family(lib, ZV_DEVTYPE_TPX2, name, serial, ZV_CHIPTYPE_TPX2, ZV_FRAMETYPE_U32, chips);
     },
     true},
    {"edu", "SimEdu",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t) -> SimDevice* {
         auto* device = new SimFamily<SimMpx2Dev>(lib, ZV_DEVTYPE_MPX2, name, serial, ZV_CHIPTYPE_TPX, ZV_FRAMETYPE_I16, true, 1);
         device->setInfoType(22);
         return device;
     },
     false},
    {"motor", "SimMotor",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t) -> SimDevice* {
         auto* motor = new SimMotor(lib, ZV_DEVTYPE_MOTOR, name, serial);
         motor->motorSetup()->name = "Axis " + std::to_string(serial);
         return motor;
     },
     false},
    {"kv", "SimKilovolt",
     [](SimHwLib* lib, const char* name, uint32_t serial, uint32_t) -> SimDevice* {
         return new SimKilovolt(lib, ZV_DEVTYPE_HVSOURCE, name, serial);
     },
     false},
};

const Family* findFamily(const std::string& item, uint32_t* chips)
{
    // "family" or "family:N" with N from 1 to 64 chips.
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    uint32_t count = 1;
    if (colon != std::string::npos) {
        const std::string digits = item.substr(colon + 1);
        const bool number = !digits.empty() && digits.size() <= 2 &&
                            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        count = number ? static_cast<uint32_t>(std::stoul(digits)) : 0;
        if (count < 1 || count > 64)
            return nullptr;
    }
    for (const Family& family : FAMILIES) {
        if (name != family.item || (colon != std::string::npos && !family.chipFamily))
            continue;
        if (chips)
            *chips = count;
        return &family;
    }
    return nullptr;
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
