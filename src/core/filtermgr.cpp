#include "filtermgr.h"

#include <algorithm>

#include "eventmgr.h"
#include "settings/SettingsXml.h"
#include "strutils.h"
#include "zv/IData.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

constexpr const char* GROUPS_SECTION = "FilterGroups";
constexpr const char* FILTERS_FILE = "filters.xml";

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Filter and device names come from plug-ins and hardware; as parts of a file name they
// must not reach into other folders.
std::string fileNameSafe(std::string text)
{
    for (char& c : text)
        if (c == '/' || c == '\0')
            c = '_';
    return text;
}

std::string deviceFullName(const IDev* device)
{
    return const_cast<IDev*>(device)->fullName();
}

// The groups being applied on this thread, innermost last: a group met again while it is
// still being applied would recurse without end (member names are resolved on every use, so
// a cycle can appear after the members were added, or come from "filters.xml").
thread_local std::vector<const FilterGroup*> activeGroups;

class ActiveGroup {
public:
    explicit ActiveGroup(const FilterGroup* group) : mGroup(group)
    {
        mCycle = std::find(activeGroups.begin(), activeGroups.end(), group) != activeGroups.end();
        if (mCycle)
            zvLogMsg(0, "Filter group %s contains itself !", group->name().c_str());
        else
            activeGroups.push_back(group);
    }
    ~ActiveGroup()
    {
        if (!mCycle)
            activeGroups.pop_back();
    }
    bool isCycle() const { return mCycle; }

private:
    const FilterGroup* mGroup;
    bool mCycle;
};

} // namespace

// ---------------------------------------------------------------------------------------
// FilterGroup

FilterGroup::~FilterGroup()
{
    clearFilterGroupPointers();
}

void FilterGroup::filterNameStr(IString* name) const
{
    if (name)
        name->set(mName.c_str());
}

void FilterGroup::filterDescriptionStr(IString* description) const
{
    if (description)
        description->set("");
}

int FilterGroup::saveToSettings(ISettings* settings)
{
    if (!settings)
        return ZV_ERR_INVALID_ARG;
    for (size_t i = 0; i < mMembers.size(); ++i)
        settings->setString(mName.c_str(), str::format("f%d", static_cast<int>(i)).c_str(), mMembers[i].c_str());
    return 0;
}

int FilterGroup::loadFromSettings(ISettings* settings)
{
    if (!settings)
        return ZV_ERR_INVALID_ARG;
    // A section named after the group: its keys in document order, empty values skipped.
    for (const std::string& key : settings->getPathItems(mName.c_str())) {
        std::string member = settings->getString(mName.c_str(), key.c_str(), "");
        if (!member.empty())
            mMembers.push_back(member);
    }
    return 0;
}

void FilterGroup::destroy()
{
    delete this;
}

void FilterGroup::filterList(IStrList* list) const
{
    if (!list)
        return;
    for (const std::string& member : mMembers)
        list->add(member.c_str());
}

bool FilterGroup::reaches(const FilterGroup* target, std::vector<const FilterGroup*>& visited) const
{
    if (this == target)
        return true;
    if (std::find(visited.begin(), visited.end(), this) != visited.end())
        return false;
    visited.push_back(this);
    for (const std::string& member : mMembers) {
        // Names resolve to a group whenever a group of that name exists, with or without a
        // device, so this walk covers every way the chain can be applied.
        const FilterGroup* group = mManager->groupByName(member);
        if (group && group->reaches(target, visited))
            return true;
    }
    return false;
}

