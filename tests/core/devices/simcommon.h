// What the simulated pixel devices have in common, header-only like the devices themselves
// (nothing but the zv/ headers, so the loadable simulated hardware library compiles it too):
//
// - SimHwDevBase: for any hardware device, the event-callback plumbing, the last error text,
//   the busy state, and the answers of the operations a simulated device does not have;
// - SimDevBase: for a pixel device, the chip IDs and the pixel operations it does not have;
// - SimRecordingDev: on top of that, every call recorded with its arguments, and chosen
//   operations failing with a chosen code and error text (at once or after some passes);
// - simMpxInfo: the device description the families share;
// - readBack: what the chips hold read back, chosen pixels changed;
// - takeQueuedWords: the pixel words of a frame from a queue the test fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zv/IHwDev.h"
#include "zv/IHwDevMpx.h"

namespace simhw {

// The answer of the operations the simulated devices do not have.
inline constexpr int kSimNotSupported = -1026;

// Appends to a record that keeps at least the latest limit entries (0: every entry): the
// oldest are dropped limit at a time, so that a record growing by one entry a call is copied
// once per limit calls, not at every call.
template <class Record, class Entry>
void addToRecord(Record& record, Entry&& entry, size_t limit)
{
    record.push_back(std::forward<Entry>(entry));
    if (limit && record.size() >= 2 * limit)
        record.erase(record.begin(), record.end() - limit);
}

// One recorded call of an operation, with its arguments as numbers.
struct SimCall {
    std::string op;
    std::vector<double> args;
};

template <class Iface>
class SimHwDevBase : public Iface {
public:
    std::string error;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    bool busy = false;
    // How many of the latest entries each record keeps (0: all of them). A device that runs
    // for hours (in a hardware library driven by a long program) bounds its records.
    size_t recordLimit = 0;

    // What a hardware library does when the device's busy state changes.
    void reportBusy(bool nowBusy)
    {
        busy = nowBusy;
        raise(ZV_HWEVT_BUSY_CHANGED, nowBusy ? 1 : 0);
    }

    // ---- IHwDev
    int initDevice() override { return 0; }
    int closeDevice() override { return 0; }
    bool isConnected() override { return true; }
    bool isBusy() override { return busy; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        eventFunc = func;
        eventUser = user;
    }
    zv::IParamMgr* parameters() override { return nullptr; }
    zv::IParamMgr* inDeviceConfigParameters() override { return nullptr; }
    const char* lastError() override { return error.c_str(); }
    void setLogMsgFunc(zv::HwLogMsgFunc, void*) override {}
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return ""; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return kSimNotSupported; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return kSimNotSupported; }
    void destroy() override {}
    int executeCE(uint16_t, void**, void*) override { return kSimNotSupported; }
    void* statusCE() override { return nullptr; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

protected:
    void raise(uint32_t event, long value)
    {
        if (eventFunc)
            eventFunc(event, value, eventUser);
    }
};

template <class Iface>
class SimDevBase : public SimHwDevBase<Iface> {
public:
    std::vector<std::string> ids;

    // ---- IHwDevMpx
    double lastAcqTime() override { return 0.1; }
    double lastAcqStartTime() override { return 1.0; }
    int biasVoltageCurrentSense(double*, double*) override { return kSimNotSupported; }
    int doSensorRefresh() override { return kSimNotSupported; }
    int chipIDList(zv::IStrList* list) override
    {
        for (const std::string& id : ids)
            list->add(id.c_str());
        return 0;
    }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return kSimNotSupported; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return kSimNotSupported; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return kSimNotSupported; }
    bool isTriggerMaster() override { return true; }
};

template <class Iface>
class SimRecordingDev : public SimDevBase<Iface> {
public:
    using Call = SimCall;

