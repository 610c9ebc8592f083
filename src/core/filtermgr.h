// The core's data-filter registry: every registered filter, the filters of each device, and
// named filter groups kept in "filters.xml" in the configuration directory.
//
// No lock, as for the interface: plug-ins register filters on the core-loading thread
// during start-up; GUIs and scripts list and apply them from their own threads; listeners of
// "FiltersChanged" run on the thread that made the change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zv/IDataFilter.h"

class EventMgrN;

namespace zv {

class IZarvo;
class FilterMgr;
class FilterGroupPointer;

// A group as the manager keeps it: a name and member names, resolved on every use.
class FilterGroup : public IDataFilterGroup {
public:
    FilterGroup(FilterMgr* manager, const std::string& name) : mManager(manager), mName(name) {}

    // IDataFilter
    int filterType() const override { return ZV_DATAFILTER_GROUP; }
    void filterNameStr(IString* name) const override;
    void filterDescriptionStr(IString* description) const override;
    IDev* device() const override { return nullptr; }
    bool isDataSupported(IData* data) const override { return isDataSupported(data, nullptr); }
    IDataFilter* createNewInstance() const override { return nullptr; }
    IData* applyFilter(const IData* data, int frameIndex) override { return filter(data, nullptr, frameIndex); }
    int applyFilterReplace(IData* data, int frameIndex) override { return filterReplace(data, nullptr, frameIndex); }
    IParamMgr* parameters() const override { return nullptr; }
    bool hasConfigGUI() const override { return false; }
    void showConfigGUI() override {}
    // Writes the members as keys "f0", "f1", ... of the section named after the group. 0.
    int saveToSettings(ISettings* settings) override;
    // Appends the non-empty values of the section named after the group. 0.
    int loadFromSettings(ISettings* settings) override;
    IObject* privateInterface() override { return nullptr; }
    // Deletes the group; only the manager calls it.
    void destroy() override;

    // IDataFilterGroup
    uint32_t filterCount() const override { return static_cast<uint32_t>(mMembers.size()); }
    void filterList(IStrList* list) const override;
    int addFilter(const char* name) override;
    int removeFilter(const char* name) override;
    int removeAllFilters() override;

    virtual ~FilterGroup();

    // Applies the resolved members one after another (device: prefer that device's filters
    // of a member name). The last result, or null when nothing resolves or a member fails;
    // intermediate results are released.
    virtual IData* filter(const IData* data, IDev* device, int frameIndex);
    // Applies the resolved members in place; the first non-zero result stops the chain.
    virtual int filterReplace(IData* data, IDev* device, int frameIndex);
    // True when every resolved member supports the data (also when none resolves).
    virtual bool isDataSupported(IData* data, IDev* device) const;

    // The group bound to one device, made on first use and owned by the group.
    FilterGroupPointer* filterPointerForDevice(IDev* device);
    void clearFilterGroupPointers();

    const std::string& name() const { return mName; }
    const std::vector<std::string>& members() const { return mMembers; }

private:
    friend class FilterMgr;

    std::vector<IDataFilter*> resolve(IDev* device) const;
    // Whether applying this group would come back to it through its members.
    bool reaches(const FilterGroup* target, std::vector<const FilterGroup*>& visited) const;

    FilterMgr* mManager;
    std::string mName;
    std::vector<std::string> mMembers;
    std::map<IDev*, FilterGroupPointer*> mDevicePointers;
};

// A group bound to one device: applying it prefers that device's filters of each member name.
class FilterGroupPointer : public IDataFilterGroup {
public:
    FilterGroupPointer(IDev* device, FilterGroup* group) : mDevice(device), mGroup(group) {}

