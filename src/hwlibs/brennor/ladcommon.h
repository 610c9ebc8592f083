// What the two new-firmware ladders (Mpx2LadDev, Mpx3LadDev) share: the bias type and bias
// maximum read from the member descriptions, the chip numbering across the members, the
// ladder's error and debug lines in the library log, the wait for its own threads, and the
// device base LadDev with the members, their chips, the records and flags, and every
// operation that is the same in both.
//
// A ladder numbers its chips member after member (member k's chips follow those of members 0
// to k-1, each member in its own chip order) and keeps two ordered maps from that ladder chip
// index to the member and to the chip's index within the member.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filelog.h"
#include "ftdilinked.h"
#include "hweventdispatcher.h"
#include "logfuncslot.h"
#include "strutils.h"
#include "threads.h"
#include "threadwait.h"
#include "zv/IHwDev.h"
#include "zv/IHwDevMpx.h"
#include "zv/IParam.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "databuff.h"
#include "zverrors.h"

#ifndef ZV_DEVINFO_TYPE_BRENNOR
#define ZV_DEVINFO_TYPE_BRENNOR 8
#endif
#ifndef ZV_DEVINFO_VENDOR_KORVANE
#define ZV_DEVINFO_VENDOR_KORVANE 2
#endif

namespace HwBrennor {

// The bias-type letter of a description: the fourth character of word 2 (words split at
// blanks). False, out unchanged, for fewer than five words or a word 2 shorter than four.
bool parseBiasType(const std::string& description, std::string* out);
// The bias maximum (volts) of a ladder's members: 100 to start, "B" 200, "A" 100 unless it is
// 200 already, "C" 0, in description order.
double getMaxBias(const std::vector<std::string>& descriptions);

// Member and local chip of every ladder chip. Member is the member class.
template <class Member>
class LadChips {
public:
    // Appends a member's chips after those already numbered.
    void add(Member* member, int count)
    {
        for (int j = 0; j < count; ++j) {
            toMember[int(total + uint32_t(j))] = member;
            toLocal[int(total + uint32_t(j))] = j;
        }
        total += uint32_t(count);
    }
    void clear()
    {
        toMember.clear();
        toLocal.clear();
        total = 0;
    }
    // The owner of a ladder chip and its local index; null when no member owns it (no entry
    // is added by the lookup).
    Member* find(int chip, int* local = nullptr) const
    {
        const auto it = toMember.find(chip);
        if (it == toMember.end())
            return nullptr;
        if (local)
            *local = toLocal.at(chip);
        return it->second;
    }
    uint32_t count() const { return total; }

private:
    std::map<int, Member*> toMember;
    std::map<int, int> toLocal;
    uint32_t total = 0;
};

// The ladder's lines in the library log (borrowed; may be null) and its last error.
class LadLog {
public:
    explicit LadLog(FileLog* libLog) : log(libLog) {}

    // Formats the message, writes it to the library log at ERR with the code, keeps it as the
    // last error and passes it to the log function (LogFuncSlot::report, after releasing the
    // lock). Returns the code. Any thread.
    int error(int code, const char* format, va_list args);
    // A line at DBG (when the log's threshold lets it through); the last error stays.
    void debug(const char* format, va_list args);
    // A line at MSG.
    void message(const std::string& text);
    // A heading: an empty line, the title and a line of 117 dashes (a line feed only without
    // dashes), at DBG without time.
    void heading(const char* title, bool dashes = true);
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user);
    // The last error text; valid until the next error.
    const char* lastError() const { return lastErrorText.c_str(); }
    FileLog* fileLog() const { return log; }

private:
    ThreadSyncObject lock;
    FileLog* log = nullptr;
    std::string lastErrorText;
    LogFuncSlot logFunc;
};

// The base of both ladders over the family's hardware interface (Iface) and its member
// class (Member, constructed from description, core, logs directory, settings path, bias
// letter and the ladder-member flag). The members are created, owned and deleted here;
// every call reaches them in member order.
template <class Iface, class Member>
class LadDev : public Iface, public FtdiLinked {
public:
    static constexpr size_t kChipPixels = 65536;
    static constexpr double kThreadStopSeconds = 10.0;

    LadDev(zv::IZarvo* zarvo, const char* logs, FileLog* libLog, const char* settings,
           const std::vector<std::string>& memberDescriptions)
        : descriptions(memberDescriptions), core(zarvo), ladLog(libLog), logsDir(logs ? logs : ""),
          settingsPath(settings ? settings : "")
    {
        info.name = "Brennor";
        info.type = ZV_DEVINFO_TYPE_BRENNOR;
        info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
        info.serial = 1;
        info.dataFormat = ZV_DATAFORMAT_FRAME;
        mpxInfo.biasMin = 0.0;
        mpxInfo.biasMax = getMaxBias(descriptions);
        mpxInfo.acqTimeMin = 4e-8;
        mpxInfo.acqTimeMax = 86400.0;
        mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
        if (core) {
            params = core->createParamMgr();
            inDeviceParams = core->createParamMgr();
        }
    }
    // The subclass closes the members (its closeDevice); the lists go here.
    virtual ~LadDev()
    {
        dispatcher.stopThreadAndWait();
        if (params)
            params->destroy();
        if (inDeviceParams)
            inDeviceParams->destroy();
    }

