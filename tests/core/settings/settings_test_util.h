// Files for the settings store tests: a fresh directory per test and whole-file access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace zvtest {

// Each test owns one directory from SetUp until TearDown; a derived fixture that overrides either
// must call the base version.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id together keep test processes running at the same time
        // out of each other's files.
        mDir = std::filesystem::temp_directory_path() /
               ("zv_settings_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
        // A crashed run can leave a directory behind, and process ids are reused.
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }
    std::string path(const std::string& name) const { return (mDir / name).string(); }

    std::filesystem::path mDir;
};

// A file that cannot be opened reads as an empty string, with no failure reported.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

} // namespace zvtest
