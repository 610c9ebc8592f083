// Each test of the device-test engine runs in a temporary folder of its own, which is its
// current directory: the test log "log_file.txt" is written relative to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace prbtest {

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/prbtest_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = std::filesystem::current_path();
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    static std::string readText(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void writeText(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string logText() const { return readText(path("log_file.txt")); }
    nlohmann::json readJson(const std::string& name) const { return nlohmann::json::parse(readText(path(name))); }
    // Files of the folder other than the log, by name.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename() != "log_file.txt")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
    std::filesystem::path previous;
};

// The text of the exception fn throws, or "no exception".
template <typename Fn>
std::string thrownText(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

} // namespace prbtest
