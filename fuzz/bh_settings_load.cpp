// The beam-hardening filter's stored masks come from files anyone may have edited. The input
// drives a memory store: a sequence of records, each a key number, a 32-bit value and a
// payload, that set the counts, sizes, shapes, data and profiles of up to four masks to any
// value. Every mask the filter takes must hold exactly its width x height values and a
// profile of its width, all masks the first one's shape, and what it took must save and load
// again unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bhfilter.h"
#include "settings/SettingsBin.h"

namespace {

using PluginSieveworks::BHFilter;
using PluginSieveworks::BHMask;

bool sameMask(const BHMask* a, const BHMask* b)
{
    return a->width == b->width && a->height == b->height && a->data.size == b->data.size &&
           a->tdiProfile.size == b->tdiProfile.size && a->logarithmed == b->logarithmed && a->name == b->name &&
           std::memcmp(&a->acqTime, &b->acqTime, sizeof(double)) == 0 &&
           std::memcmp(&a->thickness, &b->thickness, sizeof(double)) == 0 &&
           (a->data.size == 0 || std::memcmp(a->data.data, b->data.data, a->data.size * sizeof(double)) == 0) &&
           (a->tdiProfile.size == 0 ||
            std::memcmp(a->tdiProfile.data, b->tdiProfile.data, a->tdiProfile.size * sizeof(double)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv::SettingsBin store("");
    size_t pos = 0;
    while (pos + 6 <= size) {
        const uint8_t key = data[pos];
        int32_t value;
        std::memcpy(&value, data + pos + 1, 4);
        const size_t length = std::min<size_t>(data[pos + 5], size - pos - 6);
        const uint8_t* payload = data + pos + 6;
        pos += 6 + length;
        const std::string section = "Mask" + std::to_string(key % 4);
        const char* s = section.c_str();
        switch (key / 4 % 10) {
        case 0:
            store.setInt("Settings", "MaskCount", value);
            break;
        case 1:
            store.setInt(s, "Size", value);
            break;
        case 2:
            store.setInt(s, "Width", value);
            break;
        case 3:
            store.setInt(s, "Height", value);
            break;
        case 4:
            store.setBuffer(s, "Data", payload, length);
            break;
        case 5:
            store.setBuffer(s, "TDIData", payload, length);
            break;
        case 6:
            store.setBool(s, "Logarithmed", value & 1);
            store.setBool("Settings", "InterpolateBadPixels", value & 2);
            break;
        case 7:
            store.setString(s, "Name", std::string(reinterpret_cast<const char*>(payload), length).c_str());
            break;
        case 8:
            store.setDouble(s, "AcqTime", value / 16.0);
            break;
        default:
            store.setString(s, "Size", std::string(reinterpret_cast<const char*>(payload), length).c_str());
            break;
        }
    }
    BHFilter filter(nullptr, nullptr);
    filter.loadFromSettings(&store);
    const std::vector<BHMask*>& masks = filter.masks();
    for (const BHMask* m : masks) {
        if (m->width == 0 || m->height == 0 || m->data.size != m->width * m->height || m->tdiProfile.size != m->width ||
            m->width != masks.front()->width || m->height != masks.front()->height)
            abort();
    }
    if (masks.empty() ? filter.maskSize() != 0 : filter.maskSize() != masks.front()->data.size)
        abort();
    if (!masks.empty() && filter.generateBadPixels() != 0)
        abort();
    if (masks.empty())
        return 0;
    zv::SettingsBin again("");
    filter.saveToSettings(&again);
    BHFilter back(nullptr, nullptr);
    back.loadFromSettings(&again);
    if (back.masks().size() != masks.size())
        abort();
    for (size_t i = 0; i < masks.size(); ++i)
        if (!sameMask(masks[i], back.masks()[i]))
            abort();
    return 0;
}