    int filterType() const override { return mGroup->filterType(); }
    void filterNameStr(IString* name) const override { mGroup->filterNameStr(name); }
    void filterDescriptionStr(IString* description) const override { mGroup->filterDescriptionStr(description); }
    IDev* device() const override { return mDevice; }
    bool isDataSupported(IData* data) const override { return mGroup->isDataSupported(data); }
    IDataFilter* createNewInstance() const override { return mGroup->createNewInstance(); }
    IData* applyFilter(const IData* data, int frameIndex) override { return mGroup->filter(data, mDevice, frameIndex); }
    int applyFilterReplace(IData* data, int frameIndex) override
    {
        return mGroup->filterReplace(data, mDevice, frameIndex);
    }
    IParamMgr* parameters() const override { return mGroup->parameters(); }
    bool hasConfigGUI() const override { return mGroup->hasConfigGUI(); }
    void showConfigGUI() override { mGroup->showConfigGUI(); }
    int saveToSettings(ISettings* settings) override { return mGroup->saveToSettings(settings); }
    int loadFromSettings(ISettings* settings) override { return mGroup->loadFromSettings(settings); }
    IObject* privateInterface() override { return mGroup->privateInterface(); }
    // The group owns its pointers: nothing happens.
    void destroy() override {}

    uint32_t filterCount() const override { return mGroup->filterCount(); }
    void filterList(IStrList* list) const override { mGroup->filterList(list); }
    int addFilter(const char* name) override { return mGroup->addFilter(name); }
    int removeFilter(const char* name) override { return mGroup->removeFilter(name); }
    int removeAllFilters() override { return mGroup->removeAllFilters(); }

    virtual ~FilterGroupPointer() = default;

private:
    IDev* mDevice;
    FilterGroup* mGroup;
};

class FilterMgr : public IDataFilterMgr {
    friend class FilterGroup;

public:
    // core gives the configuration directory and the main settings (SaveSettings); events
    // is the core's event manager, on which the event "FiltersChanged" is created. Both are
    // borrowed and must outlive the manager.
    FilterMgr(IZarvo* core, EventMgrN* events);

    // IDataFilterMgr
    uint32_t filterCount() const override;
    uint32_t deviceFilterCount(const IDev* device) const override;
    void filterList(IPtrList<IDataFilter*>* list) const override;
    void deviceFilterList(const IDev* device, bool includeNonDevice, IPtrList<IDataFilter*>* list) const override;
    int addFilter(IDataFilter* filter) override;
    int addDeviceFilter(const IDev* device, IDataFilter* filter) override;
    IDataFilterGroup* createFilterGroup(const char* name) override;
    int removeFilter(IDataFilter* filter) override;
    int removeDeviceFilter(const IDev* device, IDataFilter* filter) override;
    IDataFilter* filterByName(const char* name) const override;
    IDataFilter* deviceFilterByName(const IDev* device, const char* name) const override;

    // Destroys groups and filters (saving the filters' settings) without writing
    // "filters.xml".
    virtual ~FilterMgr();

    // After the plug-ins registered their filters: reads the groups (loadSettings).
    void onStart();
    // At shutdown: writes "filters.xml" (when SaveSettings allows), then destroys the groups
    // and the filters (saving each filter's settings), firing "FiltersChanged" twice.
    void onExit();
    // Reads the groups of "filters.xml"; a missing or unreadable file gives no groups.
    void loadSettings();
    // Writes every group to "filters.xml", replacing it; nothing when SaveSettings is false.
    void saveSettings();
    // Writes the filter's settings file, unless the filter wrote nothing into the store.
    void saveFilterToSettings(IDataFilter* filter);
    void clearFilters();
    void clearFilterGroups();

    // Whether a group name can be stored in "filters.xml" and read back: an XML element
    // name without "/" that does not collide with the section listing the groups.
    static bool isValidGroupName(const std::string& name);

private:
    std::string configsDir() const;
    std::string settingsPath(const IDataFilter* filter, const IDev* device) const;
    void loadFilterSettings(IDataFilter* filter, const IDev* device);
    FilterGroup* groupByName(const std::string& name) const;
    FilterGroup* newGroup(const std::string& name);
    void destroyGroups();
    void destroyFilters();
    void fireChanged();

    IZarvo* mCore;
    EventMgrN* mEvents;
    std::map<const IDev*, std::vector<IDataFilter*>> mDeviceFilters;
    std::vector<IDataFilter*> mFilters;    // owned
    std::vector<FilterGroup*> mGroups;     // owned
    std::map<const IDataFilter*, std::string> mSettingsPaths;
    uint32_t mChangedEventId = 0;
};

} // namespace zv
