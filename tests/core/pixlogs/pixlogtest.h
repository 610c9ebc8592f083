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

#include "../testsupport/idlezarvo.h"
#include "datamgr.h"
#include "zv/IZarvo.h"

namespace pixlogtest {

// Tests read the core's log back as data: each formatted message is appended to a list that
// logged() searches for an exact match. The fixture makes a fresh folder for each test, points the
// core at its own data manager before the test body runs, and deletes the folder afterwards. The
// file helpers work in binary mode, so contents compare byte for byte.
struct FakeCore : IdleZarvo {
    int logMsg(const char*, uint32_t, const char* format, ...) override
    {
        char text[8192];
        va_list args;
        va_start(args, format);
        // Text beyond 8191 characters is cut here, so logged() cannot match a longer line in full.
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
};

// A private folder, a data manager and a core that hands it out.
class PixLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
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

    // A file that cannot be opened reads as an empty string.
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
        // The temporary stream closes at the end of this statement, so the text can be read back
        // at once.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    std::string dir;
    zv::DataMgr mgr;
    FakeCore core;
};

// Lowest byte first: 258 becomes 2, 1 and six zeros.
inline std::vector<unsigned char> le64(std::initializer_list<uint64_t> values)
{
    std::vector<unsigned char> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

} // namespace pixlogtest
