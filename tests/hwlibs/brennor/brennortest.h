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

} // namespace brennortest
