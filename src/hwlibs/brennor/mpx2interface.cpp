/*
 * Keeps one record per found device in a process-wide table and routes each indexed call to that
 * record's device. hwFindDevices has to come first, since it opens the library and builds the
 * records; until then an index finds nothing. A frame travels in a fixed order: hwSetAcqPars
 * stores the parameters, hwStartAcquisition starts a series or joins the running one, onEvent
 * announces the frame on the device's thread, and hwReadMatrix lets that thread go on. Calls that
 * change the device's setup end a running series first through stopRunning, which relies on the
 * abort flag to free a waiting event handler.
 */
#include "mpx2interface.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hwlib.h"
#include "params/parammgr.h"
#include "threads.h"
#include "zv/IHwDevMpx2.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace HwBrennor {

// The stand-in core: fixed directories below the current one, a parameter list per request,
// and nothing else (no devices, settings, data manager, GUI, logging or events).
class DummyZarvo : public zv::IZarvo {
public:
    int zarvoAPIVersion() override { return 1840; }
    const char* zarvoVersion() const override { return ""; }
    int reservedSlot1() override { return 0; }
    int logMsg(const char*, uint32_t, const char*, ...) override { return 0; }
    uint32_t deviceCount() override { return 0; }
    int refreshDevices() override { return 0; }
    zv::IDev* device(uint32_t) override { return nullptr; }
    void deviceList(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListByType(zv::IPtrList<zv::IDev*>*, int) override {}
    void deviceListMpx2(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListMpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx2(zv::IPtrList<zv::IDev*>*) override {}
    void pluginList(zv::IPtrList<zv::IPlugin*>*) override {}
    zv::IPlugin* plugin(const char*) override { return nullptr; }
    // Each call makes a new list and this class keeps no pointer to it, so releasing it is up to
    // the receiver.
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    zv::ISettings* createSettings(const char*, int) override { return nullptr; }
    zv::ISettings* createPluginSettings(const char*, zv::IDev*, int) override { return nullptr; }
    zv::ISettings* zarvoSettings() const override { return nullptr; }
    zv::IMenuItem* zarvoMenu() const override { return nullptr; }
    zv::IDataMgr* dataMgr() override { return nullptr; }
    zv::IDataFilterMgr* filterMgr() override { return nullptr; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return 0;
    }
    int removeMenuItem(uint32_t) override { return 0; }
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return 0; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return 0; }
    zv::IGUI* gui() const override { return nullptr; }
    const char* configsDir() override { return "./configs"; }
    const char* logsDir() override { return "./logs"; }
    const char* appDir() override { return "./"; }
    const char* appDataDir() override { return "./"; }
    const char* factoryDataDir() override { return "./factory"; }
    int reservedSlot2() override { return 0; }
    int reservedSlot3() override { return 0; }
    int reservedSlot4() override { return 0; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }
};

namespace {

// Waits in the handshake are cut into steps of this length, so that a loop notices a changed abort
// or running flag within about 200 ms even if its event never comes.
constexpr uint32_t kStepMs = 200;
constexpr int kStartWaits = 6; // a host more than 1.2 s late loses the series
constexpr uint32_t kStopWaitMs = 2000;
// In seconds. Below this hwStartAcquisition blocks until the frame is there; from 2.0 on it
// returns as soon as it has signalled the device's thread.
constexpr double kShortExposure = 2.0;
constexpr int kItemCount = 2;
// An index into the table of sizeofType, where code 11 gives 8 bytes.
constexpr uint32_t kItemTypeDouble = 11;
constexpr uint32_t kItemFlags = 7;

} // namespace

// The record of one device: the handshake's events and flags, the host's parameters and the
// device's items.
struct HwDevInfo {
    explicit HwDevInfo(zv::IHwDevMpx2* dev);
    virtual ~HwDevInfo() = default;

    // The device's event function is a plain function pointer, so the record comes back through
    // user, which is the this pointer given at registration.
    static void eventFunc(uint32_t event, long value, void* user);
    void onEvent(uint32_t event);
    void fillDevInfo();
    // Ends a running series: abort flag, the device's stop, at most 2 s for its end event.
    void stopRunning();
    static void accessBias(HwDevInfo* record, int item, bool read);
    static void accessClock(HwDevInfo* record, int item, bool read);