int FilterGroup::addFilter(const char* name)
{
    if (!name) {
        zvLogMsg(0, "Cannot add filter that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    if (!mManager->filterByName(name)) {
        zvLogMsg(0, "Filter %s does not exists !", name);
        return ZV_ERR_INVALID_ARG;
    }
    const FilterGroup* member = mManager->groupByName(name);
    std::vector<const FilterGroup*> visited;
    if (member && member->reaches(this, visited)) {
        zvLogMsg(0, "Cannot add filter %s to filter group %s. The group would contain itself !", name, mName.c_str());
        return ZV_ERR_INVALID_ARG;
    }
    mMembers.emplace_back(name);
    return 0;
}

int FilterGroup::removeFilter(const char* name)
{
    auto it = name ? std::find(mMembers.begin(), mMembers.end(), std::string(name)) : mMembers.end();
    if (it == mMembers.end()) {
        zvLogMsg(0, "Cannot remove the filter. It is not in the list !");
        return ZV_ERR_INVALID_ARG;
    }
    mMembers.erase(it);
    return 0;
}

int FilterGroup::removeAllFilters()
{
    mMembers.clear();
    return 0;
}

std::vector<IDataFilter*> FilterGroup::resolve(IDev* device) const
{
    std::vector<IDataFilter*> filters;
    for (const std::string& member : mMembers) {
        IDataFilter* filter = device ? mManager->deviceFilterByName(device, member.c_str()) : nullptr;
        if (!filter)
            filter = mManager->filterByName(member.c_str());
        if (filter)
            filters.push_back(filter);
    }
    return filters;
}

IData* FilterGroup::filter(const IData* data, IDev* device, int frameIndex)
{
    ActiveGroup active(this);
    if (active.isCycle())
        return nullptr;
    std::vector<IDataFilter*> filters = resolve(device);
    if (filters.empty())
        return nullptr;
    IData* result = filters[0]->applyFilter(data, frameIndex);
    for (size_t i = 1; i < filters.size() && result; ++i) {
        IData* next = filters[i]->applyFilter(result, frameIndex);
        // Every result but the last is ours alone; the caller only ever sees the last one.
        if (next != result && result != data)
            result->decRefCount();
        result = next;
    }
    return result;
}

int FilterGroup::filterReplace(IData* data, IDev* device, int frameIndex)
{
    ActiveGroup active(this);
    if (active.isCycle())
        return ZV_ERR_INVALID_ARG;
    for (IDataFilter* filter : resolve(device)) {
        int rc = filter->applyFilterReplace(data, frameIndex);
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool FilterGroup::isDataSupported(IData* data, IDev* device) const
{
    ActiveGroup active(this);
    if (active.isCycle())
        return false;
    for (IDataFilter* filter : resolve(device))
        if (!filter->isDataSupported(data))
            return false;
    return true;
}

FilterGroupPointer* FilterGroup::filterPointerForDevice(IDev* device)
{
    FilterGroupPointer*& pointer = mDevicePointers[device];
    if (!pointer)
        pointer = new FilterGroupPointer(device, this);
    return pointer;
}

void FilterGroup::clearFilterGroupPointers()
{
    for (auto& entry : mDevicePointers)
        delete entry.second;
    mDevicePointers.clear();
}

// ---------------------------------------------------------------------------------------
// FilterMgr

FilterMgr::FilterMgr(IZarvo* core, EventMgrN* events) : mCore(core), mEvents(events)
{
    if (mEvents)
        mEvents->createEvent(ZV_EVENT_FILTERS_CHANGED, &mChangedEventId, EVENT_SYNC);
}

FilterMgr::~FilterMgr()
{
    destroyGroups();
    fireChanged();
    destroyFilters();
    fireChanged();
    mSettingsPaths.clear();
}

void FilterMgr::fireChanged()
{
    if (mEvents && mChangedEventId)
        mEvents->setEvent(mChangedEventId, 0);
}

std::string FilterMgr::configsDir() const
{
    const char* dir = mCore ? mCore->configsDir() : nullptr;
    return dir ? dir : "";
}

bool FilterMgr::isValidGroupName(const std::string& name)
{
    // The XML store's element-name rule: a letter, "_", ":" or a byte of a multi-byte
    // character first, then also digits, "." and "-". "/" would split the section path.
    if (name.empty() || name == GROUPS_SECTION)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool start = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool inner = start || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!(i == 0 ? start : inner))
            return false;
    }
    return true;
}

uint32_t FilterMgr::filterCount() const
{
    return static_cast<uint32_t>(mGroups.size() + mFilters.size());
}

uint32_t FilterMgr::deviceFilterCount(const IDev* device) const
{
    if (!device) {
        zvLogMsg(0, "Cannot get filter count of device that is NULL !");
        return 0;
    }
    auto it = mDeviceFilters.find(device);
    if (it == mDeviceFilters.end())
        return 0;
    return static_cast<uint32_t>(it->second.size() + mGroups.size());
}

void FilterMgr::filterList(IPtrList<IDataFilter*>* list) const
{
    if (!list)
        return;
    for (IDataFilter* filter : mFilters)
        list->add(filter);
    for (FilterGroup* group : mGroups)
        list->add(group);
}

void FilterMgr::deviceFilterList(const IDev* device, bool includeNonDevice, IPtrList<IDataFilter*>* list) const
{
    if (!device) {
        zvLogMsg(0, "Cannot get filter list of device that is NULL !");
        return;
    }
    if (!list)
        return;
    if (includeNonDevice) {
        for (IDataFilter* filter : mFilters) {
            const IDev* owner = filter->device();
            if (!owner || owner == device)
                list->add(filter);
        }
    } else {
        auto it = mDeviceFilters.find(device);
        if (it == mDeviceFilters.end())
            return;
        for (IDataFilter* filter : it->second)
            list->add(filter);
    }
    for (FilterGroup* group : mGroups)
        list->add(group);
}

std::string FilterMgr::settingsPath(const IDataFilter* filter, const IDev* device) const
{
    std::string name = fileNameSafe(lowerAscii(filter->filterName()));
    if (device)
        name += "_" + fileNameSafe(deviceFullName(device));
    return configsDir() + "/" + name + ".xml";
}

void FilterMgr::loadFilterSettings(IDataFilter* filter, const IDev* device)
{
    std::string path = settingsPath(filter, device);
    SettingsXml settings(path.c_str());
    // A missing or unreadable file leaves the store empty; the filter keeps its defaults.
    settings.load();
    filter->loadFromSettings(&settings);
    mSettingsPaths[filter] = path;
}

int FilterMgr::addFilter(IDataFilter* filter)
{
    if (!filter) {
        zvLogMsg(0, "Cannot add filter that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    mFilters.push_back(filter);
    fireChanged();
    loadFilterSettings(filter, nullptr);
    return 0;
}

int FilterMgr::addDeviceFilter(const IDev* device, IDataFilter* filter)
{
    if (!filter) {
        zvLogMsg(0, "Cannot add filter that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    if (!device) {
        zvLogMsg(0, "Cannot add filter to device that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    mDeviceFilters[device].push_back(filter);
    mFilters.push_back(filter);
    loadFilterSettings(filter, device);
    fireChanged();
    return 0;
}

FilterGroup* FilterMgr::newGroup(const std::string& name)
{
    if (!isValidGroupName(name)) {
        zvLogMsg(0, "Cannot create filter group \"%s\". The name is not a valid XML element name !", name.c_str());
        return nullptr;
    }
    FilterGroup* group = new FilterGroup(this, name);
    mGroups.push_back(group);
    return group;
}

IDataFilterGroup* FilterMgr::createFilterGroup(const char* name)
{
    return newGroup(name ? name : "");
}

int FilterMgr::removeFilter(IDataFilter* filter)
{
    if (!filter) {
        zvLogMsg(0, "Cannot remove filter that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    if (filter->filterType() == ZV_DATAFILTER_GROUP) {
        auto it = std::find(mGroups.begin(), mGroups.end(), filter);
        if (it == mGroups.end()) {
            zvLogMsg(0, "Cannot remove filter %s. Filter is not in the list !", filter->filterName().c_str());
            return ZV_ERR_INVALID_ARG;
        }
        FilterGroup* group = *it;
        mGroups.erase(it);
        group->destroy();
        fireChanged();
        return 0;
    }
    auto it = std::find(mFilters.begin(), mFilters.end(), filter);
    if (it == mFilters.end()) {
        zvLogMsg(0, "Cannot remove filter %s. Filter is not in the list !", filter->filterName().c_str());
        return ZV_ERR_INVALID_ARG;
    }
    saveFilterToSettings(filter);
    mFilters.erase(it);
    for (auto& entry : mDeviceFilters) {
        auto& filters = entry.second;
        filters.erase(std::remove(filters.begin(), filters.end(), filter), filters.end());
    }
    mSettingsPaths.erase(filter);
    filter->destroy();
    fireChanged();
    return 0;
}

int FilterMgr::removeDeviceFilter(const IDev* device, IDataFilter* filter)
{
    if (!filter) {
        zvLogMsg(0, "Cannot remove filter that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    if (!device) {
        zvLogMsg(0, "Cannot remove filter from device that is NULL !");
        return ZV_ERR_INVALID_ARG;
    }
    auto entry = mDeviceFilters.find(device);
    if (entry == mDeviceFilters.end()) {
        zvLogMsg(0, "Cannot remove filter, device is not in the list !");
        return ZV_ERR_INVALID_ARG;
    }
    if (filter->filterType() == ZV_DATAFILTER_GROUP) {
        auto it = std::find(mGroups.begin(), mGroups.end(), filter);
        if (it == mGroups.end()) {
            zvLogMsg(0, "Cannot remove filter %s. Filter is not in the list !", filter->filterName().c_str());
            return ZV_ERR_INVALID_ARG;
        }
        FilterGroup* group = *it;
        mGroups.erase(it);
        group->destroy();
        fireChanged();
        return 0;
    }
    auto& filters = entry->second;
    auto it = std::find(filters.begin(), filters.end(), filter);
    if (it == filters.end()) {
        zvLogMsg(0, "Cannot remove filter %s. Filter is not in the list !", filter->filterName().c_str());
        return ZV_ERR_INVALID_ARG;
    }
    filters.erase(it);
    mFilters.erase(std::remove(mFilters.begin(), mFilters.end(), filter), mFilters.end());
    mSettingsPaths.erase(filter);
    filter->destroy();
    fireChanged();
    return 0;
}

FilterGroup* FilterMgr::groupByName(const std::string& name) const
{
    for (FilterGroup* group : mGroups)
        if (group->name() == name)
            return group;
    return nullptr;
}

IDataFilter* FilterMgr::filterByName(const char* name) const
{
    if (!name)
        return nullptr;
    if (FilterGroup* group = groupByName(name))
        return group;
    for (IDataFilter* filter : mFilters)
        if (filter->filterName() == name)
            return filter;
    return nullptr;
}

IDataFilter* FilterMgr::deviceFilterByName(const IDev* device, const char* name) const
{
    if (!device) {
        zvLogMsg(0, "Cannot get filter from device that is NULL !");
        return nullptr;
    }
    auto entry = mDeviceFilters.find(device);
    if (entry == mDeviceFilters.end() || !name)
        return nullptr;
    if (FilterGroup* group = groupByName(name))
        return group;
    for (IDataFilter* filter : entry->second)
        if (filter->filterName() == name)
            return filter;
    return nullptr;
}

void FilterMgr::onStart()
{
    loadSettings();
}

void FilterMgr::loadSettings()
{
    const std::string path = configsDir() + "/" + FILTERS_FILE;
    SettingsXml settings(path.c_str());
    // A missing or corrupt file is not reported: the document stays empty and so does the
    // list of groups.
    settings.load();
    for (const std::string& key : settings.getPathItems(GROUPS_SECTION)) {
        const std::string name = settings.getString(GROUPS_SECTION, key.c_str(), "");
        FilterGroup* group = newGroup(name);
        if (group)
            group->loadFromSettings(&settings);
    }
}

void FilterMgr::saveSettings()
{
    ISettings* main = mCore ? mCore->zarvoSettings() : nullptr;
    if (main && !main->getBool("Settings", "SaveSettings", true))
        return;
    const std::string path = configsDir() + "/" + FILTERS_FILE;
    SettingsXml settings(path.c_str());
    for (size_t i = 0; i < mGroups.size(); ++i) {
        settings.setString(GROUPS_SECTION, str::format("f%d", static_cast<int>(i)).c_str(), mGroups[i]->name().c_str());
        mGroups[i]->saveToSettings(&settings);
    }
    if (settings.save() != 0)
        zvLogMsg(0, "Cannot save filter groups to %s (%s)", path.c_str(), settings.getLastError());
}

void FilterMgr::saveFilterToSettings(IDataFilter* filter)
{
    auto it = mSettingsPaths.find(filter);
    if (it == mSettingsPaths.end())
        return;
    SettingsXml settings(it->second.c_str());
    filter->saveToSettings(&settings);
    // A filter that keeps nothing must not wipe a file written earlier.
    if (!settings.isEmpty())
        settings.save();
}

void FilterMgr::destroyGroups()
{
    for (FilterGroup* group : mGroups)
        group->destroy();
    mGroups.clear();
}

void FilterMgr::destroyFilters()
{
    for (IDataFilter* filter : mFilters) {
        saveFilterToSettings(filter);
        filter->destroy();
    }
    mFilters.clear();
    mDeviceFilters.clear();
    mSettingsPaths.clear();
}

void FilterMgr::onExit()
{
    saveSettings();
    destroyGroups();
    fireChanged();
    destroyFilters();
    fireChanged();
}

void FilterMgr::clearFilterGroups()
{
    destroyGroups();
    fireChanged();
}

void FilterMgr::clearFilters()
{
    destroyFilters();
    fireChanged();
}

} // namespace zv
