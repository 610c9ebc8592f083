// Cluster logs: reading frame and cluster lines in batches (pixel times, dropped pixels and
// lines, abort), the pool-backed reader, and both writers with their ".idx" offsets, counter
// wraps, frame gaps, empty lists and failing writes.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "procfixture.h"
#include "replacefile.h"
#include "tpx3clogfile.h"
#include "writefailures.h"

using proctest::readBytes;
using proctest::readText;
using proctest::TempDir;
using proctest::writeText;
using t3cl::Cluster;
using t3cl::Tpx3Pixel;
using ClogFile = Tpx3ClogFile<Cluster, Tpx3Pixel>;

namespace {

// A list of heap clusters that frees them at the end.
struct HeapList : t3cl::DoubleLinkedList<Cluster> {
    ~HeapList() override { releaseHeapClusters<Cluster>(*this); }
};

std::vector<uint64_t> offsets(const std::string& idx)
{
    const auto bytes = readBytes(idx);
    std::vector<uint64_t> out(bytes.size() / 8);
    if (!out.empty())
        std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

// Clusters made by hand: each a list of (x, y, value, time).
struct Made {
    t3cl::Tpx3Clusterer pool{256, 256};
    t3cl::DoubleLinkedList<Cluster> list;
    void add(std::vector<std::tuple<int, int, float, double>> pixels)
    {
        Cluster* c = pool.createCluster();
        for (auto [x, y, v, t] : pixels)
            c->append(pool.createPixel(uint32_t(y * 256 + x), v, t));
        list.append(c);
    }
};

} // namespace

TEST(ClusterLogRead, FramesClustersAndPixelTimes)
{
    TempDir dir;
    const std::string path = dir.file("a.clog");
    const std::string longLine = "[1, 1, 1, 1] " + std::string(140000, ' ') + "\n";
    writeText(path, "Frame 1 (100.000000, 1.000000 s)\n"
                    "[1, 2, 3.5, 10.0] [256, 0, 1, 0] [3, 4, 5, 6]\n"
                    "short\n" +
                        longLine +
                    "Frame 5\n"
                    "[7, 8, 9, 1.5]  [7, x\n"
                    "[300, 300, 1, 1]\n");
    EXPECT_TRUE(ClogFile::isTpx3ClusterLog(path.c_str()));
    ClogFile f;
    ASSERT_EQ(f.openFile(path.c_str(), 256, 256), 0);
    EXPECT_TRUE(f.pixelTimes);
    HeapList list;
    ASSERT_EQ(f.loadMoreClusters(list, 1), 1);
    EXPECT_FALSE(f.endOfFile);
    Cluster* c = list.first;
    ASSERT_EQ(c->count, 2u);  // x 256 lies outside a width of 256
    EXPECT_EQ(c->first->x, 1u);
    EXPECT_EQ(c->first->y, 2u);
    EXPECT_EQ(c->first->index, 2u * 256 + 1);
    EXPECT_EQ(c->first->value, 3.5f);
    EXPECT_DOUBLE_EQ(c->first->toa, 110.0);
    EXPECT_DOUBLE_EQ(c->last->toa, 106.0);

    // The long line is dropped whole, "Frame 5" restarts at time 0, the broken group ends its
    // line, and a cluster with no pixel left is still appended.
    ASSERT_EQ(f.loadMoreClusters(list, 10), 2);
    EXPECT_TRUE(f.endOfFile);
    EXPECT_EQ(f.position, int64_t(std::filesystem::file_size(path)));
    ASSERT_EQ(list.count, 3u);
    Cluster* second = list.first->next;
    ASSERT_EQ(second->count, 1u);
    EXPECT_DOUBLE_EQ(second->first->toa, 1.5);
    EXPECT_EQ(second->next->count, 0u);
}

TEST(ClusterLogRead, ThreeValueGroupsAbortAndMissingFiles)
{
    TempDir dir;
    const std::string path = dir.file("b.clog");
    writeText(path, "Frame 0 (0.000000, 0.100000 s)\n[1, 1, 2] [2, 1, 4] \n[5, 5, 1] \n");
    EXPECT_FALSE(ClogFile::isTpx3ClusterLog(path.c_str()));
    EXPECT_FALSE(ClogFile::isTpx3ClusterLog(dir.file("none.clog").c_str()));
    ClogFile f;
    EXPECT_EQ(f.openFile(dir.file("none.clog").c_str(), 256, 256), -2);
    ASSERT_EQ(f.openFile(path.c_str(), 256, 256), 0);
    HeapList list;
    f.abort = true;  // found after the first line read
    EXPECT_EQ(f.loadMoreClusters(list, 10), 0);
    f.abort = false;
    ASSERT_EQ(f.loadMoreClusters(list, 10), 2);
    EXPECT_EQ(list.first->count, 2u);
    EXPECT_EQ(list.first->first->toa, 0.0);
    EXPECT_EQ(list.first->last->value, 4.0f);
    EXPECT_TRUE(f.endOfFile);
}

// Files that are no cluster logs are refused at the open; a line without pixels gives no
// cluster and is counted.
TEST(ClusterLogRead, TextsWithoutFramesOrPixelsAreRefused)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        int open;
        const char* problem;   // after "The file (<path>) "
    };
    const Case cases[] = {
        {"readme", "# Title\n\nSome text [with brackets] here.\n", -3, "is not a cluster log: it holds no frame line."},
        {"nopixel", "Frame 1 (0.000000, 1.000000 s)\nno cluster on this line\n", -3,
         "is not a cluster log: it holds no cluster pixels."},
        {"noframe", "[1, 1, 2] [2, 1, 4] \n", -3, "is not a cluster log: it holds no frame line."},
        {"good", "Frame 1 (0.000000, 1.000000 s)\n[1, 1, 2] \nnot a cluster line\n[5, 5, 1] \n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".clog");
        writeText(path, c.text);
        ClogFile f;
        ASSERT_EQ(f.openFile(path.c_str(), 256, 256), c.open);
        HeapList list;
        if (c.open != 0) {
            EXPECT_EQ(f.openProblem, "The file (" + path + ") " + c.problem);
            EXPECT_EQ(f.loadMoreClusters(list, 10), 0);
            continue;
        }
        EXPECT_EQ(f.loadMoreClusters(list, 10), 2);
        EXPECT_EQ(f.unreadLines, 1u);
        EXPECT_EQ(f.endProblem(path.c_str()),
                  "1 line of the file (" + path + ") hold neither a frame nor a cluster's pixels.");
    }
}

