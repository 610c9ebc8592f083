// Raw-data files: the header byte for byte, raw transfers at offsets, reading back, the
// ".info" file, refusing damaged files, and data of registered formats loaded through the
// manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/binarymultiframe.h"
#include "data/rawdatafile.h"
#include "datamgr.h"
#include "logcapture.h"
#include "testutil.h"
#include "typedvalues.h"
#include "zv/IParam.h"
#include "zverrors.h"

namespace {

using dmtest::putU32;
using dmtest::readBytes;
using dmtest::readText;
using dmtest::writeBytes;

// Registered with the manager, written into the header by save() and compared again on reading;
// the damaged-file cases put it in their headers too.
constexpr uint32_t kFormatId = 5000;

// A multi-frame of a registered format that keeps its frames in a raw-data file: geometry
// in the file's parameters, the records as raw data.
struct RawMulti : zv::BinaryMultiMpxFrame {
    explicit RawMulti(zv::IDataMgr* mgr) : BinaryMultiMpxFrame(0), mgr(mgr) { setDataMgr(mgr); }

    uint32_t dataFormatUID() override { return kFormatId; }

    // Parameters are created before open() because open() already writes the header with the
    // parameter block. The frames then go in one append behind it, and destroy() runs whether or
    // not the open succeeded.
    int save(const char* path, uint32_t, uint32_t) override
    {
        zv::IZarvoRawDataFile* file = mgr->createZarvoRawDataFile(this);
        zv::IParamMgr* params = file->dataParameters();
        params->createU32("Width", "", width(), nullptr, 0, 0);
        params->createU32("Height", "", height(), nullptr, 0, 0);
        int rc = file->open(path, true);
        if (rc == 0)
            rc = file->writeRawData(rawData(), frameCount() * frameSize(), ZV_OFFSET_APPEND);
        file->destroy();
        return rc;
    }

    // Geometry comes from the parameters and the frame count from the data size: Width 2 and
    // Height 1 make 16-byte frames of doubles, so 48 bytes are 3 frames.
    int load(const char* path, uint32_t) override
    {
        ++loads;
        zv::IZarvoRawDataFile* file = mgr->createZarvoRawDataFile(nullptr);
        int rc = file->open(path, false);
        if (rc == 0) {
            zv::IParamMgr* params = file->dataParameters();
            const uint32_t w = params->get("Width")->getU32();
            const uint32_t h = params->get("Height")->getU32();
            const uint64_t bytes = file->rawDataSize();
            // frameSize() depends on the geometry, so the remainder can be checked only after
            // init(). A file cut to 44 bytes of data leaves 44 % 16 = 12 and is refused before
            // anything is read.
            rc = init(w, h, DT_DOUBLE, bytes, 0);
            if (rc == 0 && bytes % frameSize())
                rc = ZV_ERR_FILE_FORMAT;
            if (rc == 0)
                rc = file->readRawData(rawData(), bytes, 0);
            if (rc == 0)
                rc = setFrameCount(bytes / frameSize());
        }
        file->destroy();
        return rc;
    }

    zv::IDataMgr* mgr;
    // Shows whether the manager loaded the object exactly once.
    int loads = 0;
};

struct RawFormat : zv::IDataFormat {
    explicit RawFormat(zv::IDataMgr* mgr) : mgr(mgr) {}
    uint32_t dataFormatID() override { return kFormatId; }
    const char* dataFormatName() override { return "A rather long format name"; }
    zv::IData* createData() override
    {
        ++created;
        if (failCreate)
            return nullptr;
        return new RawMulti(mgr);
    }
    bool isSavableInFileType(const zv::IFileType*) override { return true; }

