// Reading and saving configuration files: a failed save keeps the old file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "configfile.h"

using namespace PluginChronicle;

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(ChronicleConfig, SaveReplacesAndFailureKeepsTheOldFile)
{
    char tmpl[] = "/tmp/zvconfigXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/zarvo.ini";
    std::ofstream(path) << "[Settings]\nA = 1\n";
    QString error, text;
    ASSERT_TRUE(readConfigFile(QString::fromStdString(path), text, error));
    EXPECT_EQ(text, "[Settings]\nA = 1\n");
    ASSERT_TRUE(saveConfigFile(QString::fromStdString(path), "[Settings]\nA = 2 \u00e9\n", error));
    EXPECT_EQ(slurp(path), "[Settings]\nA = 2 \xc3\xa9\n");

    // A folder that cannot be written: the old file stays, the error names it.
    if (geteuid() != 0) {
        chmod(dir.c_str(), 0500);
        EXPECT_FALSE(saveConfigFile(QString::fromStdString(path), "lost", error));
        chmod(dir.c_str(), 0700);
        EXPECT_EQ(slurp(path), "[Settings]\nA = 2 \xc3\xa9\n");
    }
    // A path whose folder is missing, and an unreadable file.
    error.clear();
    EXPECT_FALSE(saveConfigFile(QString::fromStdString(dir + "/none/x.ini"), "x", error));
    EXPECT_TRUE(error.contains("x.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
    error.clear();
    EXPECT_FALSE(readConfigFile(QString::fromStdString(dir + "/missing.ini"), text, error));
    EXPECT_TRUE(error.contains("missing.ini"));
    // Only the file itself remains: no temporary left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(dir);
}
