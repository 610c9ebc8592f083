// The windows' and engines' shared way of writing files, each writer on a full disk, a folder
// that cannot be written and a folder standing at the file's name: the failure comes with its
// reason in words, the old file stays byte for byte, and nothing else is left in the folder.
// Each failing save runs in a child process (failingdisk.h).
#include "failingdisk.h"
#include "filesave.h"
#include "qmpxframe.h"
#include "qplot.h"
#include "replacefile.h"
#include "savefile.h"

#include <QImage>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// 64 KiB that no compression shrinks below the limits used here.
std::string noise()
{
    std::mt19937 random(7);
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes)
        c = char('a' + random() % 26);
    return bytes;
}

QImage noiseImage()
{
    QImage image(160, 160, QImage::Format_RGB32);
    std::mt19937 random(11);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, random());
    return image;
}

using failingdisk::entries;

struct Writer {
    const char* name;
    // Saves at path; empty, or the reason.
    std::function<std::string(const std::string& path)> save;
    // A log with an index beside it.
    bool indexed = false;
    // The file's name (its suffix names a picture's format).
    const char* file = "out.dat";
};

// The widgets are made before any child is forked: a child of a Qt program only saves. A
// frame's picture is painted with the help of Qt's thread pool, whose threads a child does not
// have: it is saved in this process only.
std::string savedByPlot(const std::string& path)
{
    static QPlot* plot = [] {
        auto* made = new QPlot;
        auto* line = new QPlotLine;
        made->layers.first()->addLine(line);
        for (int i = 0; i < 4000; ++i)
            line->addPoint(double(i), i * 0.5);
        return made;
    }();
    return plot->saveToFile(QString::fromStdString(path), false) ? std::string() : zv::lastSaveError().toStdString();
}

std::string savedByFrame(const std::string& path)
{
    static QMpxFrame* frame = [] {
        auto* made = new QMpxFrame;
        std::vector<uint16_t> values(160 * 160);
        std::mt19937 random(3);
        for (uint16_t& v : values)
            v = uint16_t(random() % 1000);
        made->setData(values.data(), 160, 160);
        made->setRange(0, 1000);
        return made;
    }();
    return frame->saveToFile(path.c_str(), 160, 160, QMpxFrame::WholeSize, false, false, false)
               ? std::string()
               : zv::lastSaveError().toStdString();
}

const std::vector<Writer>& writers()
{
    static const std::vector<Writer> all = {
        {"bytes", [](const std::string& p) { return zv::saveFileData(QString::fromStdString(p), QByteArray::fromStdString(noise())).toStdString(); }},
        {"picture", [](const std::string& p) { return zv::saveImageFile(noiseImage(), QString::fromStdString(p), "PNG").toStdString(); }},
        {"plot as text", savedByPlot},
        {"stdio through a replacement",
         [](const std::string& p) {
             zv::SaveFile out(p);
             if (!out.open())
                 return out.error();
             const std::string text = noise();
             for (size_t at = 0; at < text.size(); at += 100)
                 std::fprintf(out.file(), "%.100s\n", text.c_str() + at);
             return out.commit() ? std::string() : out.error();
         }},
        {"append",
         [](const std::string& p) {
             zv::AppendFile out(p);
             if (!out.open())
                 return out.error();
             std::fputs(noise().c_str(), out.file());
             return out.commit() ? std::string() : out.error();
         }},
        {"new log with index", [](const std::string& p) { return zv::writeLogRecord(p, true, noise(), {0, 10}, p + ".idx"); },
         true},
        {"log record with index", [](const std::string& p) { return zv::writeLogRecord(p, false, noise(), {0, 10}, p + ".idx"); },
         true},
    };
    return all;
}

class SaveFileTable : public ::testing::Test {
protected:
    const failingdisk::Root cases;
    const std::string root = cases.path();
};