    // startEvent and readEvent go from the host to the device's thread (ready for a frame, frame
    // read); frameEvent goes the other way (frame or outcome there). stoppedEvent ends the wait in
    // stopRunning.
    Event frameEvent, startEvent, readEvent, stoppedEvent;
    zv::IHwDevMpx2* device;
    DevInfoPix devInfoPix{};
    // Kept as a member because devInfoPix.name is a pointer taken from it, not a copy of the text.
    zv::_DevInfo identity{};
    uint8_t acqParams[kAcqParamsSize] = {};
    std::atomic<long> user{0};
    // running is true from just before the device's start until an end event or a failed start.
    // abort makes the handler's wait loops give up and stays set until the next series starts.
    std::atomic<bool> running{false}, waiting{false}, failed{false}, abort{false};
    // Frames of the running series and how many were handed to the host.
    std::atomic<uint32_t> seriesFrames{0}, handedOver{0};
    ItemInfo items[kItemCount];
    // The storage behind items[0]. Until the host writes the item, a read gives this 5.0;
    // constructing the record does not send it to the device.
    double bias = 5.0;
    double timepixClock = 10.0;

    // One callback for all devices; the user value of each record tells the host which device
    // called. Atomic because the host may replace it while device threads load it.
    static std::atomic<HwCallback> callback;
};

std::atomic<HwCallback> HwDevInfo::callback{nullptr};

namespace {

// Static because hwLib.open gets its address.
DummyZarvo dummyZarvo;

// The shared lists: a device's index is its place; a closed device keeps its place with no
// record.
struct TableState {
    std::vector<zv::IHwDevMpx2*> devs;
    std::vector<std::unique_ptr<HwDevInfo>> records;
    bool opened = false;