TEST(ClusterLogRead, PoolReaderTakesFromTheClusterer)
{
    TempDir dir;
    const std::string path = dir.file("c.clog");
    writeText(path, "Frame 1 (0.000000, 1.000000 s)\n[10, 20, 3, 4] [11, 20, 5, 6] \n");
    t3cl::Tpx3Clusterer clusterer(256, 256);
    Tpx3ClstClogFile f(&clusterer);
    ASSERT_EQ(f.openFile(path.c_str(), 256, 256), 0);
    t3cl::DoubleLinkedList<Cluster> list;
    ASSERT_EQ(f.loadMoreClusters(list, 1000), 1);
    EXPECT_EQ(list.first->pool, &clusterer);
    EXPECT_EQ(list.first->first->pool, &clusterer);
    EXPECT_EQ(list.first->first->index, 20u * 256 + 10);
    list.clear(true);  // back to the pools
}

TEST(ClusterLogWrite, FrameBasedLogAndIndex)
{
    TempDir dir;
    const std::string path = dir.file("deep/er/f.clog");
    Made m;
    m.add({{1, 2, 3.5f, 0}, {2, 2, 10, 0}});
    m.add({});
    ASSERT_EQ(ClogFile::saveClustersToTpxFile(path.c_str(), m.list, 0, 0.5, 12.25), 0);
    ASSERT_EQ(ClogFile::saveClustersToTpxFile(path.c_str(), m.list, 1, 0.5, 13), 0);
    const std::string frame0 = "Frame 0 (12.250000, 0.500000 s)\n[1, 2, 3.5] [2, 2, 10] \n";
    EXPECT_EQ(readText(path), frame0 + "Frame 1 (13.000000, 0.500000 s)\n[1, 2, 3.5] [2, 2, 10] \n");
    EXPECT_EQ(offsets(path + ".idx"), (std::vector<uint64_t>{0, frame0.size()}));
    // Frame 0 starts both files afresh.
    ASSERT_EQ(ClogFile::saveClustersToTpxFile(path.c_str(), m.list, 0, 0.5, 12.25), 0);
    EXPECT_EQ(readText(path), frame0);
    EXPECT_EQ(offsets(path + ".idx"), (std::vector<uint64_t>{0}));
    m.list.clear(true);
}

