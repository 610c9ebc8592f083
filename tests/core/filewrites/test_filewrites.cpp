// The core's writers against the ways a write fails: a full disk (a child process with a
// lowered file-size limit), a read-only folder and a folder at the file's name. For every
// pair: the failure is answered with a code and its reason, the folder is byte for byte what
// it was (the old file, no temporary, no companion such as a descriptor or an index record),
// and the data in memory save elsewhere afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/comptpxstreams.h"
#include "data/binarymultiframe.h"
#include "data/mpxframe.h"
#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "devices/devtpx3.h"
#include "logcapture.h"
#include "pixcfg/bpcfile.h"
#include "settings/McfFile.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsXml.h"
#include "settings/inisettings.h"
#include "simtpx3dev.h"
#include "writefailures.h"
#include "zv/IDataMgr.h"
#include "zverrors.h"
#include "zvlog.h"

namespace fs = std::filesystem;
using writefail::snapshot;

namespace {

// One writer: it makes the old file(s) at a path, then tries to write new, larger content
// there. write answers the code; reason() the text the writer gives for the failure (its
// last error or the core log's last line).
struct Writer {
    const char* name;
    const char* file; // the name written in the case's folder
    std::function<int(const std::string& path, bool fresh)> write;
    std::function<std::string()> reason;
    bool negative = true; // the XML store answers the parser's (positive) numbers
};

std::string gStoreError;

template <typename Store>
Writer storeWriter(const char* name, const char* file, bool negative = true)
{
    return Writer{name, file,
                  [](const std::string& path, bool fresh) {
                      Store store(path.c_str());
                      for (int i = 0; i < (fresh ? 400 : 3); ++i)
                          store.setString("Section", ("key" + std::to_string(i)).c_str(),
                                          fresh ? "new value of the key" : "old");
                      logcapture::clear();
                      const int rc = store.save();
                      gStoreError = store.getLastError();
                      return rc;
                  },
                  // The store's own text, and the core log's line, which names the file.
                  [] { return gStoreError + " / " + logcapture::last(); }, negative};
}

// A 64 x 64 frame of 16-bit values (what every frame format takes, the pixel log too);
// seed 0 gives a smooth frame, any other seed noise that no format compresses much.
zv::MpxFrame* makeFrame(uint32_t seed)
{
    auto* frame = new zv::MpxFrame(1);
    EXPECT_EQ(frame->init(64, 64, ZV_FRAMETYPE_I16), 0);
    std::vector<int16_t> pixels(64 * 64);
    uint32_t state = seed;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        pixels[i] = static_cast<int16_t>(seed == 0 ? 1 + i % 100 : 1 + (state >> 17) % 30000);
    }
    EXPECT_EQ(frame->setData(pixels.data(), pixels.size() * 2), 0);
    return frame;
}

std::string gFrameReason;

// The frame's writers log through the core's log function or its object; both are seen.
Writer frameWriter(const char* name, const char* file, uint32_t fileType)
{
    return Writer{name, file,
                  [fileType](const std::string& path, bool fresh) {
                      zv::MpxFrame* frame = makeFrame(fresh ? 77 : 0);
                      zv::LogTextCapture capture;
                      logcapture::clear();
                      const int rc = frame->save(path.c_str(), fileType, 0);
                      gFrameReason = logcapture::last() + " / " + capture.lastText();
                      frame->destroy();
                      return rc;
                  },
                  [] { return gFrameReason; }};
}

std::string gBpcError;

std::vector<Writer> writers()
{
    return {
        storeWriter<zv::SettingsIni>("INI store", "stg.ini"),
        storeWriter<zv::SettingsXml>("XML store", "stg.xml", false),
        storeWriter<zv::SettingsMcf>("MCF store", "stg.mcf"),
        storeWriter<zv::SettingsBin>("binary store", "stg.bin"),
        frameWriter("ASCII frame", "frame.txt", ZV_FTYPE_ASCII_FRAME),
        frameWriter("binary frame", "frame.bin", ZV_FTYPE_BINARY_FRAME),
        frameWriter("PNG export", "frame.png", ZV_FTYPE_PNG),
        frameWriter("pixel-log append", "frames.plog", ZV_FTYPE_PIXEL_LOG),
        Writer{"DAC file", "chip.dacs",
               [](const std::string& path, bool fresh) {
                   std::vector<std::string> names;
                   for (int i = 0; i < (fresh ? 300 : 2); ++i)
                       names.push_back("Dac" + std::to_string(i));
                   std::vector<uint16_t> values(names.size() * 4, fresh ? 333 : 444);
                   zv::BpcFile file;
                   const int rc = file.saveDacs(path.c_str(), values.data(), static_cast<uint32_t>(values.size()), names);
                   gBpcError = file.lastError();
                   return rc;
               },
               [] { return gBpcError; }},
        Writer{"pixel configuration", "chip.bpc",
               [](const std::string& path, bool fresh) {
                   std::vector<unsigned char> bytes(fresh ? 65536 : 16, fresh ? 0x5A : 0x11);
                   zv::BpcFile file;
                   const int rc = file.save(path.c_str(), bytes.data(), bytes.size());
                   gBpcError = file.lastError();
                   return rc;
               },
               [] { return gBpcError; }},
    };
}