    // ---- zv::IHwDev ----
    int devInfo(zv::_DevInfo* out) override
    {
        if (out)
            *out = info;
        return 0;
    }
    bool isConnected() override { return connected; }
    bool isBusy() override { return busy; }
    // Swapped under a lock of its own: a ladder thread still reporting sees the old pair or
    // the new one, never a mix.
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        {
            std::lock_guard<std::mutex> hold(eventFuncLock);
            eventFunc = func;
            eventUser = user;
        }
        dispatcher.setCallback(func, user);
    }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDeviceParams; }
    const char* lastError() override { return ladLog.lastError(); }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override { ladLog.setLogMsgFunc(func, user); }
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    // The first non-empty text of the members.
    const char* deviceStatusText() override
    {
        for (const auto& m : members) {
            const char* text = m.first->deviceStatusText();
            if (text && *text) {
                statusText = text;
                return statusText.c_str();
            }
        }
        statusText.clear();
        return statusText.c_str();
    }
    // The first non-zero status of the members.
    int deviceStatus() override
    {
        for (const auto& m : members)
            if (const int status = m.first->deviceStatus())
                return status;
        return 0;
    }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override { return ZV_ERR_NOT_SUPPORTED; }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // ---- zv::IHwDevMpx ----
    int devMpxInfo(zv::_devMpxInfo* out) override
    {
        if (out)
            *out = mpxInfo;
        return 0;
    }
    double lastAcqTime() override { return exposureTime; }
    double lastAcqStartTime() override { return 0.0; }
    // The owning member's analogValue of its chip. 1 "Invalid chip index: %u" when no member
    // owns the chip.
    int analogValue(uint32_t chip, double* value) override
    {
        SyncHold hold(acqLock);
        int local = 0;
        Member* owner = findChip(chip, &local);
        if (!owner)
            return logError(1, "Invalid chip index: %u", chip);
        return owner->analogValue(uint32_t(local), value);
    }
    int doSensorRefresh() override { return ZV_ERR_NOT_SUPPORTED; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList* ids) override
    {
        if (ids)
            for (const std::string& id : chipIds)
                ids->add(id.c_str());
        return 0;
    }
    // 16 per member, member after member.
    uint32_t adcCount() override { return uint32_t(16 * members.size()); }
    // -1005.0 "Invalid ADC index." at adcCount and above.
    double adcValue(uint32_t index) override
    {
        if (index >= adcCount())
            return double(logError(ZV_ERR_INVALID_ARG, "Invalid ADC index."));
        return members[index / 16].first->adcValue(index % 16);
    }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    // No layout of its own: the core lays the chips out by its default.
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return ZV_ERR_NOT_SUPPORTED; }
    bool isTriggerMaster() override { return true; }

    // A member's board left the bus: the ladder is connected, its series and their threads
    // are over (waited for a moment), and a member's link does not answer. The members are
    // looked at under the acquisition lock (free within a moment, else false).
    bool linkLost() override
    {
        if (!connected || !acqThread.waitForEndedRun(kThreadWaitSeconds))
            return false;
        if (!acqLock.lock(kLockWaitMs))
            return false;
        const bool lost = std::any_of(members.begin(), members.end(), [](const auto& m) { return m.first->linkLost(); });
        acqLock.unlock();
        return lost;
    }

    // ---- state for tests ----
    size_t memberCount() const { return members.size(); }
    Member* member(size_t index) const { return members[index].first; }
    uint32_t chipCount() const { return chips.count(); }
    bool isRunning() const { return running; }