TEST(ClusterLogWrite, DataDrivenFramesGapsAndWraps)
{
    TempDir dir;
    const std::string path = dir.file("d.clog");
    writeText(path, "old contents\n");
    writeText(path + ".idx", "old index");
    Made m;
    m.add({{1, 1, 2, 1000.0}, {2, 1, 3, 1010.0}});
    m.add({{5, 5, 1, 2001000.0}});  // 2 ms later: a new frame
    size_t frames = 0;
    double last = 0;
    ASSERT_EQ(ClogFile::saveClustersToFile(path.c_str(), m.list, frames, last, 0.25, 1000000.0, false), 0);
    const std::string first = "Frame 1 (1000.000000, 0.250000 s)\n[1, 1, 2, 0] [2, 1, 3, 10] \n";
    EXPECT_EQ(readText(path), first + "\nFrame 2 (2001000.000000, 0.250000 s)\n[5, 5, 1, 0] \n");
    EXPECT_EQ(offsets(path + ".idx"), (std::vector<uint64_t>{0, first.size()}));
    EXPECT_EQ(frames, 2u);
    EXPECT_DOUBLE_EQ(last, 2001000.0);

    // The next call continues the log; a time far below the last one means the ToA counter
    // wrapped, and every time from then on is reported a period later.
    const size_t before = readText(path).size();
    Made next;
    next.add({{3, 3, 7, 500.0}});
    ASSERT_EQ(ClogFile::saveClustersToFile(path.c_str(), next.list, frames, last, 0.25, 1000000.0, true), 0);
    EXPECT_EQ(readText(path).substr(before), "\nFrame 3 (26843546075.000000, 0.250000 s)\n[3, 3, 7] \n");
    EXPECT_EQ(offsets(path + ".idx").back(), before);
    EXPECT_DOUBLE_EQ(last, 26843545575.0 + 500.0);
    EXPECT_EQ(frames, 3u);

    // Read back: the pixel times return relative to the frame starts.
    ClogFile reader;
    ASSERT_EQ(reader.openFile(path.c_str(), 256, 256), 0);
    HeapList list;
    ASSERT_EQ(reader.loadMoreClusters(list, 100), 3);
    EXPECT_DOUBLE_EQ(list.first->last->toa, 1010.0);
    EXPECT_DOUBLE_EQ(list.first->next->first->toa, 2001000.0);
    m.list.clear(true);
    next.list.clear(true);
}

