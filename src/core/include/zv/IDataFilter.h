// Data filters: operations on measured data (flat-field and beam-hardening correction,
// binning and the like) that plug-ins register with the core's filter manager, and named
// groups that apply several filters one after another.
//
// A filter handed to the manager (addFilter, addDeviceFilter) belongs to the manager from
// then on: the manager releases it with destroy() when it is removed or the core exits, and
// callers must not destroy it themselves. Groups are made and owned by the manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/ISettings.h"
#include "zv/containers.h"

// Values of IDataFilter::filterType(); the manager only tells groups (3) apart.
#define ZV_DATAFILTER_NORMAL 1
#define ZV_DATAFILTER_DEVICE 2
#define ZV_DATAFILTER_GROUP 3

namespace zv {

class IData;
class IDev;
class IObject;
class IParamMgr;

// Implemented by plug-ins (and by the manager's groups). No virtual destructor: a filter is
// released with destroy().
class IDataFilter {
public:
    // ZV_DATAFILTER_ code; 3 marks a group.
    virtual int filterType() const = 0;
    // Sets name (caller's container) to the filter's name; the manager finds filters and
    // names their settings files by it.
    virtual void filterNameStr(IString* name) const = 0;
    // Sets description to a text for GUIs.
    virtual void filterDescriptionStr(IString* description) const = 0;
    // The device the filter works for (borrowed), or null for a filter that serves every device.
    virtual IDev* device() const = 0;
    // Whether the filter can process the data.
    virtual bool isDataSupported(IData* data) const = 0;
    // A new filter of the same kind that belongs to the caller, or null where not supported.
    virtual IDataFilter* createNewInstance() const = 0;
    // The result for the frame of the given index as a new data object, with one reference
    // held for the caller, or null on failure. The input stays unchanged.
    virtual IData* applyFilter(const IData* data, int frameIndex) = 0;
    // Filters the data in place. 0, or a negative code.
    virtual int applyFilterReplace(IData* data, int frameIndex) = 0;
    // The filter's parameters (owned by the filter), or null.
    virtual IParamMgr* parameters() const = 0;
    // Whether showConfigGUI opens a dialog.
    virtual bool hasConfigGUI() const = 0;
    // Opens the filter's own configuration dialog; call on the GUI thread.
    virtual void showConfigGUI() = 0;
    // Writes the filter's settings into the store it is given (borrowed). 0 or a code.
    virtual int saveToSettings(ISettings* settings) = 0;
    // Reads them back from the store (borrowed). 0 or a code.
    virtual int loadFromSettings(ISettings* settings) = 0;
    // The filter's own interface (owned by the filter), or null.
    virtual IObject* privateInterface() = 0;
    // Releases the filter object; the pointer is invalid afterwards.
    virtual void destroy() = 0;

    // Compiled into the caller, so the strings are allocated in the caller's library.
    std::string filterName() const
    {
        String name;
        filterNameStr(&name);
        return name.str();
    }
    std::string filterDescription() const
    {
        String description;
        filterDescriptionStr(&description);
        return description.str();
    }

protected:
    ~IDataFilter() = default;
};

// A named chain of filters, kept as member names and resolved afresh on every use, so it
// follows filters registered after it and skips names that no filter has.
class IDataFilterGroup : public IDataFilter {
public:
    // Number of member names.
    virtual uint32_t filterCount() const = 0;
    // Appends the member names in order to the caller's list.
    virtual void filterList(IStrList* list) const = 0;
    // Appends a member: the name of a registered filter or group. 0; -1005 when no filter
    // or group has that name, when the name is null, or when the member would lead back to
    // this group.
    virtual int addFilter(const char* name) = 0;
    // Removes the first member of that name. 0; -1005 when it is not a member.
    virtual int removeFilter(const char* name) = 0;
    // Removes every member. 0.
    virtual int removeAllFilters() = 0;

    std::vector<std::string> filters() const
    {
        StrList list;
        filterList(&list);
        return list.vect();
    }

protected:
    ~IDataFilterGroup() = default;
};

// The core's registry of filters (IZarvo::filterMgr). Every change of its lists fires the
// core event "FiltersChanged" (value 0) on the thread that made it. No lock: plug-ins
// register on the core-loading thread during start-up; GUIs and scripts list and apply.
// Filters and groups handed out are borrowed from the manager.
class IDataFilterMgr {
public:
    // Number of groups plus number of registered filters.
    virtual uint32_t filterCount() const = 0;
    // For a device with filters of its own: their number plus the number of groups; else 0.
    virtual uint32_t deviceFilterCount(const IDev* device) const = 0;
    // Appends every registered filter in registration order, then every group.
    virtual void filterList(IPtrList<IDataFilter*>* list) const = 0;
    // With includeNonDevice: the registered filters whose device() is null or this device,
    // then every group. Without: the device's own filters, then every group; nothing when
    // the device has no filters of its own.
    virtual void deviceFilterList(const IDev* device, bool includeNonDevice, IPtrList<IDataFilter*>* list) const = 0;
    // Registers a filter for every device and loads its settings; the manager owns it from
    // now on. 0; -1005 for a null filter.
    virtual int addFilter(IDataFilter* filter) = 0;
    // Registers a filter for one device and loads its settings; the manager owns it from now
    // on. 0; -1005 for a null filter or device.
    virtual int addDeviceFilter(const IDev* device, IDataFilter* filter) = 0;
    // A new empty group of that name, owned by the manager (names may repeat), or null when
    // the name cannot be stored in "filters.xml" (not an XML element name, or holding "/").
    virtual IDataFilterGroup* createFilterGroup(const char* name) = 0;
    // Removes a filter (saving its settings) or a group and destroys it. 0; -1005 when it is
    // null or not registered.
    virtual int removeFilter(IDataFilter* filter) = 0;
    // Removes one of the device's filters (without saving its settings), or a group (for
    // every device), and destroys it. 0; -1005 when either is null, the device has no
    // filters, or the filter is not found.
    virtual int removeDeviceFilter(const IDev* device, IDataFilter* filter) = 0;
    // The first group, else the first registered filter, of exactly that name; or null.
    virtual IDataFilter* filterByName(const char* name) const = 0;
    // For a device with filters of its own: the first group, else the device's first filter,
    // of that name; otherwise null.
    virtual IDataFilter* deviceFilterByName(const IDev* device, const char* name) const = 0;

protected:
    ~IDataFilterMgr() = default;
};

} // namespace zv
