// Test control of the simulated hardware library "zvsimhw". The library itself is built as a
// module that exports nothing but zvGetHwLib, like any hardware library; a test reaches the
// controls through the same factory:
//
//     simhw::ISimHwLib* lib = simhw::controlAt(path); // the path the core loads: the same object
//
// and a device's controls through its private interface (zv::IDev::privateInterface or
// zv::IHwDev::privateInterface, identified by SIM_DEVICE_OBJECT_ID). Every library file is a
// library of its own: a test that needs two libraries loads two copies of the file.
//
// Devices declared without control calls (for programs that can only set the environment
// before the core opens the library, such as C programs):
//
//     ZVSIMHW_DEVICES="mpx2,mpx3,tpx3,tpx2,kv"   one device per item, in this order
//     ZVSIMHW_NOISY_PIXELS="5,300"               optional: pixels that read NOISY_COUNT in
//                                                every frame
//
// Each open() of the library reads both variables and lists the declared devices (a close
// destroys them). Items are separated by single commas, without spaces; an unset or empty
// variable declares nothing. Items of ZVSIMHW_DEVICES:
//     mpx2  a Medipix2/Timepix device (zv::IHwDevMpx2, device type 1): one Timepix chip
//     mxr   the same with one Medipix2 MXR chip (named "SimMxr")
//     tdi   a Timepix device like mpx2 (named "SimTdi") with a TDI mode: in an acquisition
//           whose mode has 0x20 the n-th frame since the mode was set holds (256 n + r) mod
//           32768 in every pixel of row r and carries "RowStartTimes" (row r at
//           (256 n + r) x time / 256 s) and "RowAcqTimes" (time), one double per row; it has
//           the parameters "EncoderPulseCount" (double) and "EncoderDirection" (BOOL)
//     mpx3  a Medipix3 device (zv::IHwDevMpx3, device type 2): one chip
//     tpx3  a Timepix3 device (zv::IHwDevTpx3, device type 3): one chip
//     tpx2  a Timepix2 device (zv::IHwDevTpx2, device type 4): one chip
//     kv    a bias source (zv::IHwDevKilovolt, device type 14), as KilovoltSetup describes
//     edu   a Timepix device like mpx2 whose device information gives the hardware type
//           code 22 (the education device), named "SimEdu"
//     motor a motor (zv::IHwDevMotor, device type 11) named "SimMotor", whose motorName is
//           "Axis " and its serial
// A pixel family may be followed by ":N" for a device of N chips (1 to 64), chip after chip
// in its frames: "mpx3:3" is a Medipix3 device of three chips. addFamilyDevice takes the same.
// The n-th item (from 0) is named "SimMpx2", "SimMpx3", "SimTpx3", "SimTpx2" or
// "SimKilovolt" and has the serial DECLARED_FIRST_SERIAL + n; the chip IDs are those of the
// family's in-process device (below). Items of ZVSIMHW_NOISY_PIXELS are decimal pixel
// indexes into the frame as the library delivers it (chip after chip, 65536 pixels each);
// indexes beyond the frame are ignored. Anything else (an unknown device, an empty item, a pixel that is
// not a decimal number of at most 9 digits) makes open() fail with -1005 and a core log
// line naming the variable and the item; then no device is declared.
//
// A start of a declared pixel device's acquisition (count frames, time seconds each) waits
// the acquisition time for every frame and then delivers it with data-ready (event 1): a
// frame made by the core's data manager, 256 pixels wide and 256 high per chip (chip after
// chip), with the start's time as acquisition time, in which every pixel holds the value
// "index of the frame in this start + 1" (the first frame: 1) and each noisy pixel
// NOISY_COUNT. The pixels are the family's:
//     mpx2  signed 16-bit counts, the value itself
//     mpx3  unsigned 32-bit counts, the value itself
//     tpx3  64-bit frame words with the value in bits 0-13 (ToA or iToT) and again in
//           bits 14-23 (ToT or event count): value | value << 14
//     tpx2  unsigned 32-bit words, the value itself (in the low bits: the energy part)
// After the count comes finished (2); a stop ends the run as aborted (6) without the frame
// being exposed (as finished with AcqScript::stopReportsFinished). A start drops a Medipix2/Timepix test-pulse frame that nobody read.
//
// A Timepix3 device whose last general configuration asked for the data-driven mode runs
// data-driven instead, whatever count and time the start gives: DD_CHUNKS chunks of
// DD_EVENTS_PER_CHUNK events (ddEvent(n) below, n counted over the run) are added to the
// device's pixel-event object (a zv::ITpx3Pixels of the library's making, which lastData()
// hands over with a reference for the taker), each followed by new pixels (3); then data
// ready (1) and finished (2), or aborted (6) after a stop. Noisy pixels are not among the
// events.
//
// The family's own operations (DAC writes, pixel configuration, matrix, test pulses, ...)
// are answered by the family's in-process simulated device (simmpx2dev.h, simmpx3dev.h,
// simtpx3dev.h, simtpx2dev.h next to this library), which keeps what the chips hold and
// what they were asked; a test reaches it with
// dynamic_cast<simhw::SimMpx2Dev*>(control->hwDevice()). A Medipix2/Timepix
// test pulse leaves an all-zero 16-bit frame, which lastData() hands over before anything
// else. addFamilyDevice makes the same devices through the controls. A family device's
// calls() lists what the core asked of its acquisitions: "startAcquisition <count> <time>",
// "setAcqMode <mode>", Medipix2/Timepix "sendTestPulses <count> <period> <height>", and
// Timepix3 "setTestPulseCfg <count> <period> <phase> <digital> <external>" and
// "setGeneralConfig dataDriven=<0|1> tp=<0|1> digital=<0|1> external=<0|1>".
//
// Threads: hot-plug and raised events run on a thread of the library that the control call
// starts and waits for, as a real library's event thread would; log messages run on the
// calling thread; acquisitions run on a thread of the device; a pixel device reports the
// progress of reading its memory (event 11) on the thread that asked for it. Every call may
// come from any thread: the library serialises what it changes itself (a start from the
// acquisition's own thread is refused with -1024). The setups below are the test's: set
// them before the core asks.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zv/IHwDev.h"
#include "zv/IHwDevMpx.h"
#include "zv/IHwLib.h"
#include "zv/IMpxFrame.h"
#include "zv/IObject.h"
#include "zv/ITpx3Pixels.h"

