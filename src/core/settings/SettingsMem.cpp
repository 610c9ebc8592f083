/*
 * Keeps settings in one map from "section/key" names to texts and copies whole trees from and to
 * other stores. itemName builds the map key for the setters and lookups, the numeric and flag
 * getters parse the held text, and the typed setters of TextStore end in setString.
 * loadFromSettings walks the source recursively, while saveToSettings goes through the map once
 * and splits each name again. Only getBuffer changes the error text.
 */
#include "settings/SettingsMem.h"

#include <algorithm>
#include <vector>

#include "settings/SettingsCommon.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace zv {

namespace {

// The border between section and key is not kept: "a/b" with "c" and "a" with "b/c" both name the
// item "a/b/c". An empty section leaves the bare key, without a leading slash.
std::string itemName(const char* section, const char* key)
{
    std::string name = stg::nz(section);
    if (name.empty())
        return stg::nz(key);
    return name + "/" + stg::nz(key);
}

// Joins two parts of a section path, leaving out an empty one so that no path begins or
// ends with a "/" that no store wrote.
std::string joinPath(const std::string& head, const std::string& tail)
{
    if (head.empty())
        return tail;
    if (tail.empty())
        return head;
    return head + "/" + tail;
}

} // namespace

SettingsMem::SettingsMem(const char* path) : TextStore(path) {}

SettingsMem::~SettingsMem() = default;

int32_t SettingsMem::load() { return ZV_ERR_NOT_SUPPORTED; }

int32_t SettingsMem::save() { return ZV_ERR_NOT_SUPPORTED; }

void SettingsMem::setString(const char* section, const char* key, const char* value)
{
    // A null value is stored as the empty text, so the item then exists, although getInt,
    // getDouble and getBool answer their default for it.
    mItems[itemName(section, key)] = stg::nz(value);
}

std::string SettingsMem::getItem(const char* section, const char* key) const
{
    auto it = mItems.find(itemName(section, key));
    return it == mItems.end() ? std::string() : it->second;
}

std::string SettingsMem::getString(const char* section, const char* key, const std::string& defaultValue) const
{
    auto it = mItems.find(itemName(section, key));
    // An item held as empty text returns that text; the default is for missing items only. getItem
    // cannot tell the two cases apart.
    return it == mItems.end() ? defaultValue : it->second;
}

void SettingsMem::getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const
{
    if (value)
        value->set(getString(section, key, std::string(stg::nz(defaultValue))).c_str());
}

int32_t SettingsMem::getInt(const char* section, const char* key, int32_t defaultValue) const
{
    std::string text = getItem(section, key);
    return text.empty() ? defaultValue : str::toNumDef<int32_t>(text, defaultValue, false);
}

double SettingsMem::getDouble(const char* section, const char* key, double defaultValue) const
{
    std::string text = getItem(section, key);
    return text.empty() ? defaultValue : str::toNumDef<double>(text, defaultValue, false);
}

bool SettingsMem::getBool(const char* section, const char* key, bool defaultValue) const
{
    std::string text = getItem(section, key);
    if (text.empty())
        return defaultValue;
    // Any other text that is not empty, such as "TRUE", gives false and not the default.
    return text == "true" || text == "1";
}

int32_t SettingsMem::getBuffer(const char* section, const char* key, void* data, uint64_t* size) const
{
    // The false makes a null destination fail before *size is written, so a caller cannot ask for
    // the size alone as the XML store allows.
    return stg::copyBase64Item(getString(section, key, std::string()), section, key, data, size, false, mLastError);
}

int32_t SettingsMem::getPathItemsList(const char* path, IStrList* items) const
{
    return stg::appendNameComponents(mItems, path, items);
}

bool SettingsMem::itemExists(const char* section, const char* key) const
{
    return mItems.count(itemName(section, key)) != 0;
}

// The pointer refers to the member string, so a later failing getBuffer can change or invalidate
// it. A successful getBuffer leaves the old text in place.
const char* SettingsMem::getLastError() const { return mLastError.c_str(); }

int32_t SettingsMem::loadFromSettings(const ISettings* source, const char* root)
{
    if (source)
        loadFromSettingsImpl(source, stg::nz(root), std::string());
    return 0;
}

// root stays the same through the recursion while relative grows. With root "UserSettings",
// relative "a" and name "b", the source is asked for "UserSettings/a/b" and the item is stored as
// "a/b".
int32_t SettingsMem::loadFromSettingsImpl(const ISettings* source, const std::string& root, const std::string& relative)
{
    const std::string current = joinPath(root, relative);
    for (const std::string& name : source->getPathItems(current.c_str())) {
        // An empty component (a name with "//" in a binary or memory source) would list the
        // same path again and recurse without end.
        if (name.empty())
            continue;
        const std::string fullPath = joinPath(current, name);
        const std::string relativeName = joinPath(relative, name);
        // A name with nothing listed below it is taken as a value, any other as a section to
        // descend into.
        if (source->getPathItems(fullPath.c_str()).empty()) {
            size_t slash = fullPath.rfind('/');
            std::string section = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
            mItems[relativeName] = source->getString(section.c_str(), name.c_str(), "");
        } else {
            // A memory source lists a sub-section once for each item below it, so the same one may
            // be walked several times; the repeats just store the same names again.
            loadFromSettingsImpl(source, root, relativeName);
        }
    }
    return 0;
}

int32_t SettingsMem::saveToSettings(ISettings* target, const char* root) const
{
    if (!target)
        return 0;
    const std::string rootPath = stg::nz(root);
    // The map is already in ascending byte order of the names.
    for (const auto& [name, value] : mItems) {
        // The last slash separates the key, as sections may be nested: "a/b/c" below root "r" is
        // written as section "r/a/b", key "c". A name without a slash goes directly below the
        // root.
        size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            target->setString(rootPath.c_str(), name.c_str(), value.c_str());
        else
            target->setString(joinPath(rootPath, name.substr(0, slash)).c_str(), name.substr(slash + 1).c_str(),
                              value.c_str());
    }
    return 0;
}

} // namespace zv