    zv::IDataMgr* mgr;
    int created = 0;
    // Makes createData() answer null, to see how the manager reports a format that gives it no
    // object.
    bool failCreate = false;
};

class RawDataFile : public dmtest::ScratchTest {
protected:
    // Builds a file with no parameters and no raw data, byte by byte. Offsets: signature 0, HEAD
    // 8, header size 12, format number 16, name 20, version byte 36, PARM 37, block size 41,
    // parameter count 45, DATA 49 and its number 53. That makes 57 bytes, so raw data starts at
    // 57; the damage cases below rely on these positions.
    std::vector<uint8_t> emptyHeader(uint32_t uid, const char* name)
    {
        std::vector<uint8_t> bytes = {0x89, 'Z', 'R', 'D', 0x0D, 0x0A, 0x1A, 0x01, 'H', 'E', 'A', 'D'};
        putU32(bytes, 33);
        putU32(bytes, uid);
        char field[16] = {};
        // Copying at most 15 characters into the zeroed field keeps its 16th byte zero, so a
        // longer name is cut and still terminated.
        std::strncpy(field, name, 15);
        bytes.insert(bytes.end(), field, field + 16);
        bytes.push_back(1);
        bytes.insert(bytes.end(), {'P', 'A', 'R', 'M'});
        putU32(bytes, 8);
        putU32(bytes, 0);
        bytes.insert(bytes.end(), {'D', 'A', 'T', 'A'});
        putU32(bytes, 0);
        return bytes;
    }