    ~TableState()
    {
        // The devices' threads use the records: every series is stopped and the library closed
        // (which closes the devices, joining their threads, and frees them) before the records
        // go.
        for (auto& record : records)
            if (record)
                record->stopRunning();
        if (opened)
            hwLib.close();
    }
};

// Made by the first call, so that it goes before the library object and everything else the
// module set up when it was loaded.
TableState& state()
{
    static TableState table;
    return table;
}

// Null for a negative index, one beyond the table and a closed device, so callers need a single
// check. The sign is tested before the cast, which would turn -1 into a huge value.
HwDevInfo* recordOf(int index)
{
    if (index < 0 || size_t(index) >= state().records.size())
        return nullptr;
    return state().records[size_t(index)].get();
}

} // namespace

size_t sizeofType(uint32_t type)
{
    // Indexed by type code, 0 to 12; a code from 13 on gives 0 instead of reading past the table.
    static const size_t sizes[] = {4, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};
    return type < sizeof sizes / sizeof sizes[0] ? sizes[type] : 0;
}

// The device keeps this record's address and the items point at its own members, so a record must
// never be copied or moved. The table therefore holds it through a unique_ptr, which can change
// place without moving the record.
HwDevInfo::HwDevInfo(zv::IHwDevMpx2* dev) : device(dev)
{
    frameEvent.reset();
    startEvent.reset();
    readEvent.reset();
    stoppedEvent.reset();
    fillDevInfo();
    // Registered only after the events are reset and the device info is filled, as events may
    // arrive on another thread from here on.
    device->setEventFunc(&HwDevInfo::eventFunc, this);
    items[0] = {kItemTypeDouble, 1, kItemFlags, 0, "HV", "Bias voltage [V]", &bias, &HwDevInfo::accessBias};
    items[1] = {kItemTypeDouble, 1, kItemFlags, 0, "Timepix clock", "Timepix clock (in MHz)", &timepixClock,
                &HwDevInfo::accessClock};
}

void HwDevInfo::fillDevInfo()
{
    device->devInfo(&identity);
    const std::vector<std::string> ids = device->chipIDs();
    const uint32_t chips = uint32_t(ids.size());
    DevInfoPix& d = devInfoPix;
    // Clearing the whole record first also supplies the terminating zero of chipId, because
    // strncpy below copies at most 67 of its 68 bytes.
    d = DevInfoPix{};
    // The chips count as one row of 256 x 256 pixel matrices: 5 chips give 327,680 pixels and a
    // row length of 1,280.
    d.pixelCount = chips * 65536;
    d.rowLength = chips * 256;
    d.chipCount = chips;
    d.chipRows = 1;
    d.three = 3;
    if (!ids.empty())
        std::strncpy(d.chipId, ids[0].c_str(), sizeof d.chipId - 1);
    d.name = identity.name;
    d.fixed1[0] = 14;
    d.fixed1[1] = 1;
    d.fixed1[2] = 1;
    d.fixed1[3] = 0;
    d.fixed2 = 0xC1;
    d.fixed3 = 1;
    d.fixed4[0] = 30.0;
    d.fixed4[1] = 0.0;
    d.fixed5[0] = 1e-7;
    d.fixed5[1] = 1e8;
    d.fixed6 = 1e-7;
    d.fixed7 = 65536;
    d.fixed8[0] = 1.6;
    d.fixed8[1] = 0.000236;
}

void HwDevInfo::accessBias(HwDevInfo* record, int, bool read)
{
    // A read does nothing here, so hwGetHwInfo returns the stored value, not one measured on the
    // device.
    if (!read)
        record->device->setBias(record->bias);
}

void HwDevInfo::accessClock(HwDevInfo* record, int, bool read)
{
    // The clock goes by pointer, so a later read of the item returns whatever the device's call
    // leaves in timepixClock.
    if (!read)
        record->device->setTimepixClock(&record->timepixClock);
}

void HwDevInfo::stopRunning()
{
    if (!running)
        return;
    // Set before the device is told to stop, so that a handler waiting for the host leaves its
    // loop within one step instead of holding up the end of the series.
    abort = true;
    device->stopAcquisition();
    // running is not cleared here but by the end event; when the wait times out it can still be
    // true on return.
    stoppedEvent.wait(kStopWaitMs);
}

void HwDevInfo::eventFunc(uint32_t event, long, void* user)
{
    static_cast<HwDevInfo*>(user)->onEvent(event);
}

void HwDevInfo::onEvent(uint32_t event)
{
    switch (event) {
    case ZV_HWEVT_DATA_READY: {
        bool started = false;
        for (int i = 0; i < kStartWaits && !started; ++i) {
            started = startEvent.wait(kStepMs);
            // The series was stopped while the frame waited for the host: the frame is dropped
            // without an announcement.
            if (!started && abort) {
                waiting = false;
                return;
            }
        }
        if (!started) {
            // The host did not come for the frame: the series is given up.
            stoppedEvent.set();
            abort = true;
            device->stopAcquisition();
            stoppedEvent.wait(kStopWaitMs);
            return;
        }
        waiting = false;
        // abort may also have been set just as the host's start signal came, so it is tested again
        // before the frame is announced.
        if (abort)
            return;
        // Loaded once into a local, so that the pointer tested is the pointer called even if the
        // host changes the callback in between.
        if (HwCallback cb = callback.load())
            cb(user, 2, nullptr);
        // Clears the signal left by an earlier read, so that only a read made after this point
        // releases the thread below.
        readEvent.reset();
        // Counted before the host is woken: its next hwStartAcquisition compares this count with
        // seriesFrames to tell whether the series still owes a frame.
        ++handedOver;
        frameEvent.set();
        // Holds the device's thread until hwReadMatrix signals. There is no time limit, only abort
        // ends the wait early.
        while (!readEvent.wait(kStepMs) && !abort) {
        }
        return;
    }
    // Sets no event: a host blocked in hwStartAcquisition sees running false at its next 200 ms
    // check.
    case ZV_HWEVT_ACQ_FINISHED:
        running = false;
        return;
    case ZV_HWEVT_ACQ_FAILED:
        // The failure is held back until the host asks for a frame. hwStartAcquisition clears
        // failed just before it sets startEvent, so a flag set earlier would be lost.
        while (!startEvent.wait(kStepMs) && !abort) {
        }
        // The outcome first: the host reads it as soon as the frame event wakes it.
        failed = true;
        running = false;
        frameEvent.set();
        stoppedEvent.set();
        return;
    // Wakes the host and stopRunning without setting failed, so a hwStartAcquisition blocked at
    // that moment returns 0.
    case ZV_HWEVT_ACQ_ABORTED:
        running = false;
        frameEvent.set();
        stoppedEvent.set();
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// The table's functions

int hwFindDevices(int* indexes, int* count)
{
    if (!count)
        return -1;
    // The library is opened once per process; later calls list what it found then.
    TableState& table = state();
    // opened also tells the table's destructor whether there is a library to close.
    if (!table.opened) {
        hwLib.open(&dummyZarvo);
        table.opened = true;
    }
    zv::PtrList<zv::IHwDev*> list;
    hwLib.deviceList(&list);
    std::vector<zv::IHwDevMpx2*> found;
    for (zv::IHwDev* dev : list.vect())
        if (dev && dev->deviceType() == ZV_DEVTYPE_MPX2)
            if (auto* mpx2 = dynamic_cast<zv::IHwDevMpx2*>(dev))
                found.push_back(mpx2);
    // With two devices and *count 0 the call sets *count to 2 and returns -1; a second call with
    // room for two fills in indexes 0 and 1. No records are made by the refused call. A null
    // indexes is accepted only when nothing was found.
    if (*count < int(found.size()) || (!indexes && !found.empty())) {
        *count = int(found.size());
        return -1;
    }
    for (size_t i = 0; i < found.size(); ++i)
        indexes[i] = int(i);
    *count = int(found.size());
    // Records of devices already known (and closed places) stay where they were.
    std::vector<std::unique_ptr<HwDevInfo>> records(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        bool known = false;
        for (size_t j = 0; j < table.devs.size(); ++j)
            if (table.devs[j] == found[i]) {
                // For a closed device this moves a null pointer. The device still counts as known,
                // so it gets no new record and its index keeps answering -1.
                records[i] = std::move(table.records[j]);
                known = true;
            }
        if (!known)
            records[i] = std::make_unique<HwDevInfo>(found[i]);
    }
    table.devs = found;
    table.records = std::move(records);
    return 0;
}

// Does not initialise the device: it ends a series, refreshes the stored device info and reports
// whether the device is connected. hwReset is the call that runs initDevice.
int hwInit(int index)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    r->fillDevInfo();
    return r->device->isConnected() ? 0 : -1;
}

int hwCloseDevice(int index)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    // stopRunning leaves abort alone when no series runs; setting it here makes any handler still
    // waiting for the host give up before the device is closed.
    r->abort = true;
    const int rc = r->device->closeDevice();
    if (r->device->isBusy()) {
        // A thread that did not end may still call the record: it is left to it.
        state().records[size_t(index)].release();
        return rc;
    }
    // The device holds the record's address as its user pointer, so it is detached before the
    // record is freed.
    r->device->setEventFunc(nullptr, nullptr);
    state().records[size_t(index)].reset();
    return rc;
}

int hwSetCallback(HwCallback cb)
{
    HwDevInfo::callback = cb;
    return 0;
}

int hwSetCallbackData(int index, long user)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->user = user;
    return 0;
}