class FileWrites : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    writefail::TempFolder folder{"zvfilewrites"};
    const std::string dir = folder.path();
};

TEST_F(FileWrites, EveryWriterKeepsTheOldFileAndSaysWhy)
{
    struct Failure {
        const char* name;
        std::string reason;
    };
    const std::vector<Failure> failures = {
        {"full disk", "File too large"},
        {"read-only folder", "Permission denied"},
        {"folder at the name", "Is a directory"},
    };
    bool readOnlySkipped = false;
    int caseNumber = 0;
    for (const Writer& writer : writers()) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(writer.name) + " / " + failure.name);
            const std::string folder = dir + "/case" + std::to_string(caseNumber++);
            fs::create_directories(folder);
            const std::string target = folder + "/" + writer.file;
            const std::string failureName = failure.name;
            if (failureName == "folder at the name") {
                fs::create_directories(target);
            } else {
                ASSERT_EQ(writer.write(target, false), 0) << writer.reason();
            }
            if (failureName == "read-only folder" && !writefail::makeReadOnly(folder)) {
                readOnlySkipped = true;
                continue;
            }
            const auto before = snapshot(folder);
            const auto attempt = [&]() -> std::string {
                logcapture::clear();
                const int rc = writer.write(target, true);
                return std::to_string(rc) + "|" + writer.reason();
            };
            const std::string result =
                failureName == "full disk" ? writefail::inChildWithFileLimit(2000, attempt) : attempt();
            const size_t bar = result.find('|');
            ASSERT_NE(bar, std::string::npos) << result;
            const int rc = std::atoi(result.c_str());
            EXPECT_TRUE(writer.negative ? rc < 0 : rc > 0) << result;
            const std::string reason = result.substr(bar + 1);
            EXPECT_NE(reason.find(failure.reason), std::string::npos) << reason;
            EXPECT_NE(reason.find(writer.file), std::string::npos) << reason;
            EXPECT_EQ(snapshot(folder), before);
            // What the writer holds saves elsewhere afterwards.
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
            const std::string elsewhere = dir + "/elsewhere" + std::to_string(caseNumber);
            fs::create_directories(elsewhere);
            EXPECT_EQ(writer.write(elsewhere + "/" + writer.file, true), 0) << writer.reason();
        }
    }
    if (readOnlySkipped)
        std::printf("read-only folders skipped: this process writes into them anyway (root)\n");
}

// A successful save is the file it always was: the frame's data and its descriptor, with
// nothing beside them; a second save over it replaces both.
TEST_F(FileWrites, FrameOverwriteReplacesDataAndDescriptorTogether)
{
    const std::string target = dir + "/f.txt";
    zv::MpxFrame* first = makeFrame(0);
    ASSERT_EQ(first->save(target.c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);
    const auto once = snapshot(dir);
    first->destroy();
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once.at("f.txt").substr(0, 8), "1 2 3 4 ");
    EXPECT_EQ(once.at("f.txt.dsc").substr(0, 1), "A");
    zv::MpxFrame* second = makeFrame(7);
    ASSERT_EQ(second->save(target.c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);
    second->destroy();
    const auto twice = snapshot(dir);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_NE(twice.at("f.txt"), once.at("f.txt"));
    EXPECT_EQ(twice.at("f.txt.dsc"), once.at("f.txt.dsc"));
}

// A device's configuration saved onto a full disk: the previous configuration stays as it was,
// and the failure names the file and the reason (the same save runs when a device closes).
TEST_F(FileWrites, DeviceConfigurationOnAFullDiskKeepsThePreviousOne)
{
    const std::string path = dir + "/device.xml";
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw(1);
    auto dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
    dev->initDevice();
    ASSERT_EQ(dev->saveConfigToFile(path.c_str()), 0);
    const std::string previous = writefail::readBytes(path);
    ASSERT_NE(previous.find("<xml>"), std::string::npos);
    const auto before = snapshot(dir);
    const std::string result = writefail::inChildWithFileLimit(1000, [&]() -> std::string {
        const int rc = dev->saveConfigToFile(path.c_str());
        return std::to_string(rc) + "|" + dev->idev()->lastError();
    });
    EXPECT_EQ(result, std::to_string(ZV_ERR_READ_FILE) + "|Cannot save settings to file " + path +
                          " (Cannot write file " + path + " (File too large))");
    EXPECT_EQ(snapshot(dir), before);
    dev->closeDevice();
}

} // namespace