    // gtest builds a new fixture object for each test, so each test works with a manager object of
    // its own.
    zv::DataMgr mgr;
};

// Raw offsets count from the start of the raw data, not of the file, which is why the expected
// bytes are the header followed by the data.
TEST_F(RawDataFile, NewFileHeaderAndWritesAtOffsets)
{
    zv::BinaryMultiMpxFrame data(0);
    const uint32_t seven = 7;
    // A value too long for the info text: the expected ".info" content below has no "Big" line.
    std::vector<char> big(1000, 'b');
    data.addMetaData("Zeta", "", DT_U32, &seven, 4);
    // The eight bytes of the double 1.5 in little-endian order, which the info file shows as
    // "1.5".
    data.addMetaData("Alpha", "", DT_DOUBLE, "\0\0\0\0\0\0\xf8\x3f", 8);
    data.addMetaData("Big", "", DT_CHAR, big.data(), big.size());
    const std::string file = path("raw.zrd");
    zv::IZarvoRawDataFile* raw = mgr.createZarvoRawDataFile(&data);
    ASSERT_EQ(raw->open(file.c_str(), true), 0);
    EXPECT_EQ(raw->rawDataSize(), 0u);
    EXPECT_EQ(raw->dataFormat(), 1575036003u);
    // This manager has no format registered, and the name field then reads "UNKNOWN".
    std::vector<uint8_t> expected = emptyHeader(1575036003u, "UNKNOWN");
    EXPECT_EQ(readBytes(file), expected);
    // Alpha comes first although Zeta was added first, so the text does not follow the order of
    // adding.
    EXPECT_EQ(readText(file + ".info"), "[File Meta Data]\nAlpha: 1.5\nZeta: 7\n\n");

    ASSERT_EQ(raw->writeRawData("abcd", 4, 0), 0);
    // Writing at 8 after only four bytes leaves a gap at 4 to 7, which must read as zeros. The
    // append then lands at 10, and the last write replaces the 'b' at 1 without changing the size:
    // 14 bytes in all.
    ASSERT_EQ(raw->writeRawData("XY", 2, 8), 0);
    ASSERT_EQ(raw->writeRawData("tail", 4, ZV_OFFSET_APPEND), 0);
    ASSERT_EQ(raw->writeRawData("B", 1, 1), 0);
    raw->close();
    expected.insert(expected.end(), {'a', 'B', 'c', 'd', 0, 0, 0, 0, 'X', 'Y', 't', 'a', 'i', 'l'});
    EXPECT_EQ(readBytes(file), expected);

    // An existing file opened for writing keeps its header and takes writes where asked.
    ASSERT_EQ(raw->open(file.c_str(), true), 0);
    EXPECT_EQ(raw->rawDataSize(), 14u);
    ASSERT_EQ(raw->writeRawData("CD", 2, 2), 0);
    // Offset -1 also goes to the end, here to position 14.
    ASSERT_EQ(raw->writeRawData("!", 1, -1), 0);
    char back[3] = {};
    ASSERT_EQ(raw->readRawData(back, 3, 1), 0);
    EXPECT_EQ(std::string(back, 3), "BCD");
    // The read before this ended at offset 4; the append must still land behind the '!', at 15.
    ASSERT_EQ(raw->writeRawData("?", 1, ZV_OFFSET_APPEND), 0);
    raw->destroy();
    // 57 is the length of the header without parameters, so these are raw offsets 2 and 3.
    expected[57 + 2] = 'C';
    expected[57 + 3] = 'D';
    expected.push_back('!');
    expected.push_back('?');
    EXPECT_EQ(readBytes(file), expected);
}

TEST_F(RawDataFile, ReadsBackFormatParametersAndData)
{
    RawFormat format(&mgr);
    ASSERT_EQ(mgr.registerDataFormat(kFormatId, &format), 0);
    RawMulti data(&mgr);
    // Two doubles make a 16-byte frame, and the buffer is sized for three of them. The values are
    // copied in directly, so the frame count has to be set by hand before saving.
    ASSERT_EQ(data.init(2, 1, DT_DOUBLE, 3 * 16, 0), 0);
    const double values[6] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    std::memcpy(data.rawData(), values, sizeof(values));
    ASSERT_EQ(data.setFrameCount(3), 0);
    const std::string file = path("frames.zrd");
    // The raw-data type hands the object its own save.
    ASSERT_EQ(mgr.saveData(&data, file.c_str(), 0), 0);

    const std::vector<uint8_t> bytes = readBytes(file);
    ASSERT_GE(bytes.size(), 36u);
    // The format name is longer than the field, so 15 characters and a zero byte are stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[20]), 16), std::string("A rather long f\0", 16));

    zv::ZarvoRawDataFile raw(&mgr, nullptr);
    ASSERT_EQ(raw.open(file.c_str(), false), 0);
    EXPECT_EQ(raw.dataFormat(), kFormatId);
    EXPECT_EQ(raw.dataParameters()->count(), 2u);
    EXPECT_EQ(raw.dataParameters()->get("Width")->getU32(), 2u);
    // 45 is the 37 bytes in front of the parameter block plus the 8 bytes of the DATA tag and its
    // number, which follow the parameters.
    EXPECT_EQ(raw.dataOffset(), 45u + raw.dataParameters()->serializeSize());
    EXPECT_EQ(raw.rawDataSize(), 48u);
    double read[2];
    // Bytes 16 to 31 are the second frame, 3.5 and 4.5.
    ASSERT_EQ(raw.readRawData(read, 16, 16), 0);
    EXPECT_EQ(read[1], 4.5);
    // For a read, ZV_OFFSET_APPEND means going on where the last one ended: at 32, the fifth
    // value.
    ASSERT_EQ(raw.readRawData(read, 8, ZV_OFFSET_APPEND), 0);
    EXPECT_EQ(read[0], 5.5);
    logcapture::clear();
    // Only 8 of the 16 bytes exist behind offset 40. A short read is a failure, not a partial
    // success.
    EXPECT_EQ(raw.readRawData(read, 16, 40), ZV_ERR_READ_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot read from file (" + file + ", rc=-2).");
    EXPECT_EQ(raw.writeRawData(read, 8, 0), ZV_ERR_WRITE_FILE); // opened for reading only
    raw.close();

    // Through the manager: the format makes the object, which loads itself.
    EXPECT_EQ(mgr.frameCountInFile(file.c_str()), 0u); // the object reads no ".bmf" header
    // Frame indexes start at 0, so index 1 is the frame with 3.5 and 4.5.
    zv::IMpxFrame* frame = mgr.loadFrame(file.c_str(), 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->dataDouble()[0], 3.5);
    EXPECT_EQ(frame->dataDouble()[1], 4.5);
    // One object stays with the manager while the frame is in use; the zero count near the end of
    // the test shows that neither destroyed nor failed loads leave any behind.
    EXPECT_EQ(mgr.getDataCount(), 1u);
    frame->destroy();
    zv::IData* loaded = mgr.loadData(file.c_str(), 0);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->frameCount(), 3u);
    // The cast holds because createData() makes nothing but RawMulti objects.
    EXPECT_EQ(static_cast<RawMulti*>(loaded)->loads, 1);
    loaded->destroy();

    // A format that makes nothing, and one whose object cannot load the file.
    format.failCreate = true;
    logcapture::clear();
    EXPECT_EQ(mgr.loadData(file.c_str(), 0), nullptr);
    EXPECT_EQ(logcapture::last(), "Creating data failed.");
    format.failCreate = false;
    std::vector<uint8_t> cut = bytes;
    // Half a double is missing: 44 bytes are two whole frames and 12 bytes over.
    cut.resize(cut.size() - 4);
    writeBytes(path("cut.zrd"), cut);
    logcapture::clear();
    EXPECT_EQ(mgr.loadFrame(path("cut.zrd").c_str(), 2), nullptr);
    EXPECT_TRUE(logcapture::has("Loading data from file " + path("cut.zrd") + " failed."));
    EXPECT_EQ(mgr.loadData(path("cut.zrd").c_str(), 0), nullptr);
    EXPECT_EQ(mgr.getDataCount(), 0u);
    // The format object is a local of this test while the manager belongs to the fixture and
    // outlives it, so it is taken out here. The same file can then no longer be loaded.
    mgr.unregisterDataFormat(kFormatId, &format);
    EXPECT_EQ(mgr.loadData(file.c_str(), 0), nullptr);
}

TEST_F(RawDataFile, TransfersMoveEveryByteOrFail)
{
    zv::BinaryMultiMpxFrame data(0);
    zv::ZarvoRawDataFile raw(&mgr, &data);
    const std::string file = path("big.zrd");
    logcapture::clear();
    // Nothing has been opened yet, so the transfer is refused with the open error.
    EXPECT_EQ(raw.writeRawData("x", 1, 0), ZV_ERR_OPEN_FILE);
    ASSERT_EQ(raw.open(file.c_str(), true), 0);
    // A transfer of zero bytes counts as an error in both directions, logged with rc=-1.
    EXPECT_EQ(raw.writeRawData("x", 0, 0), ZV_ERR_WRITE_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot write to file (" + file + ", rc=-1).");
    char none;
    EXPECT_EQ(raw.readRawData(&none, 0, 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot read from file (" + file + ", rc=-1).");
    EXPECT_EQ(raw.writeRawData(nullptr, 4, 0), ZV_ERR_INVALID_ARG);
    // The data start of 57 added to the largest 64-bit offset would overflow, and the expected
    // answer is a seek error.
    EXPECT_EQ(raw.writeRawData("x", 1, INT64_MAX), ZV_ERR_SEEK_FILE);

    // Exactly one piece and a piece and a bit.
    std::vector<uint8_t> piece(zv::ZarvoRawDataFile::kPiece + 3);
    // Neighbouring bytes differ by 7 modulo 256, so a lost, zeroed or shifted byte shows up in the
    // comparison.
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(raw.writeRawData(piece.data(), zv::ZarvoRawDataFile::kPiece, 0), 0);
    // Starts at 0 again and covers the first write, so the size must end up as kPiece + 3 and not
    // as the sum of both.
    ASSERT_EQ(raw.writeRawData(piece.data(), piece.size(), 0), 0);
    raw.close();
    ASSERT_EQ(raw.open(file.c_str(), false), 0);
    EXPECT_EQ(raw.rawDataSize(), piece.size());
    std::vector<uint8_t> back(piece.size());
    ASSERT_EQ(raw.readRawData(back.data(), back.size(), 0), 0);
    EXPECT_EQ(back, piece);
}

TEST_F(RawDataFile, RefusesDamagedFiles)
{
    const std::vector<uint8_t> good = emptyHeader(kFormatId, "X");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int code;
        std::string message;
    };
    std::vector<Case> cases;
    // Overlays a few bytes of the valid header at one position and keeps the length, so a refusal
    // comes from that change alone. The replacement must fit inside the 57 bytes.
    auto variant = [&](const char* what, size_t at, std::vector<uint8_t> with, int code, const char* message) {
        std::vector<uint8_t> bytes = good;
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<long>(at));
        cases.push_back({what, bytes, code, message});
    };
    const std::string file = path("bad.zrd");
    const std::string invalid = "Invalid file format (" + file + ").";
    variant("eighth byte", 7, {0x0A}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("HEAD", 8, {'H', 'E', 'A', 'T'}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("header size 32", 12, {32, 0, 0, 0}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("header size 0", 12, {0, 0, 0, 0}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("header size past the file", 12, {34, 0, 0, 0}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("header size 4 GiB", 12, {0xFF, 0xFF, 0xFF, 0xFF}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    variant("parameter block size", 41, {9, 0, 0, 0}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    // Announces one parameter although the block holds none.
    variant("parameter count", 45, {1, 0, 0, 0}, ZV_ERR_FILE_FORMAT, invalid.c_str());
    cases.push_back({"empty", {}, ZV_ERR_READ_FILE, "Cannot read file (" + file + ")."});
    // Three matching bytes are a format error, whereas an empty file is a read error.
    cases.push_back({"signature only", {0x89, 'Z', 'R'}, ZV_ERR_FILE_FORMAT, invalid});
    // 20 bytes end right after the format number, before the name.
    cases.push_back({"no fields", std::vector<uint8_t>(good.begin(), good.begin() + 20), ZV_ERR_READ_FILE,
                     "Cannot read file (" + file + ")."});
    // 36 bytes end right before the version byte; the message for this case carries no file name.
    cases.push_back({"no version", std::vector<uint8_t>(good.begin(), good.begin() + 36), ZV_ERR_READ_FILE,
                     "Cannot read file."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file, c.bytes);
        // An existing file has its header checked in both modes, so opening for writing must
        // refuse the same damage with the same code.
        for (bool forWriting : {false, true}) {
            zv::ZarvoRawDataFile raw(&mgr, nullptr);
            logcapture::clear();
            EXPECT_EQ(raw.open(file.c_str(), forWriting), c.code);
            EXPECT_EQ(logcapture::last(), c.message);
            char byte;
            EXPECT_EQ(raw.readRawData(&byte, 1, 0), ZV_ERR_OPEN_FILE); // nothing left open
        }
        EXPECT_EQ(mgr.loadData(file.c_str(), 0), nullptr);
        EXPECT_EQ(mgr.frameCountInFile(file.c_str()), 0u);
    }
    // The unchanged header opens, which shows that the cases above failed because of their damage.
    writeBytes(file, good);
    zv::ZarvoRawDataFile raw(&mgr, nullptr);
    EXPECT_EQ(raw.open(file.c_str(), false), 0);
    EXPECT_EQ(raw.rawDataSize(), 0u);

    logcapture::clear();
    EXPECT_EQ(raw.open(path("missing.zrd").c_str(), false), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(logcapture::last(), "File " + path("missing.zrd") + " does not exist.");
    // A new file needs a data object to describe in its header. The refusal must come before the
    // file is created, as the last check confirms.
    EXPECT_EQ(raw.open(path("new.zrd").c_str(), true), ZV_ERR_READ_FILE);
    EXPECT_EQ(logcapture::last(), "IData cannot be NULL for saving.");
    EXPECT_FALSE(dmtest::exists(path("new.zrd")));
}

} // namespace