TEST_F(SaveFileTable, EveryWriterOnEveryFailureKeepsTheOldFileAndSaysWhy)
{
    // Made here, before the first child.
    ASSERT_EQ(savedByPlot(root + "/plot.txt"), "");
    int n = 0;
    for (const Writer& writer : writers()) {
        for (const auto& [failure, words] : failingdisk::kinds()) {
            SCOPED_TRACE(std::string(writer.name) + " / " + words);
            const std::vector<std::pair<std::string, std::string>> index = {
                {".idx", std::string("\0\0\0\0\0\0\0\0", 8)}};
            const failingdisk::Case c = failingdisk::prepare(root, n++, failure, writer.file, "the old file\n",
                                                             writer.indexed ? index : decltype(index){});
            const std::string reason = failingdisk::run(c, [&] { return writer.save(c.path); });
            EXPECT_NE(reason.find(words), std::string::npos) << reason;
            EXPECT_EQ(failingdisk::unchanged(c), "");
            // What is in memory saves elsewhere afterwards.
            const std::string elsewhere = root + "/elsewhere" + std::to_string(n) + "-" + writer.file;
            EXPECT_EQ(writer.save(elsewhere), "");
            std::error_code error;
            EXPECT_GT(std::filesystem::file_size(elsewhere, error), 4096u);
        }
    }
}

// An append that fails on a file it had to make removes that file again: nothing half-made
// is left where there was nothing.
TEST_F(SaveFileTable, AFailedAppendRemovesTheFilesItMade)
{
    int n = 100;
    for (const Writer& writer : writers()) {
        const std::string name = writer.name;
        if (name != "append" && name != "log record with index")
            continue;
        SCOPED_TRACE(name);
        const std::string dir = failingdisk::caseFolder(root, n++);
        const std::string path = dir + "/" + writer.file;
        const std::string reason = failingdisk::inChild(failingdisk::Failure::FullDisk, [&] { return writer.save(path); });
        EXPECT_NE(reason.find(std::strerror(EFBIG)), std::string::npos) << reason;
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
}

// What the writers leave after a successful save: exactly the new bytes, an append after the
// old ones, an index whose records point at the record's offsets.
TEST_F(SaveFileTable, SuccessfulSavesLeaveExactlyTheirBytes)
{
    const std::string text = noise();
    const std::string path = root + "/file.dat";
    writeAll(path, "old");
    ASSERT_EQ(zv::saveFileData(QString::fromStdString(path), QByteArray::fromStdString(text)).toStdString(), "");
    EXPECT_EQ(readAll(path), text);
    EXPECT_EQ(zv::lastSaveError(), "");
    EXPECT_EQ(entries(root), std::vector<std::string>{"file.dat"});

    // A link is replaced at its target and stays a link.
    const std::string target = root + "/target.dat";
    writeAll(target, "old target");
    ASSERT_EQ(::symlink("target.dat", (root + "/link.dat").c_str()), 0);
    ASSERT_EQ(zv::saveFileData(QString::fromStdString(root + "/link.dat"), "through the link").toStdString(), "");
    EXPECT_EQ(readAll(target), "through the link");
    EXPECT_TRUE(std::filesystem::is_symlink(root + "/link.dat"));

    // The frame's picture goes the same way: a folder at its name is reported, and stays.
    ASSERT_EQ(::mkdir((root + "/taken.png").c_str(), 0755), 0);
    EXPECT_EQ(savedByFrame(root + "/taken.png"), std::strerror(EISDIR));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/taken.png"));
    ASSERT_EQ(savedByFrame(root + "/frame.png"), "");
    EXPECT_EQ(QImage(QString::fromStdString(root + "/frame.png")).size(), QSize(160, 160));

    // A device is never replaced: renaming over it would remove the node.
    EXPECT_EQ(zv::saveFileData("/dev/null", "x").toStdString(), "Not a regular file");
    struct stat info;
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    const std::string log = root + "/run.log";
    ASSERT_EQ(zv::writeLogRecord(log, true, "first\n", {0}, log + ".idx"), "");
    ASSERT_EQ(zv::writeLogRecord(log, false, "second\nthird\n", {0, 7}, log + ".idx"), "");
    EXPECT_EQ(readAll(log), "first\nsecond\nthird\n");
    const std::string index = readAll(log + ".idx");
    ASSERT_EQ(index.size(), 3 * sizeof(uint64_t));
    uint64_t offsets[3];
    std::memcpy(offsets, index.data(), sizeof offsets);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 6u);
    EXPECT_EQ(offsets[2], 13u);
    // A fresh log replaces the old one and its index.
    ASSERT_EQ(zv::writeLogRecord(log, true, "again\n", {0}, log + ".idx"), "");
    EXPECT_EQ(readAll(log), "again\n");
    EXPECT_EQ(readAll(log + ".idx").size(), sizeof(uint64_t));

    zv::MemoryText memory;
    ASSERT_NE(memory.file(), nullptr);
    std::fprintf(memory.file(), "%d %s", 42, "words");
    EXPECT_EQ(memory.size(), 8u);
    EXPECT_EQ(memory.text(), "42 words");

    // An append dropped before its commit is cut back.
    {
        zv::AppendFile out(log);
        ASSERT_TRUE(out.open());
        std::fputs("never committed", out.file());
    }
    EXPECT_EQ(readAll(log), "again\n");
    EXPECT_EQ(zv::saveFailedText("/x/y.txt", "Read-only file system"), "Cannot save /x/y.txt: Read-only file system");
}