namespace simhw {

constexpr uint32_t SIM_DEVICE_OBJECT_ID = 0x53494d44; // "SIMD"

#define SIMHW_DEVICES_VAR "ZVSIMHW_DEVICES"
#define SIMHW_NOISY_PIXELS_VAR "ZVSIMHW_NOISY_PIXELS"
constexpr uint32_t DECLARED_FIRST_SERIAL = 1001;
constexpr uint32_t NOISY_COUNT = 1000;
// The records of the library (journal, calls, commands) keep the latest this many entries;
// those of a chip family's device (its calls, DAC writes, configurations) at least this many
// and at most twice as many, so that a long run of the core does not grow the library.
constexpr size_t RECORD_LIMIT = 500;
// A data-driven run of a Timepix3 device: its chunks, and the events in each.
constexpr uint32_t DD_CHUNKS = 4;
constexpr uint32_t DD_EVENTS_PER_CHUNK = 16;

// A setting that a test may change while the device's threads read it (a start delay turned
// up during a run): copied and assigned like the plain value.
template <class T>
class LiveKnob {
public:
    LiveKnob(T value = T()) : mValue(value) {}
    LiveKnob(const LiveKnob& other) : mValue(other.get()) {}
    LiveKnob& operator=(const LiveKnob& other)
    {
        mValue.store(other.get(), std::memory_order_relaxed);
        return *this;
    }
    LiveKnob& operator=(T value)
    {
        mValue.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return get(); }
    T get() const { return mValue.load(std::memory_order_relaxed); }

private:
    std::atomic<T> mValue;
};

// What a pixel device's acquisition does once started.
struct AcqScript {
    // Silent: the run reports no end at all, not even after a stop (a hardware that has
    // stopped answering).
    enum class End { Finished, Failed, Aborted, Silent };
    enum class Data { Frame, Null, Foreign, Burst };
    // Data-ready events (1) before the end, with the frame index as value.
    uint32_t frames = 1;
    End end = End::Finished;
    // Value of the failure event (4).
    long failCode = -1008;
    // A stop ends the run as finished (2) instead of aborted (6), as some hardware answers it.
    bool stopReportsFinished = false;
    // Non-zero: startAcquisition refuses with this code and the text below, nothing runs.
    int refuseStart = 0;
    std::string refuseText = "Start refused";
    // What lastData() hands out after each data-ready event:
    // - Frame: a frame the device makes through the core's data manager on its acquisition
    //   thread before the event, as a hardware library reads one: 256 pixels wide and 256 high
    //   per chip (chip by chip), unsigned 32-bit, every pixel the frame index + 1, the time
    //   given to the start as its acquisition time. The first lastData() after the event hands
    //   the frame over to the caller, who releases it with destroy(); later calls answer the
    //   same frame until the next one. A frame nobody took is released by the device at the
    //   next frame and when the device is destroyed. Without a core (a library that was never
    //   opened) the start refuses with -1026.
    // - Foreign: an object of the library's own making (a frame by its format, not the
    //   core's frame class), handed over by lastData() like a frame: the caller destroys it.
    // - Burst: the run's frames in one binary multi-frame of the core's making (each frame as
    //   Frame describes it), as a board that reads a whole burst into one buffer: the device
    //   keeps a reference of its own until its next run or its end, its frame count grows
    //   with each event, and lastData() hands the same object at every event, with the one
    //   reference for the caller taken at the run's first hand-over.
    // - Null: nothing.
    Data data = Data::Null;
    LiveKnob<uint32_t> frameDelayMs = 0;
    // A start takes this long before the run is under way (a hardware slow to start); like a
    // hardware, the run forgets a stop that came before it was under way.
    LiveKnob<uint32_t> startDelayMs = 0;
    // A start delivers the count it asks for instead of frames.
    bool framesFromStart = false;
    // Every frame waits the start's acquisition time first; a stop meanwhile ends the run
    // without that frame.
    bool exposeAcqTime = false;
};

// The answers of a pixel device (zv::IHwDevMpx). Set them before the core asks.
struct PixelSetup {
    // What initDevice answers (a reconnect opens the device again).
    int initResult = 0;
    uint32_t chipType = 4;
    uint32_t chipCount = 1;
    // What chipIDList lists, in the device's order (a chip family's device: its family's IDs
    // at first).
    std::vector<std::string> chipIds;
    // What chipsLayout answers: a negative result says the device has no layout of its own.
    int layoutResult = -1026;
    uint32_t layoutWidth = 1;
    uint32_t layoutHeight = 1;
    std::vector<uint32_t> layoutOrder{0};
    std::vector<uint32_t> layoutAngles{0};
    double biasMinVolts = 0.0;
    double biasMaxVolts = 100.0;
    // setBias answers this; the voltages it was given are in calls().
    int setBiasResult = 0;
    // biasVoltageCurrentSense answers this (with both outputs null too). A chip family's
    // device answers as its family does (not supported) unless familySense is set.
    int senseResult = 0;
    bool familySense = false;
    double biasSenseVolts = 0.0;
    double biasSenseMicroAmps = 0.0;
    // The hardware runs a refresh of its own, and what it answers.
    bool hwSensorRefresh = false;
    int sensorRefreshResult = 0;
    // setPolarity answers this.
    int polarityResult = 0;
    std::vector<double> adcValues;
    bool triggerMaster = false;
    // Family devices: what the device description gives as supported acquisition modes, and
    // what isTriggerMaster answers, in place of the family's own answers (the modes are read
    // when the core opens the device: set them on a device made by addFamilyDeviceOnRefresh).
    std::optional<uint32_t> familyAcqModes;
    std::optional<bool> familyTriggerMaster;
    // doSoftwareTrigger answers this.
    int softwareTriggerResult = 0;
    // The configuration kept in the device's own memory; empty when there is none.
    bool configInDeviceSupported = false;
    std::vector<uint8_t> inDeviceConfig;
    // Non-zero: reading or writing the device's memory fails with this code.
    int loadFromDeviceResult = 0;
    int saveToDeviceResult = 0;
    AcqScript script;
    // Indexes into the delivered frames of pixels that read noisyCount in every frame.
    std::vector<uint32_t> noisyPixels;
    uint32_t noisyCount = NOISY_COUNT;
    // Frames of ZV_FRAMETYPE_I16, U32 or U64 (a U64 pixel carries its value in bits 0-13
    // and again in bits 14-23).
    uint32_t frameType = ZV_FRAMETYPE_U32;
    // When not empty, every delivered frame holds these values (pixel i of the frame as the
    // library delivers it; pixels beyond the list 0) in place of the frame index + 1, in the
    // frame's element type; noisy pixels still read noisyCount.
    std::vector<uint32_t> frameValues;
    // Timepix3: when not empty, every data-driven run delivers these events (all in its first
    // chunk) instead of ddEvent(0) ... ddEvent(DD_CHUNKS x DD_EVENTS_PER_CHUNK - 1).
    std::vector<zv::_RawTpx3Pixel> ddEvents;
};

// The answers of a bias source (zv::IHwDevKilovolt).
struct KilovoltSetup {
    uint64_t channels = 2;
    // Per channel; a channel beyond the lists answers the last entry.
    std::vector<double> minVolts{-500.0, 0.0};
    std::vector<double> maxVolts{0.0, 500.0};
    int setResult = 0;
    double senseVolts = 12.5;
    double senseMicroAmps = 0.25;
    bool refreshSupported = true;
    int refreshResult = 0;
    std::string refreshText = "0,0;5,1";
    int polarity = -1;
    // Per channel sense readings; when set they replace senseVolts + channel and
    // senseMicroAmps + channel (a channel beyond the lists answers the last entry).
    std::vector<double> senseVoltsByChannel;
    std::vector<double> senseMicroAmpsByChannel;
    // Readings (senses and limits) are written to calls() too ("voltageSense 0", "minVoltage 1").
    bool recordReads = false;
};

// The answers of a motor (zv::IHwDevMotor).
struct MotorSetup {
    std::string name = "Axis";
    // Each move lasts this long, so that overlapping calls would show.
    uint32_t moveDelayMs = 0;
    int moveResult = 0;
    double position = 0.0;
    int positionSteps = 0;
    bool running = false;
};

// The answers of an X-ray source (zv::IHwDevXray).
struct XraySetup {
    int result = 0;
    bool on = false;
    bool interlock = true;
    double voltage = 0.0;
    double current = 0.0;
    double voltageMonitor = 39.5;
    double currentMonitor = 99.0;
    int status = 3;
    double temperature = 31.5;
    double minVoltage = 10.0;
    double maxVoltage = 50.0;
    double minCurrent = 1.0;
    double maxCurrent = 200.0;
    // Readings (monitors, states and limits) are written to calls() too ("voltageMonitor").
    bool recordReads = false;
    // Runs inside setVoltage and setCurrent after the call is recorded, on the caller's
    // thread: a test holds the call there (a source that takes long or never answers).
    std::function<void()> duringSet;
};

// Controls of one simulated device.
class ISimDev : public zv::IObject {
public:
    virtual zv::IHwDev* hwDevice() = 0;
    // The core device handed over with setIDevice, or null.
    virtual zv::IDev* coreDevice() = 0;
    // What deviceStatus() and deviceStatusText() answer from now on; with raise, the status
    // event (8) is raised on a library thread.
    virtual void setStatus(int code, const char* text, bool raise) = 0;
    // Raises any event through the installed event function, on a library thread.
    virtual void raiseEvent(uint32_t event, long value) = 0;
    // Calls the installed log function with the text, on the calling thread.
    virtual void sendLog(uint32_t level, const char* text) = 0;
    virtual void setConnectedState(bool connected) = 0;
    virtual void setBusyState(bool busy) = 0;
    virtual void setLastErrorText(const char* text) = 0;
    // A progress text the device reports on the splash screen (the core's logMsg with the
    // splash flag) when the core hands it its device, as a device initialising would.
    virtual void setInitReport(const char* text) = 0;
    // What executeCE returns; the commands it saw (the latest RECORD_LIMIT).
    virtual void setCommandResult(int result) = 0;
    virtual std::vector<uint16_t> commands() = 0;
    // Bytes of the last sendRawData; receiveRawData hands them back.
    virtual std::vector<uint8_t> rawSent() = 0;
    // Each kind's answers; null for the other kinds.
    virtual PixelSetup* pixelSetup() = 0;
    virtual KilovoltSetup* kilovoltSetup() = 0;
    virtual MotorSetup* motorSetup() = 0;
    virtual XraySetup* xraySetup() = 0;
    // The pixel device as the core reaches it; null for the other kinds.
    virtual zv::IHwDevMpx* pixelDevice() = 0;
    // The hardware type code devInfo reports (99 by default).
    virtual void setInfoType(uint32_t type) = 0;
    // The operations of the kind's own interface the device was asked, in order, with their
    // arguments ("setVoltage 1 150", "setPolarity -1 0", ...): the latest RECORD_LIMIT.
    virtual std::vector<std::string> calls() = 0;
    // The largest number of motor calls that were running at one moment.
    virtual int maxConcurrentCalls() = 0;
    // Runs the pixel script on the device's thread, as a start by the core would. 0, or the
    // refusal code (also -1026 for a device that is not a pixel device).
    virtual int startAcq(uint32_t count, double seconds) = 0;
    // Asks a running acquisition to end as aborted. 0.
    virtual int stopAcq() = 0;
    // Waits until the acquisition thread has ended.
    virtual void waitAcq() = 0;
    // The data-ready events (1) the device's acquisitions have raised since it was made,
    // whether or not anybody took their data.
    virtual uint64_t framesDelivered() = 0;
    // Data::Burst: the references of the latest run's object after each of its data-ready
    // events was handled, and, last, its references now (none: the device holds no object).
    virtual std::vector<uint32_t> burstReferences() = 0;

protected:
    ~ISimDev() = default;
};

// Controls of the library.
class ISimHwLib : public zv::IHwLib {
public:
    // What open() returns from now on (0 by default).
    virtual void setOpenResult(int result) = 0;
    // A new device of the given type. Before open it is simply listed; after open it is
    // plugged in: its connection event (1) runs on a library thread before this returns.
    virtual ISimDev* addDevice(int deviceType, const char* name, uint32_t serial) = 0;
    // A new device of a chip family ("mpx2", "mpx3", "tpx3", "tpx2") or a bias source ("kv") as declared
    // devices are made (see the top of this file), plugged in like addDevice; null for an
    // unknown family.
    virtual ISimDev* addFamilyDevice(const char* family, const char* name, uint32_t serial) = 0;
    // A device that the next refreshDevices finds and reports, on the refreshing thread.
    virtual ISimDev* addDeviceOnRefresh(int deviceType, const char* name, uint32_t serial) = 0;
    // A device of a chip family as addFamilyDevice makes it, found and reported by the next
    // refreshDevices; null for an unknown family.
    virtual ISimDev* addFamilyDeviceOnRefresh(const char* family, const char* name, uint32_t serial) = 0;
    // Unplugs a device: its removal event (2) on a library thread, then it is closed and
    // destroyed. 0, or -1 for an unknown serial.
    virtual int unplug(uint32_t serial) = 0;
    // The same, found and reported by the next refreshDevices.
    virtual int unplugOnRefresh(uint32_t serial) = 0;
    // The device with that serial, or null.
    virtual ISimDev* device(uint32_t serial) = 0;
    // What the library was asked, in order ("open", "close", "refreshDevices", "7 closeDevice",
    // "7 destroy", ...): the latest RECORD_LIMIT entries.
    virtual std::vector<std::string> journal() = 0;
    // addFamilyDevice with the hardware type code its device information gives from the
    // start (the core reads it once, when the device is plugged in).
    virtual ISimDev* addFamilyDeviceOfInfoType(const char* family, const char* name, uint32_t serial,
                                               uint32_t infoType) = 0;
    // addDevice for a device that has no parameter list (its parameters() answers null).
    virtual ISimDev* addDeviceWithoutParameters(int deviceType, const char* name, uint32_t serial) = 0;
    // Ends every start's delay (startDelayMs), now and for the process's life: the starts
    // waiting in it go on at once. A test that left starts inside ends them before it ends.
    virtual void endStartDelays() = 0;
};

inline ISimHwLib* control(zv::IHwLib* lib) { return static_cast<ISimHwLib*>(lib); }

// The controls of the library file at path, opened as the core opens it (a file the core has
// loaded gives the core's object); null when it cannot be opened or has no zvGetHwLib.
inline ISimHwLib* controlAt(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW);
    auto factory = handle ? reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib")) : nullptr;
    return factory ? control(factory()) : nullptr;
}

inline ISimDev* control(zv::IObject* object)
{
    return object && object->getObjectID() == SIM_DEVICE_OBJECT_ID ? static_cast<ISimDev*>(object) : nullptr;
}

// Event n (from 0) of a data-driven run, which is event n % DD_EVENTS_PER_CHUNK of chunk
// n / DD_EVENTS_PER_CHUNK.
inline zv::_RawTpx3Pixel ddEvent(uint32_t n)
{
    zv::_RawTpx3Pixel event{};
    event.index = (n * 4099u) % 65536u;
    event.toa = 1000u + 100u * n;
    event.ftoa = n % 16u;
    event.tot = 10u + n;
    return event;
}

inline std::vector<zv::_RawTpx3Pixel> ddChunk(uint32_t chunk)
{
    std::vector<zv::_RawTpx3Pixel> events;
    for (uint32_t k = 0; k < DD_EVENTS_PER_CHUNK; ++k)
        events.push_back(ddEvent(chunk * DD_EVENTS_PER_CHUNK + k));
    return events;
}

} // namespace simhw
