// What the plug-in's filters share: the module name of their log entries and the error
// logger that formats a text, hands it to the core as data and returns the given value.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "zv/IDataFilter.h"
#include "cnumbers.h"
#include "zv/IDevMpx.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginSieveworks {

inline constexpr const char* MODULE_NAME = "sieveworks";

// The device a filter was made for. The filter manager keeps a filter after its device has
// gone (it may still be shown, and it is saved at the exit), so a removal lets the device go
// here (any thread): from then on the filter works as one without a device. Code that calls
// the device more than once takes it into a local first.
class FilterDevice {
public:
    explicit FilterDevice(zv::IDevMpx* device) : mDevice(device) {}
    operator zv::IDevMpx*() const { return mDevice.load(); }
    zv::IDevMpx* operator->() const { return mDevice.load(); }
    void release() { mDevice = nullptr; }

private:
    std::atomic<zv::IDevMpx*> mDevice;
};

// printf-formatted text; the buffer starts at 512 characters and grows to what is needed.
inline std::string formatText(const char* format, va_list args)
{
    const cnum::Scope numbers;
    std::vector<char> buffer(512);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0)
            buffer.resize(buffer.size() * 2);
        else if (static_cast<size_t>(n) >= buffer.size())
            buffer.resize(static_cast<size_t>(n) + 1);
        else
            return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() > (1u << 24))
            return std::string(buffer.data());
    }
}

// The texts the filters log on this thread while an ErrorCapture lives on it: a dialog that
// calls a filter shows why the call failed. Other threads' texts stay out of it.
inline thread_local std::vector<std::string>* errorSink = nullptr;

class ErrorCapture {
public:
    ErrorCapture() : mPrevious(errorSink) { errorSink = &mTexts; }
    ~ErrorCapture() { errorSink = mPrevious; }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    const std::vector<std::string>& texts() const { return mTexts; }

private:
    std::vector<std::string> mTexts;
    std::vector<std::string>* mPrevious;
};

// Logs the text under the plug-in's module with the filter's flags; returns value.
template <typename T>
T logErrorV(zv::IZarvo* core, uint32_t flags, T value, const char* format, va_list args)
{
    const std::string text = formatText(format, args);
    if (core)
        core->logMsg(MODULE_NAME, flags, "%s", text.c_str());
    if (errorSink)
        errorSink->push_back(text);
    return value;
}

// Writes the filter's settings into a new XML store for path and saves it; nothing without a
// path or a core.
inline void saveFilterSettingsFile(zv::IZarvo* core, const std::string& path, zv::IDataFilter* filter)
{
    if (path.empty() || !core)
        return;
    zv::ISettings* store = core->createSettings(path.c_str(), ZV_STGTYPE_XML);
    if (!store)
        return;
    filter->saveToSettings(store);
    store->save();
    store->destroy();
}

} // namespace PluginSieveworks

// Defines the two forms of logError (an int code, a data pointer) in a filter class whose
// core is mCore and whose log flags are LOG_FLAGS.
#define SIEVEWORKS_LOG_ERROR_MEMBERS                                                                  \
    int logError(int value, const char* format, ...) const __attribute__((format(printf, 3, 4)))     \
    {                                                                                                 \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        int result = PluginSieveworks::logErrorV(mCore, LOG_FLAGS, value, format, args);              \
        va_end(args);                                                                                 \
        return result;                                                                                \
    }                                                                                                 \
    zv::IData* logError(zv::IData* value, const char* format, ...) const                              \
        __attribute__((format(printf, 3, 4)))                                                         \
    {                                                                                                 \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        zv::IData* result = PluginSieveworks::logErrorV(mCore, LOG_FLAGS, value, format, args);       \
        va_end(args);                                                                                 \
        return result;                                                                                \
    }
