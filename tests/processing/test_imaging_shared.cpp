// The pieces the imaging plug-ins share: the road a replayed file takes by its name and the
// share of a file read.
#include <gtest/gtest.h>

#include <cstdint>

#include "imagingshared.h"

using zvproc::ReplayKind;

// The whole ending, dot included, must match in lower case: "/d/a.T3PA" and the dotless "/d/t3pa"
// both give None. An empty or null path is valid input and gives None too, as does ".dsc".
TEST(ImagingShared, ReplayedFilesTakeTheRoadOfTheirEnding)
{
    const struct {
        const char* path;
        ReplayKind kind;
    } cases[] = {
        {"/d/run.t3pa", ReplayKind::Pixels},    {"/d/run.t3r", ReplayKind::Pixels},
        {"/d/run.t3p", ReplayKind::Pixels},     {"/d/run.clog", ReplayKind::ClusterLog},
        {"/d/a.zmf", ReplayKind::Frames},       {"/d/a.txt", ReplayKind::Frames},
        {"/d/a.h5", ReplayKind::Frames},        {"/d/a.bmf", ReplayKind::Frames},
        {"/d/a.plog", ReplayKind::Frames},      {"/d/a.dsc", ReplayKind::None},
        {"/d/a.T3PA", ReplayKind::None},        {"/d/t3pa", ReplayKind::None},
        {"", ReplayKind::None},                 {nullptr, ReplayKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zvproc::replayKind(c.path), c.kind) << (c.path ? c.path : "(null)");
}

// The percentage is rounded down, so 999 of 1000 gives 99 and 1 of 3 gives 33. A position past the
// end stays at 100, and a size of zero or below gives 100 rather than a division by it.
TEST(ImagingShared, FilePercentIsCappedAndAFileOfNoSizeCountsAsRead)
{
    const struct {
        int64_t position, size;
        int percent;
    } cases[] = {
        {0, 1000, 0}, {999, 1000, 99}, {1000, 1000, 100}, {5000, 1000, 100}, {0, 0, 100}, {10, -1, 100},
        {1, 3, 33},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zvproc::filePercent(c.position, c.size), c.percent) << c.position << " of " << c.size;
}
