// Metadata items, acquisition and start time, the frame name and sub-frames.
#include <cstring>
#include <mutex>
#include <new>

#include "data/mpxframe.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace zv {

namespace {

// These strings are keys into metaItems as well as labels: forgetHeldTime, timeItem and
// setTimeItem all match on them, so changing one stops existing items under the old name from
// being found.
const char* const kAcqTime = "Acq time";
const char* const kAcqTimeDesc = "Acquisition time [s]";
const char* const kStartTime = "Start time";
const char* const kStartTimeDesc = "Acquisition start time";
const char* const kFrameName = "Frame name";

// Lets callers pass a null name: constructing a std::string key from a null pointer is undefined,
// so null is looked up as the empty name instead.
const char* nz(const char* text)
{
    return text ? text : "";
}

} // namespace

// Any negative value in acqTimeHeld or startTimeHeld means nothing is held, which makes the next
// timeItem call read the item's bytes again. The methods here that add, replace or remove an item
// by name call this, or the getters would go on returning the old time.
void MpxFrame::forgetHeldTime(const std::string& itemName)
{
    if (itemName == kAcqTime)
        acqTimeHeld = -1;
    else if (itemName == kStartTime)
        startTimeHeld = -1;
}

uint32_t MpxFrame::metaDataCount()
{
    return static_cast<uint32_t>(metaItems.size());
}

int MpxFrame::metaDataNamesList(IStrList* names)
{
    Guard guard(sync);
    if (!names)
        return logError(ZV_ERR_INVALID_ARG, "metaDataNames cannot be NULL");
    for (const auto& item : metaItems)
        names->add(item.first.c_str());
    return 0;
}

bool MpxFrame::hasMetaData(const char* itemName)
{
    Guard guard(sync);
    return metaItems.count(nz(itemName)) != 0;
}

IMetaData* MpxFrame::metaData(const char* itemName)
{
    Guard guard(sync);
    auto it = metaItems.find(nz(itemName));
    if (it == metaItems.end()) {
        logError(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(itemName));
        return nullptr;
    }
    // The map keeps ownership of the item. The pointer is good only until the item is removed or
    // replaced, because those paths delete it, and the lock is released on return.
    return it->second;
}

// Never overwrites: an existing name is an error, so callers that want to replace an item, such as
// setTimeItem and setFrameName, must delete and erase the old one first.
int MpxFrame::addMetaData(const char* itemName, const char* desc, uint8_t itemType, const void* bytes,
                          uint64_t count)
{
    Guard guard(sync);
    if (itemType >= DT_UNKNOWN)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", static_cast<unsigned>(itemType));
    const std::string key = nz(itemName);
    if (metaItems.count(key))
        return logError(ZV_ERR_ALREADY_EXISTS, "Frame metaData with name %s already exists.", key.c_str());
    try {
        metaItems[key] = new MetaData(key.c_str(), desc, itemType, bytes, count);
    } catch (const std::bad_alloc&) {
        // Makes sure no null pointer stays in the map under this key, since the readers
        // dereference entries without a check. Erasing an absent key does nothing.
        metaItems.erase(key);
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for metaData %s",
                        static_cast<unsigned long long>(count), key.c_str());
    }
    forgetHeldTime(key);
    return 0;
}

int MpxFrame::removeMetaData(const char* itemName)
{
    Guard guard(sync);
    auto it = metaItems.find(nz(itemName));
    if (it == metaItems.end())
        return logError(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(itemName));
    delete it->second;
    // Has to run before the erase, because it->first lives inside the map node.
    forgetHeldTime(it->first);
    metaItems.erase(it);
    return 0;
}

int MpxFrame::removeAllMetaData()
{
    Guard guard(sync);
    for (auto& item : metaItems)
        delete item.second;
    metaItems.clear();
    acqTimeHeld = -1;
    startTimeHeld = -1;
    return 0;
}

int MpxFrame::metaDataRaw(const char* itemName, void* destination, uint64_t size)
{
    Guard guard(sync);
    if (!destination)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    auto it = metaItems.find(nz(itemName));
    if (it == metaItems.end())
        return logError(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(itemName));
    const MetaData* item = it->second;
    // The buffer may be larger than the item but not smaller: an 8-byte item fails with size 4 and
    // nothing is written, while with size 16 only the first 8 bytes change.
    if (item->size() > size)
        return logError(ZV_ERR_BUFFER_SMALL, "Buffer size is small %llu < %llu", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(item->size()));
    if (item->size())
        std::memcpy(destination, item->data(), item->size());
    return 0;
}

int MpxFrame::setMetaDataRaw(const char* itemName, const void* bytes, uint64_t count)
{
    Guard guard(sync);
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    auto it = metaItems.find(nz(itemName));
    if (it == metaItems.end())
        return logError(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(itemName));
    try {
        it->second->setValue(bytes, count);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for metaData %s",
                        static_cast<unsigned long long>(count), it->first.c_str());
    }
    forgetHeldTime(it->first);
    return 0;
}

void MpxFrame::copyMetaDataFromFrame(MpxFrame* other)
{
    Guard guard(sync);
    // Copying from itself would delete the items in removeAllMetaData before they could be read.
    if (!other || other == this)
        return;
    // Takes sync again while it is already held here, so the lock has to be recursive. It also
    // resets both held times, so the loop below need not call forgetHeldTime.
    removeAllMetaData();
    StrList names;
    other->metaDataNamesList(&names);
    for (uint32_t i = 0; i < names.size(); ++i) {
        IMetaData* item = other->metaData(names.get(i));
        if (!item)
            continue;
        try {
            metaItems[names.get(i)] = new MetaData(item);
        } catch (const std::bad_alloc&) {
            // Only this item is lost; the loop goes on, so the result can be a partial copy that
            // shows up in the log alone.
            metaItems.erase(names.get(i));
            logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for metaData %s",
                     static_cast<unsigned long long>(item->size()), names.get(i));
        }
    }
}