// Fresh logs alternate between three short records and one long one; a kill at any moment
// leaves either log with its own index, or with none (the old one withdrawn first), never
// beside the other's offsets. Renamed, and written in place (the log or the index under a
// second name, files another user may write in a folder that takes no new file from the
// writer): a log written in place is the mark of its save until whole, and a load of this
// program (as the writer) completes it.
TEST_F(SaveFileTable, KillsDuringAFreshLogNeverLeaveItBesideTheOldIndex)
{
    enum class Road { Rename, LinkedLog, LinkedIndex, ClosedFolder };
    const struct {
        const char* what;
        Road road;
    } roads[] = {{"renamed", Road::Rename},
                 {"a second name of the log", Road::LinkedLog},
                 {"a second name of the index", Road::LinkedIndex},
                 {"a folder that takes no new file", Road::ClosedFolder}};
    constexpr uid_t kMember = 61027;
    const std::string shortLog = "aaaa\nbbbb\ncccc\n";
    const std::string longLog = std::string(60000, 'x') + "\n";
    const std::vector<uint64_t> shortStarts = {0, 5, 10}, longStarts = {0};
    const auto bytesOf = [](const std::vector<uint64_t>& starts) {
        return std::string(reinterpret_cast<const char*>(starts.data()), starts.size() * sizeof(uint64_t));
    };
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const std::string spare = root + "/tmp"; // the writer's TMPDIR
    ASSERT_EQ(mkdir(spare.c_str(), 0777), 0);
    ASSERT_EQ(chmod(spare.c_str(), 01777), 0);
    int marked = 0;
    for (size_t r = 0; r < std::size(roads); ++r) {
        const Road road = roads[r].road;
        const bool otherUser = road == Road::ClosedFolder;
        if (otherUser && geteuid() != 0)
            continue; // a second user is needed, and only root can become one
        const std::string folder = root + "/kill" + std::to_string(r);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string log = folder + "/killed.log";
        ASSERT_EQ(zv::writeLogRecord(log, true, shortLog, shortStarts, log + ".idx"), "");
        if (road == Road::LinkedLog) {
            ASSERT_EQ(link(log.c_str(), (folder + "/other.log").c_str()), 0);
        }
        if (road == Road::LinkedIndex) {
            ASSERT_EQ(link((log + ".idx").c_str(), (folder + "/other.idx").c_str()), 0);
        }
        if (otherUser) {
            ASSERT_EQ(chmod(log.c_str(), 0666), 0);
            ASSERT_EQ(chmod((log + ".idx").c_str(), 0666), 0);
        }
        // Runs fn as the writer, in a child; its exit code.
        const auto asWriter = [&](const std::function<int()>& fn) {
            return writefail::asUser(otherUser ? kMember : 0, kMember, fn);
        };
        for (int round = 0; round < 40; ++round) {
            const auto setUp = [&] {
                return writefail::becomeUser(otherUser ? kMember : 0, kMember) && setenv("TMPDIR", spare.c_str(), 1) == 0;
            };
            const int status = writefail::killWriterAfter(useconds_t(200 + (round * 7919) % 3000), setUp, [&] {
                for (unsigned n = 0;; ++n)
                    (void)zv::writeLogRecord(log, true, n % 2 ? shortLog : longLog, n % 2 ? shortStarts : longStarts,
                                             log + ".idx");
            });
            ASSERT_TRUE(writefail::killedAtWork(status)) << roads[r].what << ": the writer ended by itself (" << status << ")";
            SCOPED_TRACE(std::string(roads[r].what) + ", round " + std::to_string(round));
            if (zv::leftMarked(log) && otherUser) {
                // Another owner's log is not the writer's to complete: it is read whole from the
                // temporaries its mark names, and the next round's save puts a whole log in.
                ++marked;
                EXPECT_EQ(asWriter([&] {
                              std::string from;
                              if (zv::finishMarked(log) || !zv::markedReadPaths(log, &from))
                                  return 1;
                              const std::string text = readAll(from);
                              return text == shortLog || text == longLog ? 0 : 2;
                          }),
                          0);
                continue;
            }
            if (zv::leftMarked(log)) {
                ++marked;
                ASSERT_EQ(asWriter([&] { return zv::finishMarked(log) ? 0 : 1; }), 0);
                EXPECT_FALSE(zv::leftMarked(log));
            }
            // A log shorter than the mark of its save may end in line ends until its last cut
            // (a kill between the two): the new log whole, with empty lines after it.
            std::string text = readAll(log);
            if (text.size() > shortLog.size() && text.compare(0, shortLog.size(), shortLog) == 0 &&
                text.find_first_not_of('\n', shortLog.size()) == std::string::npos)
                text = shortLog;
            ASSERT_TRUE(text == shortLog || text == longLog) << text.size() << " bytes";
            if (std::filesystem::exists(log + ".idx")) {
                const std::string index = readAll(log + ".idx");
                EXPECT_TRUE(index.empty() || index == bytesOf(text == shortLog ? shortStarts : longStarts))
                    << index.size() << " index bytes beside a log of " << text.size();
            }
            if (road == Road::LinkedLog) {
                EXPECT_EQ(readAll(folder + "/other.log"), readAll(log));
            }
        }
    }
    RecordProperty("logs completed by a load", marked);
}

