// Small stand-ins for the core object, devices, data objects and filters, with public fields
// and sensible defaults, for testing the managers without a started core.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../idledev.h"
#include "settings/SettingsMem.h"
#include "zv/IData.h"
#include "zv/IDataFilter.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace fakes {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
public:
    // Needs a check by the user of the class: when the folder can't be made, nothing is thrown and
    // path() stays empty.
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_services_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs the
        // writable buffer of a std::string and the pattern must end with them.
        char* made = mkdtemp(pattern.data());
        // On success made points into pattern, so the text has to be copied before pattern goes
        // out of scope. A null result becomes the empty path.
        mPath = made ? made : "";
    }
    ~TempDir()
    {
        // With an error code, a failed removal is reported through ec and ignored here instead of
        // being thrown out of a destructor.
        std::error_code ec;
        // The path is empty when mkdtemp failed; there is no folder to remove then.
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ec);
    }
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// A device whose answers come from its public fields, so a test can change them after
// construction. It has no events of its own: registering for one gives ZV_ERR_EVENT_UNKNOWN.
class Dev final : public IdleIDev {
public:
    explicit Dev(std::string name = "Dev", int type = 10, uint32_t serial = 7)
        : name(std::move(name)), type(type), serial(serial)
    {
    }
    int restartDevice() override { return 0; }
    int deviceType() override { return type; }
    // Hands out a pointer into the name field, not a copy, so info->name is good only while this
    // object lives and its name is unchanged. The type written here is hwType (5 by default), a
    // different field from the type that deviceType() returns (10 by default).
    int deviceInfo(zv::_DevInfo* info) override
    {
        info->name = name.c_str();
        info->type = hwType;
        info->vendor = vendor;
        info->serial = serial;
        info->dataFormat = 1;
        return 0;
    }
    bool isBusy() override { return false; }
    int registerEvent(const char*, void (*)(long, long), long) override { return ZV_ERR_EVENT_UNKNOWN; }
    int unregisterEvent(const char*, void (*)(long, long), long) override { return ZV_ERR_EVENT_UNKNOWN; }
    int registerLogEvent(void (*)(uint32_t, const char*, long), long) override { return 0; }
    int unregisterLogEvent(void (*)(uint32_t, const char*, long), long) override { return ZV_ERR_NOT_FOUND; }
    // Joins name and serial with a space unless fullNameOverride is set: Dev("Cam") gives "Cam 7"
    // with the default serial. Tests rely on this exact text, as it becomes part of a settings
    // file name.
    int fullNameStr(zv::IString* text) override
    {
        text->set((fullNameOverride.empty() ? name + " " + std::to_string(serial) : fullNameOverride).c_str());
        return 0;
    }

    std::string name;
    int type;
    uint32_t serial;
    uint32_t hwType = 5;
    uint32_t vendor = 2;
    // Replaces the built name when not empty, for instance to put a "/" into it.
    std::string fullNameOverride;
};

// A data object holding one number; counts its references and notes its release.
class Data final : public zv::IData {
public:
    // The list is borrowed and may be null; it must outlive the object when given.
    explicit Data(double value = 0, std::vector<Data*>* released = nullptr) : value(value), released(released) {}