// Takes no index: 0 until hwFindDevices has made the table, then the same count for every device.
int hwGetHwInfoCount()
{
    return state().records.empty() ? 0 : kItemCount;
}

int hwGetHwInfoFlags(int index, int item, uint32_t* flags)
{
    HwDevInfo* r = recordOf(index);
    if (!r || item < 0 || item >= kItemCount || !flags)
        return -1;
    *flags = r->items[item].flags;
    return 0;
}

int hwGetHwInfo(int index, int item, ItemInfo* info, int* size)
{
    HwDevInfo* r = recordOf(index);
    if (!r || item < 0 || item >= kItemCount || !info || !size)
        return -1;
    ItemInfo& it = r->items[item];
    info->type = it.type;
    info->count = it.count;
    info->flags = it.flags;
    info->name = it.name;
    info->description = it.description;
    const int needed = int(it.count * sizeofType(it.type));
    // A size of 0 is a query: the host gets the description fields and the needed size, 8 bytes
    // for either item, with -2. It then calls again with its own buffer in info->value.
    if (*size == 0) {
        *size = needed;
        return -2;
    }
    if (*size < needed || !info->value)
        return -1;
    it.access(r, item, true);
    std::memcpy(info->value, it.value, size_t(needed));
    return 0;
}

int hwSetHwInfo(int index, int item, void* data, int size)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    // Comes before the item and size checks, so even a refused write ends a running series.
    r->stopRunning();
    if (item < 0 || item >= kItemCount)
        return -1;
    ItemInfo& it = r->items[item];
    // The size must match exactly, here 1 x 8 bytes; hwGetHwInfo by contrast accepts a larger
    // buffer.
    if (size != int(it.count * sizeofType(it.type)))
        return -2;
    if (!data)
        return -1;
    std::memcpy(it.value, data, size_t(size));
    // Hands the value just stored to the device. The accessor returns nothing, so the device's own
    // result does not reach the host.
    it.access(r, item, false);
    return 0;
}

