// A core object for the pixel-event tests: it hands out the data manager it is given and
// keeps every log message, so tests can check the exact texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../testsupport/idlezarvo.h"
#include "zv/IZarvo.h"

namespace zv::tpx3stub {

struct FakeCore : IdleZarvo {
    int logMsg(const char* module, uint32_t flags, const char* format, ...) override
    {
        char text[8192];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.push_back(text);
        modules.push_back(module ? module : "(null)");
        return 0;
    }
    IDataMgr* dataMgr() override { return mgr; }

    std::string last() const { return messages.empty() ? "" : messages.back(); }

    IDataMgr* mgr = nullptr;
    std::vector<std::string> messages;
    std::vector<std::string> modules;
};

} // namespace zv::tpx3stub