// ---- acquisition and start time -------------------------------------------------------------

double MpxFrame::timeItem(const char* itemName, double* held)
{
    Guard guard(sync);
    // Only times of zero or more are served from the held value. A stored -5 is copied to *held
    // too, but fails this test and is read from the item on each call.
    if (*held >= 0)
        return *held;
    auto it = metaItems.find(itemName);
    // An item too short for a double holds no time.
    if (it == metaItems.end() || it->second->size() < sizeof(double) || !it->second->data())
        return 0;
    double value = 0;
    // The first eight bytes are taken as a double whatever the item's declared type; memcpy avoids
    // any alignment requirement on the item's buffer.
    std::memcpy(&value, it->second->data(), sizeof(double));
    *held = value;
    return value;
}

int MpxFrame::setTimeItem(const char* itemName, const char* desc, double value, double* held)
{
    Guard guard(sync);
    auto it = metaItems.find(itemName);
    if (it != metaItems.end() && it->second->size() >= sizeof(double) && it->second->data()) {
        // Overwrites in place, so the item keeps its type, description and any bytes beyond the
        // first double.
        std::memcpy(it->second->data(), &value, sizeof(double));
    } else {
        // Missing, or too short to take a double: (re)made as one double.
        if (it != metaItems.end()) {
            delete it->second;
            metaItems.erase(it);
        }
        // On success addMetaData resets *held to -1 through forgetHeldTime, so the new value must
        // be stored in *held after this call, not before.
        int rc = addMetaData(itemName, desc, DT_DOUBLE, &value, sizeof(double));
        if (rc)
            return rc;
    }
    *held = value;
    return 0;
}

double MpxFrame::acqTime()
{
    return timeItem(kAcqTime, &acqTimeHeld);
}

int MpxFrame::setAcqTime(double seconds)
{
    return setTimeItem(kAcqTime, kAcqTimeDesc, seconds, &acqTimeHeld);
}

double MpxFrame::startTime()
{
    return timeItem(kStartTime, &startTimeHeld);
}

int MpxFrame::setStartTime(double time)
{
    return setTimeItem(kStartTime, kStartTimeDesc, time, &startTimeHeld);
}

// ---- name ---------------------------------------------------------------------------------

void MpxFrame::frameNameStr(IString* text)
{
    Guard guard(sync);
    if (text)
        text->set(name.c_str());
}

void MpxFrame::setFrameName(const char* newName)
{
    Guard guard(sync);
    name = nz(newName);
    auto it = metaItems.find(kFrameName);
    if (it != metaItems.end()) {
        delete it->second;
        metaItems.erase(it);
    }
    // Stores the characters without a terminating zero: "abc" becomes a 3-byte item, so readers
    // must go by the item's size.
    addMetaData(kFrameName, kFrameName, DT_CHAR, name.data(), name.size());
}

// ---- sub-frames ---------------------------------------------------------------------------

uint32_t MpxFrame::subFrameCount()
{
    return static_cast<uint32_t>(subFrames.size());
}

void MpxFrame::subFrameList(IPtrList<IMpxFrame*>* list)
{
    Guard guard(sync);
    if (!list)
        return;
    // The listed pointers still belong to this frame and end with removeSubFrame or
    // removeAllSubFrames.
    for (IMpxFrame* sub : subFrames)
        list->add(sub);
}

IMpxFrame* MpxFrame::addSubFrame(const char* subName)
{
    Guard guard(sync);
    MpxFrame* sub = new (std::nothrow) MpxFrame(0);
    if (!sub) {
        logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for a sub-frame");
        return nullptr;
    }
    sub->subFrameFlag = true;
    {
        // dev and chipLayout are read under devLock, in addition to sync, so the sub-frame gets a
        // matching pair.
        std::lock_guard<std::mutex> hold(devLock);
        sub->dev = dev;
        sub->chipLayout = chipLayout;
    }
    sub->dataMgr = dataMgr;
    // Must precede setFrameName, because copying first clears the sub-frame's own items. With a
    // null subName the copied "Frame name" item stays as it is.
    sub->copyMetaDataFromFrame(this);
    if (subName)
        sub->setFrameName(subName);
    subFrames.push_back(sub);
    return sub;
}

int MpxFrame::removeSubFrame(uint32_t index)
{
    Guard guard(sync);
    if (index >= subFrames.size())
        return logError(ZV_ERR_INVALID_ARG, "Subframe with index (%u) does not exists.", index);
    IMpxFrame* sub = subFrames[index];
    // Taken out of the list before being destroyed, so subFrames never holds a dead pointer. Later
    // sub-frames move down: after removing index 1 of three, the former index 2 is index 1.
    subFrames.erase(subFrames.begin() + index);
    sub->destroy();
    return 0;
}

void MpxFrame::removeAllSubFrames()
{
    Guard guard(sync);
    std::vector<IMpxFrame*> gone;
    // Empties subFrames before the first destroy(), so nothing that runs during the loop can find
    // a sub-frame already destroyed.
    gone.swap(subFrames);
    for (IMpxFrame* sub : gone)
        sub->destroy();
}

bool MpxFrame::isSubFrame()
{
    return subFrameFlag;
}

} // namespace zv