TEST(ClusterLogWrite, EmptyListsAndFailures)
{
    TempDir dir;
    const std::string path = dir.file("e.clog");
    Made empty;
    empty.add({});  // a cluster without pixels counts as nothing to write
    size_t frames = 0;
    double last = 0;
    EXPECT_EQ(ClogFile::saveClustersToFile(path.c_str(), empty.list, frames, last, 1, 1e6, false), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(frames, 0u);

    // The frame start comes from the first cluster that has pixels.
    empty.add({{1, 1, 1, 42.0}});
    ASSERT_EQ(ClogFile::saveClustersToFile(path.c_str(), empty.list, frames, last, 1, 1e6, false), 0);
    EXPECT_EQ(readText(path), "Frame 1 (42.000000, 1.000000 s)\n[1, 1, 1, 0] \n");

    EXPECT_EQ(ClogFile::saveClustersToFile(nullptr, empty.list, frames, last, 1, 1e6, false), -1);
    EXPECT_EQ(ClogFile::saveClustersToTpxFile(nullptr, empty.list, 0, 1, 0), -1);
    writeText(dir.file("plain"), "a file, not a folder");
    size_t again = 0;
    EXPECT_EQ(ClogFile::saveClustersToFile(dir.file("plain/x.clog").c_str(), empty.list, again, last, 1, 1e6, false), -1);
    EXPECT_EQ(ClogFile::saveClustersToTpxFile(dir.file("plain/x.clog").c_str(), empty.list, 0, 1, 0), -1);
    // A device that takes no bytes: the write or close fails and says so.
    if (std::filesystem::exists("/dev/full")) {
        const std::string full = dir.file("full.clog");
        std::filesystem::create_symlink("/dev/full", full);
        size_t one = 1;
        EXPECT_EQ(ClogFile::saveClustersToFile(full.c_str(), empty.list, one, last, 1, 1e6, false), -1);
        EXPECT_EQ(ClogFile::saveClustersToTpxFile(full.c_str(), empty.list, 1, 1, 0), -1);
    }
    empty.list.clear(true);
}

namespace {

// Whether the index beside the log at path belongs to it: none (or an empty one, which a
// replace leaves while the old one is withdrawn), or one entry per frame line of the log,
// each pointing at the start of its frame as the writers write it.
::testing::AssertionResult indexBelongsToLog(const std::string& path)
{
    const std::string log = readText(path);
    if (!std::filesystem::exists(path + ".idx"))
        return ::testing::AssertionSuccess();
    const std::vector<uint64_t> entries = offsets(path + ".idx");
    size_t frames = 0;
    for (size_t at = 0; at < log.size();) {
        frames += log.compare(at, 5, "Frame") == 0;
        const size_t end = log.find('\n', at);
        at = end == std::string::npos ? log.size() : end + 1;
    }
    if (!entries.empty() && entries.size() != frames)
        return ::testing::AssertionFailure() << entries.size() << " entries for " << frames << " frames";
    for (uint64_t at : entries) {
        const bool lineStart = at == 0 || (at < log.size() && log[at - 1] == '\n');
        if (!lineStart || (log.compare(at, 5, "Frame") != 0 && log.compare(at, 6, "\nFrame") != 0))
            return ::testing::AssertionFailure() << "entry " << at << " is no frame start of a log of "
                                                 << log.size() << " bytes";
    }
    return ::testing::AssertionSuccess();
}


// The frame blocks a reader written from the format finds in a log: each frame line with the
// lines after it up to the next frame line (or the end), empty lines left out.
std::vector<std::string> blocksByFormat(const std::string& log)
{
    std::vector<std::string> blocks;
    bool inFrame = false;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        int number = 0;
        if (!line.empty() && line[0] == 'F' && std::sscanf(line.c_str(), "Frame %d", &number) == 1) {
            blocks.push_back(line + "\n");
            inFrame = true;
        } else if (inFrame && !line.empty()) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

using writefail::asUser;

} // namespace

// Replaces alternate between a log of three frames and one of a single large frame; a kill at
// any moment leaves the old log or the new one, never beside the other's index. Renamed, and
// written in place: the index or the log under a second name, files of another user in a
// folder of a group the writer belongs to, files another user may write in a folder that takes
// no new file from the writer. After each kill a reader written from the format finds only
// whole frames of one log or the other, and this program reads (and completes) one log whole.
TEST(ClusterLogWrite, KillsDuringReplacesNeverLeaveALogBesideAnotherIndex)
{
    enum class Road { Rename, LinkedIndex, LinkedLog, GroupFolder, ClosedFolder };
    const struct {
        const char* what;
        Road road;
    } roads[] = {{"renamed", Road::Rename},
                 {"a second name of the index", Road::LinkedIndex},
                 {"a second name of the log", Road::LinkedLog},
                 {"another user's group folder", Road::GroupFolder},
                 {"a folder that takes no new file", Road::ClosedFolder}};
    constexpr gid_t kGroup = 61016;
    constexpr uid_t kMember = 61017;
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    const std::string spare = top.file("tmp"); // the writer's TMPDIR
    ASSERT_EQ(mkdir(spare.c_str(), 0777), 0);
    ASSERT_EQ(chmod(spare.c_str(), 01777), 0);
    const auto fill = [](Made& three, Made& one) {
        three.add({{1, 1, 2, 1000.0}});
        three.add({{5, 5, 1, 2001000.0}});
        three.add({{6, 6, 1, 4001000.0}});
        std::vector<std::tuple<int, int, float, double>> many;
        for (int i = 0; i < 12000; ++i)
            many.emplace_back(i % 256, i / 256, 1.0f, 1000.0 + i);
        one.add(many);
    };
    // The two logs as this writer writes them.
    std::string texts[2];
    {
        Made three, one;
        fill(three, one);
        for (int n = 0; n < 2; ++n) {
            const std::string path = top.file("whole" + std::to_string(n) + ".clog");
            size_t count = 0;
            double end = 0;
            ASSERT_EQ(ClogFile::saveClustersToFile(path.c_str(), n ? one.list : three.list, count, end, 0.25,
                                                   1000000.0, false),
                      0);
            texts[n] = readText(path);
        }
        three.list.clear(true);
        one.list.clear(true);
    }
    std::vector<std::string> wholeBlocks = blocksByFormat(texts[0]);
    for (const std::string& block : blocksByFormat(texts[1]))
        wholeBlocks.push_back(block);
    int marked = 0, skipped = 0;
    for (size_t r = 0; r < std::size(roads); ++r) {
        const Road road = roads[r].road;
        const bool otherUser = road == Road::GroupFolder || road == Road::ClosedFolder;
        if (otherUser && geteuid() != 0) {
            ++skipped; // a second user is needed, and only root can become one
            continue;
        }
        const std::string folder = top.file("r" + std::to_string(r));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/k.clog";
        Made m;
        m.add({{1, 1, 2, 1000.0}});
        m.add({{5, 5, 1, 2001000.0}});
        m.add({{6, 6, 1, 4001000.0}});
        size_t frames = 0;
        double last = 0;
        ASSERT_EQ(ClogFile::saveClustersToFile(path.c_str(), m.list, frames, last, 0.25, 1000000.0, false), 0);
        m.list.clear(true);
        if (road == Road::LinkedIndex) {
            ASSERT_EQ(::link((path + ".idx").c_str(), (folder + "/other.idx").c_str()), 0);
        }
        if (road == Road::LinkedLog) {
            ASSERT_EQ(::link(path.c_str(), (folder + "/other.clog").c_str()), 0);
        }
        if (otherUser) {
            for (const std::string& name : {folder, path, path + ".idx", path + ".info"}) {
                if (!std::filesystem::exists(name))
                    continue;
                ASSERT_EQ(chown(name.c_str(), 0, kGroup), 0);
                const mode_t mode = name == folder ? (road == Road::GroupFolder ? 02775 : 0755)
                                                   : (road == Road::GroupFolder ? 0664 : 0666);
                ASSERT_EQ(chmod(name.c_str(), mode), 0);
            }
        }
        // This program loads as the writer: what it completes is the writer's to complete.
        const uid_t loader = otherUser ? kMember : 0;
        for (int round = 0; round < 40; ++round) {
            Made three, one;
            const auto setUp = [&] {
                fill(three, one);
                return writefail::becomeUser(otherUser ? kMember : 0, kGroup) && setenv("TMPDIR", spare.c_str(), 1) == 0;
            };
            const int status = writefail::killWriterAfter(useconds_t(200 + (round * 7919) % 3000), setUp, [&] {
                for (unsigned n = 0;; ++n) {
                    size_t count = 0;
                    double end = 0;
                    ClogFile::saveClustersToFile(path.c_str(), n % 2 ? one.list : three.list, count, end, 0.25,
                                                 1000000.0, false);
                }
            });
            ASSERT_TRUE(writefail::killedAtWork(status)) << roads[r].what << ": the writer ended by itself (" << status << ")";
            const std::string where = std::string(roads[r].what) + ", round " + std::to_string(round);
            // A log marked (written in place) stands beside its new index until it is whole.
            if (!zv::leftMarked(path)) {
                ASSERT_TRUE(indexBelongsToLog(path)) << where;
            }
            // Another program first, before this one completes anything.
            for (const std::string& block : blocksByFormat(readText(path)))
                ASSERT_NE(std::find(wholeBlocks.begin(), wholeBlocks.end(), block), wholeBlocks.end())
                    << where << ": a frame of neither log read by a reader of the format:\n"
                    << block.substr(0, 200);
            marked += zv::leftMarked(path);
            const int rc = asUser(loader, kGroup, [&] {
                ClogFile reader;
                if (reader.openFile(path.c_str(), 256, 256) != 0)
                    return 11;
                // A log shorter than the mark of its save may end in line ends until its last
                // cut (a kill between the two), which every reader passes over.
                // Another owner's log is not the writer's to complete: it is read from the
                // temporaries its mark names.
                std::string from = path;
                (void)zv::markedReadPaths(path, &from);
                std::string text = readText(from);
                text.erase(std::min(text.size(), text.find_last_not_of('\n') + 2));
                return text == texts[0] || text == texts[1] ? 0 : 12;
            });
            ASSERT_EQ(rc, 0) << where << " (11: refused, 12: not one of the logs whole)";
            if (otherUser && zv::leftMarked(path))
                continue; // the writer's next save (the next round) puts a whole log in
            EXPECT_FALSE(zv::leftMarked(path)) << where;
            ASSERT_TRUE(indexBelongsToLog(path)) << where;
            if (road == Road::LinkedLog) {
                EXPECT_EQ(readText(folder + "/other.clog"), readText(path)) << where;
            }
        }
    }
    RecordProperty("logs completed by a load", marked);
    if (skipped)
        RecordProperty("roads skipped without root", skipped);
}

// Two and four programs appending to one log, with both writers: every block each wrote is
// in the log once and whole (its frame line and its own cluster line, nothing of another's
// between them), and every index entry points at a frame start of it.
TEST(ClusterLogWrite, ProgramsAppendingToOneLogEachKeepEveryFrame)
{
    enum class Kind { FrameBased, DataDriven };
    struct Case {
        Kind kind;
        int writers;
        int frames;
    };
    const Case cases[] = {{Kind::FrameBased, 2, 30}, {Kind::FrameBased, 4, 15}, {Kind::DataDriven, 2, 30},
                          {Kind::DataDriven, 4, 15}};
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.kind == Kind::FrameBased ? "frame-based" : "data-driven") + ", " +
                                 std::to_string(c.writers) + " writers";
        SCOPED_TRACE(what);
        const std::string path = dir.file("shared" + std::to_string(n++) + ".clog");
        // Writer w's frame j: one pixel at (w, j) of value j + 1.
        const auto write = [&](int w, int j) {
            Made m;
            m.add({{w, j, float(j + 1), 1000.0 + j}});
            int rc = 0;
            if (c.kind == Kind::FrameBased) {
                rc = ClogFile::saveClustersToTpxFile(path.c_str(), m.list, size_t(w * 1000 + j + 1), 0.5, double(j));
            } else {
                size_t count = size_t(w * 1000 + j + 1);
                double last = 0;
                rc = ClogFile::saveClustersToFile(path.c_str(), m.list, count, last, 0.25, 1e6, false);
            }
            m.list.clear(true);
            return rc;
        };
        // The log begins with a frame of its own; the writers append.
        ASSERT_EQ(write(9, 0), 0);
        // Each writer's exit code counts the saves that did not answer 0.
        for (int code : writefail::runAtOnce(c.writers, [&](int w) {
                 int failed = 0;
                 for (int j = 0; j < c.frames; ++j)
                     failed += write(w, j) != 0;
                 return failed;
             }))
            ASSERT_EQ(code, 0);
        const std::string log = readText(path);
        EXPECT_TRUE(indexBelongsToLog(path));
        const std::vector<std::string> blocks = blocksByFormat(log);
        ASSERT_EQ(blocks.size(), size_t(1 + c.writers * c.frames));
        EXPECT_EQ(offsets(path + ".idx").size(), blocks.size());
        std::set<std::string> lines;
        for (const std::string& block : blocks) {
            const size_t cut = block.find('\n');
            const std::string rest = block.substr(cut + 1);
            EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << "a block of more than one cluster:\n" << block;
            EXPECT_TRUE(lines.insert(rest).second) << "twice:\n" << block;
        }
        for (int w = 0; w < c.writers; ++w)
            for (int j = 0; j < c.frames; ++j) {
                const std::string line = "[" + std::to_string(w) + ", " + std::to_string(j) + ", " +
                                         std::to_string(j + 1) + (c.kind == Kind::FrameBased ? "" : ", 0") + "] \n";
                EXPECT_EQ(lines.count(line), 1u) << "frame " << j << " of writer " << w << " is missing";
            }
    }
}