    uint32_t dataFormat() override { return ZV_DATAFORMAT_FRAME; }
    uint32_t dataFormatUID() override { return ZV_DATAFORMAT_FRAME; }
    bool canCastToDataFormat(uint32_t format) override { return format == ZV_DATAFORMAT_FRAME; }
    int lock(uint32_t) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() override { return false; }
    void incRefCount() override { ++refs; }
    // Reaching zero only records the object and does not free it. A test can therefore still
    // compare or read a released object, and has to delete it itself if it came from new. One call
    // too many takes refs to -1 and adds no second entry.
    void decRefCount() override
    {
        if (--refs == 0 && released)
            released->push_back(this);
    }
    uint32_t refCount() override { return static_cast<uint32_t>(refs); }
    uint32_t dataID() override { return 1000; }
    int setDataID(uint32_t) override { return 0; }
    int load(const char*, uint32_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int save(const char*, uint32_t, uint32_t) override { return ZV_ERR_NOT_SUPPORTED; }
    uint32_t metaDataCount() override { return 0; }
    int metaDataNamesList(zv::IStrList*) override { return 0; }
    bool hasMetaData(const char*) override { return false; }
    zv::IMetaData* metaData(const char*) override { return nullptr; }
    int addMetaData(const char*, const char*, uint8_t, const void*, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int removeMetaData(const char*) override { return ZV_ERR_METADATA_NOT_FOUND; }
    int removeAllMetaData() override { return 0; }
    int metaDataRaw(const char*, void*, uint64_t) override { return ZV_ERR_METADATA_NOT_FOUND; }
    int setMetaDataRaw(const char*, const void*, uint64_t) override { return ZV_ERR_METADATA_NOT_FOUND; }
    uint64_t frameCount() override { return 1; }
    zv::IMpxFrame* asIMpxFrame(uint32_t) override { return nullptr; }
    zv::IDev* device() override { return nullptr; }
    void setDevice(zv::IDev*) override {}
    void onEvent(int32_t) override {}
    // Gives up one reference like decRefCount() and leaves the memory alone, so it may also be
    // called on a Data on the stack.
    int destroy() override
    {
        decRefCount();
        return 0;
    }

    virtual ~Data() = default;

    double value;
    // Starts at one, the reference of whoever created the object. A result that was handed over
    // and not released thus still shows 1.
    int refs = 1;
    std::vector<Data*>* released;
};

// A filter that adds a number to a Data; its settings are one key "Filter"/"Offset".
class Filter final : public zv::IDataFilter {
public:
    // The log and the device are borrowed and either may be null. Several filters can share one
    // log, which then shows the order of calls across them.
    Filter(std::string name, double offset, std::vector<std::string>* log = nullptr, zv::IDev* dev = nullptr)
        : name(std::move(name)), offset(offset), log(log), dev(dev)
    {
    }

    int filterType() const override { return ZV_DATAFILTER_NORMAL; }
    void filterNameStr(zv::IString* text) const override { text->set(name.c_str()); }
    void filterDescriptionStr(zv::IString* text) const override { text->set("adds a number"); }
    zv::IDev* device() const override { return dev; }
    bool isDataSupported(zv::IData*) const override { return supported; }
    zv::IDataFilter* createNewInstance() const override { return nullptr; }
    // Leaves the input as it is and returns a new Data with value + offset, so 5 with offset 1
    // gives 6. The call is noted before the fail check, so a failing filter still shows up in the
    // log. The result belongs to the caller and reports its release to the same list as this
    // filter's other results.
    zv::IData* applyFilter(const zv::IData* data, int) override
    {
        note("apply " + name);
        if (fail)
            return nullptr;
        // Unchecked cast: the input has to be a fakes::Data.
        auto* input = static_cast<const Data*>(data);
        auto* result = new Data(input->value + offset, released);
        made.push_back(result);
        return result;
    }
    // Changes the data in place, but only while replaceCode is 0. With another code the value
    // stays untouched and the code is returned, which lets a test tell a failed step from one that
    // ran.
    int applyFilterReplace(zv::IData* data, int) override
    {
        note("replace " + name);
        if (replaceCode == 0)
            static_cast<Data*>(data)->value += offset;
        return replaceCode;
    }
    zv::IParamMgr* parameters() const override { return nullptr; }
    bool hasConfigGUI() const override { return false; }
    void showConfigGUI() override {}
    // With writesSettings off it still returns 0 but sets no key, which imitates a filter that has
    // nothing to store.
    int saveToSettings(zv::ISettings* settings) override
    {
        if (writesSettings)
            settings->setDouble("Filter", "Offset", offset);
        return 0;
    }
    // Stores the value in loadedOffset and leaves offset alone, so loading does not alter what the
    // filter computes or saves later. Three outcomes can be told apart: -2.0 means not called,
    // -1.0 called without a stored key, other values were read.
    int loadFromSettings(zv::ISettings* settings) override
    {
        loadedOffset = settings->getDouble("Filter", "Offset", -1.0);
        return 0;
    }
    zv::IObject* privateInterface() override { return nullptr; }
    // Frees the object, so a filter given to a manager must come from new, and pointers to it are
    // dead afterwards. The note has to come first because it reads name and log.
    void destroy() override
    {
        note("destroy " + name);
        delete this;
    }

    void note(const std::string& what) const
    {
        if (log)
            log->push_back(what);
    }

    virtual ~Filter() = default;

    std::string name;
    double offset;
    std::vector<std::string>* log;
    zv::IDev* dev;
    bool supported = true;
    bool fail = false;
    int replaceCode = 0;
    bool writesSettings = true;
    double loadedOffset = -2.0;
    // Passed on to the results that applyFilter() makes; set it before the first call, as earlier
    // results keep the list they were given.
    std::vector<Data*>* released = nullptr;
    // Results in the order they were made, not owned. Entries may have been deleted by the test,
    // so compare the pointers rather than follow them.
    std::vector<Data*> made;
};

// A core whose answers come from its fields: tests fill devices and settings directly. Most other
// services answer with null, an error code or a plain 0, so code under test has to get by without
// them.
class Zarvo final : public zv::IZarvo {
public:
    explicit Zarvo(std::string configs) : configs(std::move(configs)), settings("zarvo.ini") {}

    int zarvoAPIVersion() override { return ZV_API_VERSION; }
    const char* zarvoVersion() const override { return version.c_str(); }
    int reservedSlot1() override { return ZV_ERR_NOT_SUPPORTED; }
    int logMsg(const char*, uint32_t, const char*, ...) override { return 0; }
    uint32_t deviceCount() override { return static_cast<uint32_t>(devices.size()); }
    int refreshDevices() override { return 0; }
    // The id is the index in devices; one past the end or beyond gives null.
    zv::IDev* device(uint32_t id) override { return id < devices.size() ? devices[id] : nullptr; }
    // Appends to the given list without clearing it. The variants by type below add nothing,
    // whatever devices holds.
    void deviceList(zv::IPtrList<zv::IDev*>* list) override
    {
        for (zv::IDev* d : devices)
            list->add(d);
    }
    void deviceListByType(zv::IPtrList<zv::IDev*>*, int) override {}
    void deviceListMpx2(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListMpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx2(zv::IPtrList<zv::IDev*>*) override {}
    void pluginList(zv::IPtrList<zv::IPlugin*>*) override {}
    zv::IPlugin* plugin(const char*) override { return nullptr; }
    zv::IParamMgr* createParamMgr() override { return nullptr; }
    zv::ISettings* createSettings(const char*, int) override { return nullptr; }
    zv::ISettings* createPluginSettings(const char*, zv::IDev*, int) override { return nullptr; }
    // The interface wants a changeable object from a const method, hence the cast. Clearing
    // hasSettings makes the core answer as if it had no settings.
    zv::ISettings* zarvoSettings() const override { return hasSettings ? const_cast<zv::SettingsMem*>(&settings) : nullptr; }
    zv::IMenuItem* zarvoMenu() const override { return nullptr; }
    zv::IDataMgr* dataMgr() override { return nullptr; }
    zv::IDataFilterMgr* filterMgr() override { return nullptr; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return ZV_ERR_NOT_SUPPORTED;
    }
    int removeMenuItem(uint32_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return ZV_ERR_EVENT_UNKNOWN; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return ZV_ERR_EVENT_UNKNOWN; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return ZV_ERR_NOT_FOUND; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return ZV_ERR_NOT_FOUND; }
    zv::IGUI* gui() const override { return nullptr; }
    // This and the other folder getters share one string, so files meant for different folders end
    // up side by side in the test's folder. The pointer stays good only while configs is
    // unchanged.
    const char* configsDir() override { return configs.c_str(); }
    const char* logsDir() override { return configs.c_str(); }
    const char* appDir() override { return configs.c_str(); }
    const char* appDataDir() override { return configs.c_str(); }
    const char* factoryDataDir() override { return configs.c_str(); }
    int reservedSlot2() override { return ZV_ERR_NOT_SUPPORTED; }
    int reservedSlot3() override { return ZV_ERR_NOT_SUPPORTED; }
    int reservedSlot4() override { return ZV_ERR_NOT_SUPPORTED; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }

    std::string configs;
    std::string version = "1.8.4 Build 55cb1927 (Aug 31 2025)";
    // Borrowed pointers; the devices must outlive their use through this object.
    std::vector<zv::IDev*> devices;
    zv::SettingsMem settings;
    bool hasSettings = true;
};

} // namespace fakes