int hwGetDevInfo(int index, DevInfoPix* info)
{
    HwDevInfo* r = recordOf(index);
    if (!r || !info)
        return -1;
    std::memcpy(info, &r->devInfoPix, sizeof *info);
    return 0;
}

// The device object and its record both survive, so the index stays valid and the event function
// stays registered.
int hwReset(int index)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    r->device->closeDevice();
    return r->device->initDevice();
}

int hwSetMpxDACs(int index, uint16_t* dacs, int count, uint8_t* first, uint8_t*, int* value, uint32_t last)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    // Checked before the cast, which would turn -1 into 4,294,967,295 DACs.
    if (count < 0)
        return ZV_ERR_INVALID_ARG;
    // Both pointers may be null: a missing value counts as 0, and the flag is 1 only when *first
    // is exactly 1.
    return r->device->setMpx2Dacs(dacs, uint32_t(count), -1, 0, value ? *value : 0, first && *first == 1 ? 1 : 0,
                                  last);
}

int hwGetMpxDacVal(int index, int dac, double* value)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    return r->device->analogValue(uint32_t(dac), value);
}

// The value is ignored; for a valid index the only effect is the end of a running series.
int hwSetExtDacVal(int index, double)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    return 0;
}

int hwSetPixelsCfg(int index, uint8_t* configuration, uint32_t size)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    return r->device->setPixelCfg(configuration, size);
}

// Only stores the block. A running series keeps the frame count it was started with; the new one
// counts at the next series start.
int hwSetAcqPars(int index, void* parameters)
{
    HwDevInfo* r = recordOf(index);
    if (!r || !parameters)
        return -1;
    std::memcpy(r->acqParams, parameters, kAcqParamsSize);
    return 0;
}

// Called once per frame, not once per series. With 3 frames the first call starts the device,
// while the second and third find running true with 1 and 2 frames handed over and only take part
// in the handshake. A fourth finds 3 of 3, waits up to 2 s for the end event and then starts a new
// series.
int hwStartAcquisition(int index)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    uint32_t frames = 0;
    double time = 0;
    // Copied byte by byte because acqParams is a plain byte array with no alignment promised for a
    // double.
    std::memcpy(&frames, r->acqParams + 16, sizeof frames);
    std::memcpy(&time, r->acqParams + 24, sizeof time);
    // A series whose last frame the host has taken is over even while its end event is still
    // on its way: the host's next start belongs to a new series.
    for (uint32_t i = 0; i < kStopWaitMs / 10 && r->running && r->handedOver >= r->seriesFrames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!r->running) {
        r->seriesFrames = frames;
        r->handedOver = 0;
        r->stoppedEvent.reset();
        r->abort = false;
        // Set before the start: a short series may end before startAcquisition returns.
        r->running = true;
        if (const int rc = r->device->startAcquisition(frames, time)) {
            // Without this the next call would take the series for running and wait for a frame
            // that never comes.
            r->running = false;
            return rc;
        }
        r->stoppedEvent.reset();
    }
    // The old outcome and frame signal are cleared before startEvent is set, because the device's
    // thread may answer at once and its answer must not be wiped.
    r->failed = false;
    r->frameEvent.reset();
    r->waiting = true;
    r->startEvent.set();
    // running is tested too, since a series can end without setting frameEvent.
    if (time < kShortExposure)
        while (r->running && !r->frameEvent.wait(kStepMs)) {
        }
    // For exposures of 2 s or more this is reached without waiting; the host then learns of the
    // frame through the callback, event 2, if one is set.
    return r->failed ? -1 : 0;
}