namespace {

// One road of appends to a log: the log it starts from, the append that is killed and the one
// after it.
struct AppendRoad {
    const char* what;
    std::function<int(const std::string&)> start;
    std::function<int(const std::string&)> append;
    std::function<int(const std::string&)> next;
};

// count clusters of three pixels, the first at time t0 + 10 ns x k and each value telling tag:
// a block of some kilobytes, so that it reaches the log in several writes.
void addClusters(Made& m, int count, double t0, float tag)
{
    for (int k = 0; k < count; ++k)
        m.add({{k % 200, 7, tag, t0 + 10.0 * k}, {k % 200 + 1, 7, tag + 1, t0 + 10.0 * k + 1},
               {k % 200, 8, tag + 2, t0 + 10.0 * k + 2}});
}

int frameBased(const std::string& path, size_t frame, int clusters)
{
    Made m;
    addClusters(m, clusters, 0, float(100 * frame));
    const int rc = ClogFile::saveClustersToTpxFile(path.c_str(), m.list, frame, 0.5, double(frame));
    m.list.clear(true);
    return rc;
}

// Frames frames of the data-driven stream in one call, 100 us apart, counted on from counter.
int dataDriven(const std::string& path, size_t counter, int frames, float tag)
{
    Made m;
    for (int f = 0; f < frames; ++f)
        addClusters(m, 60, 1e6 * double(counter + size_t(f)), tag + float(f));
    size_t frameCounter = counter;
    double lastTime = counter ? 1e6 * double(counter) - 1e5 : 0;
    const int rc = ClogFile::saveClustersToFile(path.c_str(), m.list, frameCounter, lastTime, 0.001, 1e5, false);
    m.list.clear(true);
    return rc;
}

} // namespace

