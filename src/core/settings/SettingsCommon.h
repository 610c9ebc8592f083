// Pieces that several settings stores share: the path every store is made with, the text
// forms of numbers and flags and the typed setters built on them, the buffers of the stores
// that keep bytes as Base64 text, and the path lists of the stores whose items are named
// "section/key".
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "replacefile.h"
#include "zv/containers.h"
#include "zv/ISettings.h"

namespace zv::stg {

// Stores treat a null section, key or text as the empty text rather than crashing in the
// standard string constructor.
inline const char* nz(const char* text) { return text ? text : ""; }

// Text forms of the text-based stores: decimal integers, doubles as "%f" prints them
// (six decimals), flags "true" / "false".
std::string intText(int32_t value);
std::string doubleText(double value);
inline const char* boolText(bool value) { return value ? "true" : "false"; }
// The Base64 text of size bytes at data; empty for none.
std::string base64Text(const void* data, uint64_t size);

// The base of every store (Iface: ISettings or one derived from it): the path it was made
// with, which it only reports and replaces (load and save are the store's own), and
// destroy(), which deletes the store.
template <class Iface>
class PathStore : public Iface {
public:
    void getFilePathStr(IString* path) const override
    {
        if (path)
            path->set(mFilePath.c_str());
    }
    void setFilePath(const char* path) override { mFilePath = nz(path); }
    int32_t destroy() override
    {
        delete this;
        return 0;
    }

protected:
    explicit PathStore(const char* path) : mFilePath(nz(path)) {}
    virtual ~PathStore() = default;

    std::string mFilePath;
};

// A store that keeps every value as text: the typed setters write the text forms above
// through the store's setString, and buffers as their Base64 text.
template <class Iface>
class TextStore : public PathStore<Iface> {
public:
    // Decimal text, then as setString.
    void setInt(const char* section, const char* key, int32_t value) override
    {
        this->setString(section, key, intText(value).c_str());
    }
    // Six decimals ("%f"), then as setString.
    void setDouble(const char* section, const char* key, double value) override
    {
        this->setString(section, key, doubleText(value).c_str());
    }
    // "true" or "false", then as setString.
    void setBool(const char* section, const char* key, bool value) override
    {
        this->setString(section, key, boolText(value));
    }
    // The Base64 text of the bytes (empty for none), then as setString. 0.
    int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) override
    {
        this->setString(section, key, base64Text(data, size).c_str());
        return 0;
    }

protected:
    using PathStore<Iface>::PathStore;
};

// Writes a store's file through a synced temporary beside it: write puts the content into
// the open temporary and answers false when it could not. A failure of the temporary, a
// write, the flush, the sync, the close or the rename leaves the old file as it was, sets
// lastError to "Cannot open file <path> (<reason>)" (the temporary could not be made) or
// "Cannot write file <path> (<reason>)" and writes that line to the core log.
enum class StoreWrite { Done, OpenFailed, WriteFailed };
StoreWrite replaceStoreFile(const std::string& path, const std::function<bool(ReplaceFile&)>& write,
                            std::string& lastError);
StoreWrite replaceStoreFile(const std::string& path, const void* bytes, size_t size, std::string& lastError);

// getBuffer of the stores that keep buffers as Base64 text (XML, memory). text is the held
// value ("" when missing). The needed size is that of the decoded bytes, so texts with line
// breaks or without padding report what is really copied. The null checks differ between
// the stores only in order: with sizeBeforeDataCheck a null destination is refused after
// the size was reported (so a caller can ask for the size alone), otherwise before.
// Returns 0, -1016 (missing or empty), -1004 (null pointer or capacity too small) or -1038
// (a character outside the Base64 alphabet before the end of the data) and writes the
// failure's text to lastError.
int32_t copyBase64Item(const std::string& text, const char* section, const char* key, void* data,
                       uint64_t* size, bool sizeBeforeDataCheck, std::string& lastError);

// Path list of the stores whose item names are "section/key" (binary, memory), over a map
// ordered by name. The empty path lists the first name components, sorted and without
// repeats; any other path lists, for every item below it in name order, the next name
// component (a sub-section once per item below it). Always 0; only appends.
template <typename Map>
int32_t appendNameComponents(const Map& items, const char* path, IStrList* list)
{
    if (!list)
        return 0;
    std::string prefix = nz(path);
    if (prefix.empty()) {
        std::set<std::string> sections;
        for (const auto& entry : items) {
            const std::string& name = entry.first;
            sections.insert(name.substr(0, name.find('/')));
        }
        for (const auto& section : sections)
            list->add(section.c_str());
        return 0;
    }
    if (prefix.back() != '/')
        prefix += '/';
    for (auto it = items.lower_bound(prefix); it != items.end(); ++it) {
        const std::string& name = it->first;
        if (name.compare(0, prefix.size(), prefix) != 0)
            break;
        size_t end = name.find('/', prefix.size());
        list->add(name.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size()).c_str());
    }
    return 0;
}

} // namespace zv::stg