// Two and four programs appending records to one log: each record is there once, whole, and
// the index holds one entry for each, pointing at its start.
TEST_F(SaveFileTable, ProgramsAppendingToOneLogEachKeepEveryRecord)
{
    for (const auto& [writers, records] : {std::pair{2, 40}, std::pair{4, 20}}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        const std::string log = root + "/shared" + std::to_string(writers) + ".log";
        const auto record = [](int w, int j) {
            // Long enough to take several writes of a stream.
            return "writer " + std::to_string(w) + " record " + std::to_string(j) + " " + std::string(9000, char('a' + w)) +
                   "\n";
        };
        // Each writer's exit code counts the saves that did not answer 0.
        for (int code : writefail::runAtOnce(writers, [&](int w) {
                 int failed = 0;
                 for (int j = 0; j < records; ++j)
                     failed += !zv::writeLogRecord(log, false, record(w, j), {0}, log + ".idx").empty();
                 return failed;
             }))
            ASSERT_EQ(code, 0);
        const std::string text = readAll(log);
        const std::string index = readAll(log + ".idx");
        ASSERT_EQ(index.size(), size_t(writers * records) * sizeof(uint64_t));
        std::vector<std::string> found;
        for (size_t k = 0; k < index.size() / sizeof(uint64_t); ++k) {
            uint64_t at = 0;
            std::memcpy(&at, index.data() + k * sizeof at, sizeof at);
            ASSERT_LT(at, text.size()) << "entry " << k;
            const size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "entry " << k;
            found.push_back(text.substr(at, end + 1 - at));
        }
        std::vector<std::string> expected;
        for (int w = 0; w < writers; ++w)
            for (int j = 0; j < records; ++j)
                expected.push_back(record(w, j));
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << "a record lost, torn, or not where its entry points";
        size_t bytes = 0;
        for (const std::string& r : expected)
            bytes += r.size();
        EXPECT_EQ(text.size(), bytes) << "nothing but the records";
    }
}

} // namespace
