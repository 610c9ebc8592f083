// The core's writers against the ways a write fails: a full disk (a child process with a
// lowered file-size limit), a read-only folder and a folder at the file's name. For every
// pair: the failure is answered with a code and its reason, the folder is byte for byte what
// it was (the old file, no temporary, no companion such as a descriptor or an index record),
// and the data in memory save elsewhere afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/mpxframe.h"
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
