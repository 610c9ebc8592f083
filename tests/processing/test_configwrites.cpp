// The processing library's configuration files against the ways a write fails: a full disk
// (a child process with a lowered file-size limit), a read-only folder and a folder at the
// name. Each failure is answered with the file's code and its reason, and leaves the folder
// byte for byte as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "binconfigfile.h"
#include "writefailures.h"
#include "xmlconfigfile.h"

namespace {

struct Writer {
    const char* name;
    const char* file;
    // Saves old (a few items) or new (many) content; answers "<code>|<last error>".
    std::function<std::string(const std::string& path, bool fresh)> save;
    bool negative;
};

template <typename File>
std::string saveItems(const std::string& path, bool fresh)
{
    File file(path.c_str());
    for (int i = 0; i < (fresh ? 400 : 3); ++i)
        file.setString("Section", ("key" + std::to_string(i)).c_str(), fresh ? "a new value of the key" : "old");
    const int rc = file.save();
    return std::to_string(rc) + "|" + file.getLastError();
}

TEST(ConfigWrites, FailuresKeepTheOldFileAndSayWhy)
{
    writefail::TempFolder folder("zvconfigwrites");
    ASSERT_FALSE(folder.path().empty());
    const std::vector<Writer> writers = {
        {"binary configuration", "cfg.bin", saveItems<BinConfigFile>, true},
        {"XML configuration", "cfg.xml", saveItems<XmlConfigFile>, false},
    };
    struct Failure {
        const char* name;
        std::string reason;
    };
    const std::vector<Failure> failures = {
        {"full disk", "File too large"}, {"read-only folder", "Permission denied"}, {"folder at the name", "Is a directory"}};
    int number = 0;
    for (const Writer& writer : writers) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(writer.name) + " / " + failure.name);
            const std::string dir = folder.path() + "/case" + std::to_string(number++);
            std::filesystem::create_directories(dir);
            const std::string target = dir + "/" + writer.file;
            const std::string kind = failure.name;
            if (kind == "folder at the name")
                std::filesystem::create_directories(target);
            else
                ASSERT_EQ(writer.save(target, false).substr(0, 2), "0|");
            if (kind == "read-only folder" && !writefail::makeReadOnly(dir))
                continue; // this process writes into read-only folders anyway (root)
            const auto before = writefail::snapshot(dir);
            const auto attempt = [&] { return writer.save(target, true); };
            const std::string result = kind == "full disk" ? writefail::inChildWithFileLimit(2000, attempt) : attempt();
            const int rc = std::atoi(result.c_str());
            EXPECT_TRUE(writer.negative ? rc < 0 : rc > 0) << result;
            EXPECT_NE(result.find("Cannot "), std::string::npos) << result;
            EXPECT_NE(result.find(target), std::string::npos) << result;
            EXPECT_NE(result.find(failure.reason), std::string::npos) << result;
            EXPECT_EQ(writefail::snapshot(dir), before);
        }
    }
}

} // namespace
