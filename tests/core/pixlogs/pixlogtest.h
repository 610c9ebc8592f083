// A core object that hands out a data manager and keeps every log line, and scratch folders,
// shared by the pixel-log and compressed-stream tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datamgr.h"
#include "zv/IZarvo.h"

namespace pixlogtest {

struct FakeCore : zv::IZarvo {
    int logMsg(const char*, uint32_t, const char* format, ...) override
    {
        char text[8192];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.push_back(text);
        return 0;
    }
    zv::IDataMgr* dataMgr() override { return mgr; }

    bool logged(const std::string& text) const
    {
        for (const std::string& m : messages)
            if (m == text)
                return true;
        return false;
    }

    zv::IDataMgr* mgr = nullptr;
    std::vector<std::string> messages;

    int zarvoAPIVersion() override { return 0; }
    const char* zarvoVersion() const override { return nullptr; }
    int reservedSlot1() override { return 0; }
    uint32_t deviceCount() override { return 0; }
    int refreshDevices() override { return 0; }
    zv::IDev* device(uint32_t) override { return nullptr; }
    void deviceList(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListByType(zv::IPtrList<zv::IDev*>*, int) override {}
    void deviceListMpx2(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListMpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx3(zv::IPtrList<zv::IDev*>*) override {}
    void deviceListTpx2(zv::IPtrList<zv::IDev*>*) override {}
    void pluginList(zv::IPtrList<zv::IPlugin*>*) override {}
    zv::IPlugin* plugin(const char*) override { return nullptr; }
    zv::IParamMgr* createParamMgr() override { return nullptr; }
    zv::ISettings* createSettings(const char*, int) override { return nullptr; }
    zv::ISettings* createPluginSettings(const char*, zv::IDev*, int) override { return nullptr; }
    zv::ISettings* zarvoSettings() const override { return nullptr; }
    zv::IMenuItem* zarvoMenu() const override { return nullptr; }
    zv::IDataFilterMgr* filterMgr() override { return nullptr; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, zv::MenuItemFunc, unsigned long long,
                    uint32_t*) override
    {
        return 0;
    }
    int removeMenuItem(uint32_t) override { return 0; }
    int registerEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int unregisterEvent(const char*, zv::EventListenerFunc, long) override { return 0; }
    int registerLogEvent(zv::LogEventFunc, long) override { return 0; }
    int unregisterLogEvent(zv::LogEventFunc, long) override { return 0; }
    int registerExtSettings(zv::IExtSettings*) override { return 0; }
    int unregisterExtSettings(zv::IExtSettings*) override { return 0; }
    zv::IGUI* gui() const override { return nullptr; }
    const char* configsDir() override { return nullptr; }
    const char* logsDir() override { return nullptr; }
    const char* appDir() override { return nullptr; }
    const char* appDataDir() override { return nullptr; }
    const char* factoryDataDir() override { return nullptr; }
    int reservedSlot2() override { return 0; }
    int reservedSlot3() override { return 0; }
    int reservedSlot4() override { return 0; }
    void getCommandLineArgumentsList(zv::IStrList*) override {}
    int exitZarvo() override { return 0; }
};

// A private folder, a data manager and a core that hands it out.
class PixLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv_pixlogs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        core.mgr = &mgr;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    static std::string readText(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::vector<unsigned char> readBytes(const std::string& file)
    {
        const std::string text = readText(file);
        return std::vector<unsigned char>(text.begin(), text.end());
    }
    static void writeText(const std::string& file, const std::string& text)
    {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    std::string dir;
    zv::DataMgr mgr;
    FakeCore core;
};

inline std::vector<unsigned char> le64(std::initializer_list<uint64_t> values)
{
    std::vector<unsigned char> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

} // namespace pixlogtest
