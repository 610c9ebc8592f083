// Filters of the image-filter plug-in made directly in the test program (from the plug-in's
// static library), for one device of the test core, and the same device's filters as the
// loaded plug-in registered them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fffilter.h"
#include "swhost.h"
#include "zv/IDataFilter.h"

namespace swtest {

struct FilterDeleter {
    void operator()(zv::IDataFilter* f) const
    {
        if (f)
            f->destroy();
    }
};
using FFPtr = std::unique_ptr<PluginSieveworks::FFFilter, FilterDeleter>;

inline FFPtr newFF(int deviceType = ZV_DEVTYPE_MPX2)
{
    return FFPtr(new PluginSieveworks::FFFilter(core(), pixelDevice(deviceType)));
}

// A registered filter of the device by name, or null.
inline zv::IDataFilter* registered(zv::IDev* device, const char* name)
{
    return core()->filterMgr()->deviceFilterByName(device, name);
}

struct FrameDeleter {
    void operator()(zv::IData* d) const
    {
        if (d)
            d->decRefCount();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, FrameDeleter>;

inline FramePtr frameOf(uint32_t w, uint32_t h, const std::vector<double>& v, uint8_t type = ZV_FRAMETYPE_DOUBLE)
{
    return FramePtr(makeFrame(w, h, v, type));
}

inline FramePtr asFrame(zv::IData* data)
{
    return FramePtr(data ? data->asIMpxFrame(0) : nullptr);
}

// Writes raw doubles (a ".ffc" file) or text.
void writeDoubles(const std::string& path, const std::vector<double>& values, size_t extraBytes = 0);
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// count values as an ASCII matrix, value i = fn(i).
template <typename Fn>
void writeAscii(const std::string& path, size_t count, Fn fn)
{
    std::string text;
    text.reserve(count * 4);
    for (size_t i = 0; i < count; ++i) {
        text += std::to_string(fn(i));
        text += (i % 256 == 255) ? '\n' : ' ';
    }
    writeText(path, text);
}

} // namespace swtest