// Only checks the index; a running series goes on. It is ended by the calls that use stopRunning,
// such as hwInit or hwSetPixelsCfg.
int hwStopAcquisition(int index)
{
    return recordOf(index) ? 0 : -1;
}

int hwGetAcqTime(int index, double* time)
{
    HwDevInfo* r = recordOf(index);
    if (!r || !time)
        return -1;
    *time = r->device->lastAcqTime();
    return 0;
}

int hwResetMatrix(int index)
{
    HwDevInfo* r = recordOf(index);
    return r ? r->device->eraseMatrix() : -1;
}

// Must not call stopRunning like the other matrix and setup calls: it runs in the middle of a
// series, while the device's thread waits for it.
int hwReadMatrix(int index, int16_t* data, uint32_t size)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    const int rc = r->device->readMatrix(reinterpret_cast<uint16_t*>(data), size, true);
    // Set whatever the read returned, so that a failed read does not leave the device's thread
    // waiting.
    r->readEvent.set();
    return rc;
}

int hwWriteMatrix(int index, int16_t* data, uint32_t size)
{
    HwDevInfo* r = recordOf(index);
    if (!r)
        return -1;
    r->stopRunning();
    return r->device->writeMatrix(reinterpret_cast<const uint16_t*>(data), size, true);
}

int hwTestPulses(int, double, double, uint32_t)
{
    return -1;
}

int hwIsBusy(int index, int* busy)
{
    HwDevInfo* r = recordOf(index);
    if (!r || !busy)
        return -1;
    *busy = r->device->isBusy() ? 1 : 0;
    return 0;
}

const char* hwGetLastGeneralError()
{
    return "";
}

const char* hwGetLastDevError(int index)
{
    HwDevInfo* r = recordOf(index);
    return r ? r->device->lastError() : "";
}

// Writes the IDs one after another, each with its terminating zero: two IDs of 8 characters need
// 18 bytes. A size that is too small is replaced by the needed one and answered with -1; a device
// without IDs gives size 0 and success.
int hwGetChipIDs(int index, char* buffer, uint32_t* size)
{
    HwDevInfo* r = recordOf(index);
    if (!r || !size)
        return -1;
    r->stopRunning();
    const std::vector<std::string> ids = r->device->chipIDs();
    if (ids.empty()) {
        *size = 0;
        return 0;
    }
    uint32_t needed = 0;
    for (const std::string& id : ids)
        needed += uint32_t(id.size() + 1);
    if (*size < needed) {
        *size = needed;
        return -1;
    }
    if (!buffer)
        return -1;
    char* at = buffer;
    for (const std::string& id : ids) {
        std::memcpy(at, id.c_str(), id.size() + 1);
        at += id.size() + 1;
    }
    *size = needed;
    return 0;
}

int hwLoadCfgData(int, uint8_t*, uint32_t*)
{
    return -1;
}

int hwSaveCfgData(int, uint8_t*, uint32_t)
{
    return -1;
}

// Filled by position, so the order must follow Mpx2HwFuncs. The compiler catches a swap only where
// the signatures differ: hwInit and hwCloseDevice, for example, could change places unnoticed.
Mpx2HwFuncs mpx2HwFuncs = {hwFindDevices,      hwInit,           hwCloseDevice,         hwSetCallback,
                           hwSetCallbackData,  hwGetHwInfoCount, hwGetHwInfoFlags,      hwGetHwInfo,
                           hwSetHwInfo,        hwGetDevInfo,     hwReset,               hwSetMpxDACs,
                           hwGetMpxDacVal,     hwSetExtDacVal,   hwSetPixelsCfg,        hwSetAcqPars,
                           hwStartAcquisition, hwStopAcquisition, hwGetAcqTime,         hwResetMatrix,
                           hwReadMatrix,       hwWriteMatrix,    hwTestPulses,          hwIsBusy,
                           hwGetLastGeneralError, hwGetLastDevError, hwGetChipIDs,      hwLoadCfgData,
                           hwSaveCfgData};

} // namespace HwBrennor

// The parameter lists of the stand-in core report nothing to a core log: there is none.
namespace zv {
int zvLogMsgV(uint32_t, const char*, va_list)
{
    return 0;
}
int zvLogMsg(uint32_t, const char*, ...)
{
    return 0;
}
} // namespace zv
