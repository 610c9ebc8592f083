// Pieces that several settings stores share: the text forms of numbers and flags, the
// buffer read of the stores that keep bytes as Base64 text, and the path lists of the
// stores whose items are named "section/key".
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "zv/containers.h"

namespace zv::stg {

// Stores treat a null section, key or text as the empty text rather than crashing in the
// standard string constructor.
inline const char* nz(const char* text) { return text ? text : ""; }

// Text forms of the text-based stores: decimal integers, doubles as "%f" prints them
// (six decimals), flags "true" / "false".
std::string intText(int32_t value);
std::string doubleText(double value);
inline const char* boolText(bool value) { return value ? "true" : "false"; }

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
