// What the Brennor library's tests share: a core object over a temporary folder (with a GUI
// that records message boxes when asked), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recordingcore.h"

namespace brennortest {

using Gui = testsupport::RecordingGui;

// A core over its own temporary folder (application, application-data and logs directory).
struct Core : testsupport::RecordingCore {
    Core()
    {
        char tmpl[] = "/tmp/zvbrennorXXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Core()
    {
        const std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    void writeIni(const std::string& text) const
    {
        std::ofstream out(dir + "/brennor.ini");
        out << text;
    }
    std::string read(const std::string& file) const
    {
        std::ifstream in(dir + "/" + file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How two matrices differ ("" when they do not): the count and the first place.
template <class T>
std::string differences(const std::vector<T>& got, const std::vector<T>& want)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " values instead of " + std::to_string(want.size());
    size_t count = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && count++ == 0)
            first = i;
    if (count == 0)
        return std::string();
    return std::to_string(count) + " values differ, the first at " + std::to_string(first) + " (" +
           std::to_string(got[first]) + " for " + std::to_string(want[first]) + ")";
}

} // namespace brennortest