protected:
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        ladLog.error(code, format, args);
        va_end(args);
        return code;
    }
    void logDebug(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        ladLog.debug(format, args);
        va_end(args);
    }
    // "Device %s reported error: %s" with the member's description and last error. 1.
    int memberError(Member* failing)
    {
        for (const auto& m : members)
            if (m.first == failing)
                return logError(1, "Device %s reported error: %s", m.second.c_str(), failing->lastError());
        return logError(1, "Device %s reported error: %s", failing->deviceName(), failing->lastError());
    }
    int checkConnected() { return connected ? 0 : logError(1, "Device not connected"); }
    Member* findChip(uint32_t chip, int* local) const
    {
        return chip <= uint32_t(INT32_MAX) ? chips.find(int(chip), local) : nullptr;
    }
    // One operation on every member in order; the first failure gives the member error (1).
    template <class Fn>
    int forEachMember(Fn&& fn)
    {
        for (const auto& m : members)
            if (fn(m.first) != 0)
                return memberError(m.first);
        return 0;
    }
    // Creates and initialises the member of a description and appends it; null (and a line
    // in the library log) when its initDevice fails.
    Member* addMember(const std::string& description)
    {
        std::string bias;
        parseBiasType(description, &bias);
        auto* created = new Member(description.c_str(), core, logsDir.c_str(), settingsPath.c_str(), bias.c_str(),
                                   true);
        if (created->initDevice() != 0) {
            ladLog.message(str::format("Initialization of Brennor device %s failed: %s", description.c_str(),
                                       created->lastError()));
            delete created;
            return nullptr;
        }
        ladLog.message(str::format("Initialized Brennor device %s", description.c_str()));
        members.emplace_back(created, description);
        return created;
    }
    // A member that did not open fails the whole ladder: a device of several boards is whole
    // or absent, since one opened without a board would be listed short, under other chip
    // IDs, with a default configuration. Closes the members opened so far; -1 with the reason.
    int failWithoutMember(const std::string& description)
    {
        const std::string missing = description;
        this->closeDevice();
        chipIds.clear();
        return logError(-1, "Board %s of the ladder cannot be opened: the ladder is opened only with all of its boards",
                        missing.c_str());
    }
    // After the members came up: a ladder brought up again (a reconnect) whose boards answer
    // other chip IDs than it had is closed again with the reason (-1), so that it never
    // takes other chips' names; 0 when they are its own (or it is the first bring-up).
    int refuseOtherChips()
    {
        const std::string refused = this->checkChipIds(str::join(descriptions, ", "), chipIds, 0, std::string());
        if (refused.empty())
            return 0;
        this->closeDevice();
        chipIds = this->knownChipIds();
        return logError(-1, "%s", refused.c_str());
    }
    void setFirmware(const std::string& text)
    {
        if (zv::IParam* p = params ? params->get("Firmware") : nullptr)
            p->setString(text.c_str());
    }
    void setSerials(const std::string& text)
    {
        if (zv::IParam* p = params ? params->get("DeviceSerials") : nullptr)
            p->setString(text.c_str());
    }
    // Stops a running series (the members too) and waits, bounded, for the ladder's thread.
    void stopThread()
    {
        if (!acqThread.threadAlive())
            return;
        abortFlag = true;
        for (const auto& m : members)
            m.first->stopAcquisition();
        if (!acqThread.waitUntilLeft(kThreadStopSeconds + exposureTime))
            logError(-1, "The acquisition thread did not end within %.1f s", kThreadStopSeconds + exposureTime);
    }
    // For a start: refused while a series runs; the thread of one that has sent its closing
    // event is waited for (bounded), so that a start made as soon as that event is seen works.
    int refuseWhileAcquiring()
    {
        const double seconds = kThreadStopSeconds + exposureTime;
        if (acqThread.waitForEndedRun(seconds))
            return 0;
        if (acqThread.isOpen())
            return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
        return logError(ZV_ERR_OPERATION_FAILED, "The acquisition thread of the last series did not end within %.1f s",
                        seconds);
    }
    // Not connected; the series stopped; the members closed and deleted. The chip maps are
    // emptied, so that no call reaches a closed member.
    void closeMembers()
    {
        connected = false;
        stopThread();
        for (auto& m : members) {
            m.first->closeDevice();
            delete m.first;
        }
        members.clear();
        chips.clear();
    }
    // Stores a changed busy flag and reports it at once (event 7).
    void setBusy(bool value)
    {
        if (busy.exchange(value) != value) {
            zv::HwDevEventFunc func;
            void* user;
            {
                std::lock_guard<std::mutex> hold(eventFuncLock);
                func = eventFunc;
                user = eventUser;
            }
            if (func)
                func(ZV_HWEVT_BUSY_CHANGED, value ? 1 : 0, user);
        }
    }
    // Every member stopped, then erased.
    void abortAcqAllDevs()
    {
        for (const auto& m : members)
            m.first->stopAcquisition();
        for (const auto& m : members)
            m.first->eraseMatrix();
    }
    // A new frame of the ladder's size whose values readInto fills (values, count); null when
    // it fails. The caller owns the frame.
    template <class T, class Read>
    zv::IData* makeFrame(uint8_t type, Read&& readInto)
    {
        if (!core || !core->dataMgr())
            return nullptr;
        zv::IMpxFrame* frame = core->dataMgr()->createFrame(chips.count() * 256, 256, type);
        if (!frame)
            return nullptr;
        zv::RefDataBuff<uint8_t> view;
        if (frame->data(&view) != 0 || readInto(reinterpret_cast<T*>(view.dataByte()), view.byteSize() / sizeof(T)) != 0) {
            frame->destroy();
            return nullptr;
        }
        return frame;
    }

    ThreadSyncObject acqLock;
    HwEventDispatcher dispatcher;
    std::vector<std::string> descriptions;
    std::vector<std::pair<Member*, std::string>> members;
    std::vector<std::string> chipIds;
    LadChips<Member> chips;
    zv::_DevInfo info{};
    zv::_devMpxInfo mpxInfo{};
    zv::IZarvo* core = nullptr;
    LadLog ladLog;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDeviceParams = nullptr;
    std::string logsDir;
    std::string settingsPath;
    std::atomic<bool> busy{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> running{false};
    // The ladder's thread: its run, and until its last access.
    AcqRunState acqThread;
    std::string name = "Brennor";
    std::string statusText;
    std::mutex eventFuncLock;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    double exposureTime = 0.0;
    uint32_t frameCount = 0;
};

} // namespace HwBrennor