// An append killed before each of its calls that change a file, in turn, with both writers
// (one frame per call, and several frames of the data-driven stream in one call): the next
// append first cuts what the kill left after the last frame the index knows, so that the log
// holds the old frames, the killed append's frames whole or not at all, and the next append's
// frame, read by this program and by a reader written from the format, each index entry at the
// start of its frame.
TEST(ClusterLogWrite, AnAppendAfterAKillAtAnyStepCutsWhatTheKillLeft)
{
    TempDir dir;
    const AppendRoad roads[] = {
        {"one frame per call", [](const std::string& p) { return frameBased(p, 0, 30) | frameBased(p, 1, 30); },
         [](const std::string& p) { return frameBased(p, 2, 200); },
         [](const std::string& p) { return frameBased(p, 3, 20); }},
        {"data-driven frames", [](const std::string& p) { return dataDriven(p, 0, 2, 1); },
         [](const std::string& p) { return dataDriven(p, 2, 3, 500); },
         [](const std::string& p) { return dataDriven(p, 5, 1, 900); }},
    };
    for (const AppendRoad& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string pattern = dir.file(std::string("pattern.clog"));
        ASSERT_EQ(road.start(pattern), 0);
        const std::string patternLog = writefail::readBytes(pattern), patternIdx = writefail::readBytes(pattern + ".idx");
        // The two outcomes: the killed append's frames in, or not.
        const std::string ref = dir.file("ref.clog");
        const auto fromPattern = [&](const std::string& path) {
            writefail::writeBytes(path, patternLog);
            writefail::writeBytes(path + ".idx", patternIdx);
        };
        fromPattern(ref);
        ASSERT_EQ(road.next(ref), 0);
        const std::vector<std::string> without = blocksByFormat(readText(ref));
        fromPattern(ref);
        ASSERT_EQ(road.append(ref), 0);
        ASSERT_EQ(road.next(ref), 0);
        const std::vector<std::string> with = blocksByFormat(readText(ref));
        ASSERT_GT(with.size(), without.size());

        bool ended = false;
        for (unsigned n = 0; !ended && n < 200; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            const std::string log = dir.file("run.clog");
            fromPattern(log);
            const int killed = writefail::killBeforeCall(n, [&] { return road.append(log); });
            if (killed < 0)
                GTEST_SKIP() << "no child can be traced here (ptrace refused)";
            ASSERT_NE(killed, 2) << "the append failed";
            ended = killed == 0;
            ASSERT_EQ(road.next(log), 0);
            const std::vector<std::string> blocks = blocksByFormat(readText(log));
            if (ended)
                EXPECT_EQ(blocks, with);
            else
                EXPECT_TRUE(blocks == with || blocks == without) << blocks.size() << " blocks:\n" << readText(log);
            EXPECT_TRUE(indexBelongsToLog(log));
            EXPECT_EQ(offsets(log + ".idx").size(), blocks.size());
            // This program reads every cluster of those frames, none of a torn one.
            ClogFile reader;
            ASSERT_EQ(reader.openFile(log.c_str(), 256, 256), 0);
            HeapList got;
            while (!reader.endOfFile)
                reader.loadMoreClusters(got, 1000);
            size_t lines = 0;
            for (const std::string& b : blocks)
                lines += size_t(std::count(b.begin(), b.end(), '\n')) - 1;
            EXPECT_EQ(got.count, lines);
            EXPECT_EQ(reader.unreadLines, 0u);
        }
        EXPECT_TRUE(ended) << "the append did not end within the calls tried";
    }
}