// A store saved with the bytes its file already holds (as at every exit) writes nothing: the
// file stays the same file, and no temporary is made and synced for it.
TEST_F(FileWrites, StoresWithTheBytesOfTheirFileAreNotWrittenAgain)
{
    for (const Writer& w : writers()) {
        const std::string name = w.name;
        if (name.find("store") == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + w.file;
        ASSERT_EQ(w.write(path, false), 0) << w.reason();
        struct stat first {};
        ASSERT_EQ(stat(path.c_str(), &first), 0);
        const size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
        ASSERT_EQ(w.write(path, false), 0) << w.reason();
        struct stat again {};
        ASSERT_EQ(stat(path.c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, first.st_ino);
        EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
        // No new copy is left beside it.
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), entries);
        // Where no new copy could be made, the same bytes are still a save.
        if (writefail::makeReadOnly(dir)) {
            EXPECT_EQ(w.write(path, false), 0) << w.reason();
            ::chmod(dir.c_str(), 0755);
        }
        // Other bytes are written.
        ASSERT_EQ(w.write(path, true), 0) << w.reason();
        struct stat changed {};
        ASSERT_EQ(stat(path.c_str(), &changed), 0);
        EXPECT_NE(changed.st_size, first.st_size);
    }
}

namespace {

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One writer of a kind of file that grows by appends. start() makes the object and the file's
// first state (one opening append, so that every later append adds only its own bytes);
// append(w, j) adds item j of writer w, told apart from every other by its bytes.
struct Appender {
    virtual ~Appender() = default;
    virtual bool start(const std::string& path) = 0;
    virtual int append(int w, int j) = 0;
};

// A Timepix pixel log through a frame's save: two pixels say the writer and the item.
struct PixelLogAppender : Appender {
    std::string file;
    bool start(const std::string& path) override
    {
        file = path;
        return append(7, 0) == 0;
    }
    int append(int w, int j) override
    {
        zv::MpxFrame* frame = new zv::MpxFrame(1);
        std::vector<int16_t> pixels(64 * 64, 0);
        pixels[size_t(1 + w)] = int16_t(w + 1);
        pixels[size_t(100 + j)] = int16_t(j + 1);
        int rc = frame->init(64, 64, ZV_FRAMETYPE_I16);
        rc = rc ? rc : frame->setData(pixels.data(), pixels.size() * 2);
        rc = rc ? rc : frame->save(file.c_str(), ZV_FTYPE_PIXEL_LOG, 0);
        frame->destroy();
        return rc;
    }
};

// Compressed Timepix streams: one readout frame (header, payload, tail, marker) per append,
// larger than a stream's buffer, so that it reaches the file in several writes.
struct StreamsAppender : Appender {
    static constexpr int kPayload = 20000;
    std::unique_ptr<CompTpxStreams> streams;
    std::string file;
    bool start(const std::string& path) override
    {
        file = path;
        streams = std::make_unique<CompTpxStreams>(nullptr, 1);
        return streams->reinit(64 * kPayload) == 0 && append(7, 0) == 0;
    }
    int append(int w, int j) override
    {
        std::vector<unsigned char> frame(6, 0xEE);
        for (int i = 0; i < kPayload; ++i)
            frame.push_back(static_cast<unsigned char>(i % 2 ? 0x30 + w : 0x60 + j));
        frame.insert(frame.end(), 6, 0xDD);
        const unsigned char marker[] = {0x55, 0x17, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x20, 0xB1, 0xB2, 0xB3, 0xB4};
        frame.insert(frame.end(), std::begin(marker), std::end(marker));
        uint64_t free = 0;
        unsigned char* at = streams->dataToWrite(&free);
        if (!at || free < frame.size())
            return -1;
        std::memcpy(at, frame.data(), frame.size());
        streams->processNewData(frame.size());
        return streams->save(file.c_str(), 0, 0);
    }
};

// A Timepix3 pixel file (t3p records): some kilobytes of events per append, their positions
// and times the item's.
struct Tpx3Appender : Appender {
    struct Pixels : Tpx3Pixels {
        Pixels() : Tpx3Pixels(nullptr) {}
        using Tpx3Pixels::addPixels;
    };
    static constexpr int kEvents = 1000;
    std::unique_ptr<Pixels> pixels;
    std::string file;
    bool start(const std::string& path) override
    {
        file = path;
        pixels = std::make_unique<Pixels>();
        return pixels->setPixDataSize(64 * kEvents) == 0 && append(7, 0) == 0;
    }
    int append(int w, int j) override
    {
        std::vector<zv::_RawTpx3Pixel> events(kEvents);
        for (int e = 0; e < kEvents; ++e) {
            events[size_t(e)].index = uint64_t(w * 256 + j);
            events[size_t(e)].toa = uint64_t(1000000 * (w + 1) + 1000 * j + e);
            events[size_t(e)].tot = 10;
        }
        const int rc = pixels->addPixels(events.data(), events.size());
        return rc ? rc : pixels->save(file.c_str(), 0, 0);
    }
};

// A binary multi-frame file: the first save makes it, each later one appends the new frames.
struct MultiFrameAppender : Appender {
    zv::DataMgr mgr;
    zv::IBinaryMultiMpxFrame* multi = nullptr;
    std::string file;
    uint64_t frames = 0;
    static constexpr uint64_t kRecord = 128 * 64 * 2; // 128 x 64 u16 values, no prefix
    ~MultiFrameAppender() override
    {
        if (multi)
            multi->destroy();
    }
    bool start(const std::string& path) override
    {
        file = path;
        multi = mgr.createBinaryMultiFrame();
        return multi && multi->init(128, 64, DT_U16, 64 * kRecord, 0) == 0 && append(7, 0) == 0;
    }
    int append(int w, int j) override
    {
        if (frames + 1 > 64)
            return -1;
        uint8_t* record = multi->rawData() + frames * kRecord;
        for (uint64_t i = 0; i < kRecord; ++i)
            record[i] = static_cast<uint8_t>(i % 2 ? w : j);
        const int rc = multi->setFrameCount(++frames);
        return rc ? rc : multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0);
    }
};