    // Operation name -> the code it answers and the text lastError then gives.
    std::map<std::string, std::pair<int, std::string>> failing;
    // Read directly only while no other thread calls the device; callsOf and callNames may
    // be used at any time (a stop comes from another thread than the run's start).
    std::vector<Call> calls;
    // The pixel-configuration bytes of the last write, as the chips received them.
    std::vector<uint8_t> pixelCfg;

    int setPixelCfg(const uint8_t* bytes, size_t size) override
    {
        if (int rc = record("setPixelCfg", {double(size)}))
            return rc;
        pixelCfg.assign(bytes, bytes + size);
        return 0;
    }

    void fail(const std::string& op, int code, const std::string& text) { failing[op] = {code, text}; }
    // The operation succeeds `passes` more times, then fails as fail() says.
    void failAfter(const std::string& op, size_t passes, int code, const std::string& text)
    {
        passesLeft[op] = passes;
        failing[op] = {code, text};
    }

    // The recorded calls of one operation, in order.
    std::vector<Call> callsOf(const std::string& op) const
    {
        std::lock_guard<std::mutex> hold(callsLock);
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.op == op)
                out.push_back(c);
        return out;
    }
    size_t countOf(const std::string& op) const { return callsOf(op).size(); }
    // Names of the recorded calls, in order (only those in ops when it is not empty).
    std::vector<std::string> callNames(const std::set<std::string>& ops = {}) const
    {
        std::lock_guard<std::mutex> hold(callsLock);
        std::vector<std::string> out;
        for (const Call& c : calls)
            if (ops.empty() || ops.count(c.op))
                out.push_back(c.op);
        return out;
    }

protected:
    // Records the call; answers the chosen failure's code (and sets its text) or 0.
    int record(const char* op, std::vector<double> args)
    {
        std::lock_guard<std::mutex> hold(callsLock);
        addToRecord(calls, Call{op, std::move(args)}, this->recordLimit);
        auto it = failing.find(op);
        if (it == failing.end())
            return 0;
        auto left = passesLeft.find(op);
        if (left != passesLeft.end() && left->second > 0) {
            --left->second;
            return 0;
        }
        this->error = it->second.second;
        return it->second.first;
    }

    mutable std::mutex callsLock;

private:
    std::map<std::string, size_t> passesLeft;
};

// The description of a device of chips chips of 256 x 256 pixels.
inline void simMpxInfo(zv::_devMpxInfo* info, uint32_t chips, uint32_t chipType, uint32_t acqTypes = 1,
                       double biasMax = 200, double acqTimeMax = 1000)
{
    std::memset(info, 0, sizeof(*info));
    info->pixelCount = chips * 65536;
    info->chipCount = chips;
    info->chipType = chipType;
    info->biasMin = 0;
    info->biasMax = biasMax;
    info->acqTimeMin = 1e-6;
    info->acqTimeMax = acqTimeMax;
    info->supportedAcqTypes = acqTypes;
    info->dataFormats[0] = 1;
}

// Copies stored into out[0, size) (0 past its end), then flips the bits of flip in the
// broken pixels.
template <class Word>
void readBack(const std::vector<Word>& stored, Word* out, size_t size, const std::set<uint32_t>& broken, Word flip)
{
    for (size_t i = 0; i < size; ++i)
        out[i] = i < stored.size() ? stored[i] : Word(0);
    for (uint32_t p : broken)
        if (p < size)
            out[p] ^= flip;
}

// Fills words[0, count) from the next queued frame (missing words 0) and drops it from the
// queue, or with fill everywhere when nothing is queued.
template <class Word>
void takeQueuedWords(std::deque<std::vector<Word>>& queue, Word* words, uint64_t count, Word fill)
{
    if (queue.empty()) {
        for (uint64_t i = 0; i < count; ++i)
            words[i] = fill;
        return;
    }
    const std::vector<Word>& next = queue.front();
    for (uint64_t i = 0; i < count; ++i)
        words[i] = i < next.size() ? next[i] : Word(0);
    queue.pop_front();
}

} // namespace simhw
