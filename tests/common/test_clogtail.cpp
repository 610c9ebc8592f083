// What an append to a cluster log cuts before it writes: the bytes a stopped append left after
// the last frame its index knows, and an index entry that did not reach the index whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clogtail.h"
#include "writefailures.h"

namespace {

std::string entries(const std::vector<uint64_t>& offsets, const std::string& torn = {})
{
    std::string bytes;
    for (uint64_t at : offsets)
        for (int i = 0; i < 8; ++i)
            bytes.push_back(char(at >> (8 * i)));
    return bytes + torn;
}

} // namespace

TEST(ClogTail, AnAppendCutsWhatAStoppedAppendLeftAfterTheLastIndexedFrame)
{
    writefail::TempFolder dir("clogtail");
    ASSERT_FALSE(dir.path().empty());
    // Two frames as the core writes them (an empty line before each after the first), and
    // as the frame-based writer of the processing library does (none).
    const std::string spaced = "Frame 1 (0.000000, 1 s)\n[1, 2, 3] \n\nFrame 2 (0.000000, 1 s)\n[4, 5, 6] \n";
    const uint64_t spacedSecond = spaced.find("\nFrame 2");
    const std::string packed = "Frame 0 (0.000000, 1.000000 s)\n[1, 2, 3] \nFrame 1 (0.000000, 1.000000 s)\n[4, 5, 6] \n";
    const uint64_t packedSecond = packed.find("Frame 1");
    struct Case {
        const char* what;
        std::string log, idx;
        std::string logAfter;
        uint64_t entriesAfter;
    };
    const Case cases[] = {
        {"nothing left", spaced, entries({0, spacedSecond}), spaced, 2},
        {"a torn block", spaced + "\nFrame 3 (0.0000", entries({0, spacedSecond}), spaced, 2},
        {"a torn cluster line", spaced + "\nFrame 3 (0.000000, 1 s)\n[7, 8", entries({0, spacedSecond}), spaced, 2},
        {"only the empty line", spaced + "\n", entries({0, spacedSecond}), spaced, 2},
        {"whole blocks without entries", spaced + "\nFrame 3 (0.000000, 1 s)\n[7, 8, 9] \n\nFrame 4 (0",
         entries({0, spacedSecond}), spaced, 2},
        {"a torn entry", spaced + "\nFrame 3 (0.000000, 1 s)\n", entries({0, spacedSecond}, "\x05\x01"), spaced, 2},
        {"the second block torn", spaced.substr(0, spacedSecond) + "\nFrame 2 (0.0", entries({0}),
         spaced.substr(0, spacedSecond), 1},
        {"packed, a torn block", packed + "Frame 2 (0.0", entries({0, packedSecond}), packed, 2},
        {"packed, whole blocks without entries", packed + "Frame 2 (0.000000, 1.000000 s)\n[1, 1, 1] \nFrame 3",
         entries({0, packedSecond}), packed, 2},
        // An index of another log is no measure of this one: the log stays as it is.
        {"an index of another log", spaced + "\nFrame 3 (0.0", entries({0, 5}), spaced + "\nFrame 3 (0.0", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir.path() + "/a.clog", idx = log + ".idx";
        writefail::writeBytes(log, c.log);
        writefail::writeBytes(idx, c.idx);
        uint64_t count = 99;
        int64_t size = -1;
        std::string why;
        ASSERT_EQ(zv::settleClogForAppend(log, idx, -1, int64_t(c.log.size()), &count, &size, &why), 0) << why;
        EXPECT_EQ(writefail::readBytes(log), c.logAfter);
        EXPECT_EQ(size, int64_t(c.logAfter.size()));
        EXPECT_EQ(count, c.entriesAfter);
        EXPECT_EQ(writefail::readBytes(idx).size(), size_t(c.entriesAfter * 8));
    }
    // No index: nothing says what was saved whole, and nothing is cut.
    const std::string bare = dir.path() + "/bare.clog";
    writefail::writeBytes(bare, spaced + "\nFrame 3");
    uint64_t count = 99;
    int64_t size = -1;
    ASSERT_EQ(zv::settleClogForAppend(bare, bare + ".idx", -1, int64_t(spaced.size() + 8), &count, &size, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(size, int64_t(spaced.size() + 8));
    EXPECT_EQ(writefail::readBytes(bare), spaced + "\nFrame 3");
    // An index that stands but cannot be read refuses the append.
    const std::string blocked = dir.path() + "/blocked.clog";
    writefail::writeBytes(blocked, spaced);
    ASSERT_EQ(::mkdir((blocked + ".idx").c_str(), 0700), 0);
    std::string why;
    EXPECT_EQ(zv::settleClogForAppend(blocked, blocked + ".idx", -1, int64_t(spaced.size()), &count, &size, &why), -1);
    EXPECT_EQ(why, "Cannot read index file: " + blocked + ".idx");
}