// The bytes one append of (w, j) adds to a file in its first state: the same append alone.
std::string bytesOfOneAppend(const std::function<std::unique_ptr<Appender>()>& make, const std::string& path, int w,
                             int j)
{
    std::filesystem::remove(path);
    std::unique_ptr<Appender> alone = make();
    if (!alone->start(path))
        return "";
    const size_t before = fileBytes(path).size();
    if (alone->append(w, j) != 0)
        return "";
    return fileBytes(path).substr(before);
}

} // namespace

// Two and four programs appending to one file of each kind that grows by appends: every
// append each was told is saved is there once and whole, none torn by another's.
TEST_F(FileWrites, ProgramsAppendingToOneFileEachKeepEveryAppend)
{
    struct Kind {
        const char* name;
        const char* file;
        std::function<std::unique_ptr<Appender>()> make;
        // Whether the appends' bytes follow the first state in blocks of their own (the
        // pixel log numbers its frames, so it is read back frame by frame instead).
        bool blocks;
        // Whether the data manager counts its frames (a pixel file holds events, no frames).
        bool counted = true;
    };
    const std::vector<Kind> kinds = {
        {"pixel log", "shared.plog", [] { return std::make_unique<PixelLogAppender>(); }, false},
        {"compressed streams", "shared.zcts", [] { return std::make_unique<StreamsAppender>(); }, true},
        {"Timepix3 pixel file", "shared.t3p", [] { return std::make_unique<Tpx3Appender>(); }, true, false},
        {"binary multi-frame", "shared.bmf", [] { return std::make_unique<MultiFrameAppender>(); }, true},
    };
    struct Case {
        int writers;
        int items;
    };
    for (const Kind& kind : kinds)
        for (const Case c : {Case{2, 30}, Case{4, 15}}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(c.writers) + " writers");
            const std::string file = dir + "/" + std::to_string(c.writers) + kind.file;
            std::unique_ptr<Appender> appender = kind.make();
            ASSERT_TRUE(appender->start(file));
            const std::string first = fileBytes(file);
            if (std::filesystem::exists(file + ".idx"))
                std::filesystem::copy_file(file + ".idx", file + ".idx.first");
            const std::vector<int> codes = writefail::runAtOnce(c.writers, [&](int w) {
                int failed = 0;
                for (int j = 1; j <= c.items; ++j)
                    failed += appender->append(w, j) != 0;
                return failed;
            });
            for (int code : codes)
                ASSERT_EQ(code, 0) << "an append did not answer 0";
            const int total = c.writers * c.items;
            if (kind.blocks) {
                // The first state, then one block of each append in some order.
                std::map<std::string, int> expected;
                for (int w = 0; w < c.writers; ++w)
                    for (int j = 1; j <= c.items; ++j) {
                        const std::string block = bytesOfOneAppend(kind.make, dir + "/alone_" + kind.file, w, j);
                        ASSERT_FALSE(block.empty());
                        expected[block] = w * 1000 + j;
                    }
                ASSERT_EQ(expected.size(), size_t(total));
                const size_t length = expected.begin()->first.size();
                const std::string all = fileBytes(file);
                ASSERT_EQ(all.compare(0, first.size(), first), 0) << "the first state was changed";
                ASSERT_EQ(all.size(), first.size() + total * length);
                for (int k = 0; k < total; ++k) {
                    const auto found = expected.find(all.substr(first.size() + k * length, length));
                    ASSERT_TRUE(found != expected.end()) << "block " << k << " is no append's";
                    expected.erase(found); // a second copy would not be found
                }
                // An index beside the file: its first state, then one entry at each block.
                const std::string firstIndex = fileBytes(file + ".idx.first");
                if (std::filesystem::exists(file + ".idx")) {
                    const std::string index = fileBytes(file + ".idx");
                    ASSERT_EQ(index.size(), firstIndex.size() + size_t(total) * 8);
                    ASSERT_EQ(index.compare(0, firstIndex.size(), firstIndex), 0) << "the first index was changed";
                    for (int k = 0; k < total; ++k) {
                        uint64_t offset = 0;
                        for (int i = 7; i >= 0; --i)
                            offset = offset << 8 | static_cast<unsigned char>(index[firstIndex.size() + size_t(k) * 8 + size_t(i)]);
                        EXPECT_EQ(offset, first.size() + size_t(k) * length) << "index entry " << k;
                    }
                }
            }
            // The data manager's count: the first frame and every append.
            zv::DataMgr mgr;
            if (kind.counted)
                ASSERT_EQ(mgr.frameCountInFile(file.c_str()), uint64_t(total + 1));
            if (!kind.blocks) {
                // Frame k of the log is where entry k of its index points, numbered k + 1 as
                // one writer numbers them, with exactly its own two pixels.
                const std::string text = fileBytes(file), index = fileBytes(file + ".idx");
                ASSERT_EQ(index.size(), size_t(total + 1) * 8);
                std::vector<uint64_t> at;
                for (size_t e = 0; e < index.size(); e += 8) {
                    uint64_t offset = 0;
                    for (int i = 7; i >= 0; --i)
                        offset = offset << 8 | static_cast<unsigned char>(index[e + size_t(i)]);
                    at.push_back(offset);
                }
                at.push_back(text.size());
                std::set<std::string> expected;
                for (int w = 0; w < c.writers; ++w)
                    for (int j = 1; j <= c.items; ++j)
                        expected.insert(std::to_string(1 + w) + "\t" + std::to_string(w + 1) + "\n" +
                                        std::to_string(100 + j) + "\t" + std::to_string(j + 1) + "\n\n");
                for (int k = 1; k <= total; ++k) {
                    ASSERT_TRUE(at[size_t(k)] < at[size_t(k) + 1] && at[size_t(k) + 1] <= text.size()) << k;
                    const std::string block = text.substr(at[size_t(k)], at[size_t(k) + 1] - at[size_t(k)]);
                    const std::string head = "[Frame " + std::to_string(k + 1) + ", 0.000000, 0.000000 s]\n";
                    ASSERT_EQ(block.compare(0, head.size(), head), 0) << "frame " << k << ": " << block;
                    EXPECT_EQ(expected.erase(block.substr(head.size())), 1u) << "frame " << k << ": " << block;
                }
            }
        }
}
