// Binary multi-frames: the buffer, ".bmf" files byte for byte, appending, the ".info" file,
// reading frames back and refusing damaged files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/binarymultiframe.h"
#include "datamgr.h"
#include "logcapture.h"
#include "testutil.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace {

using dmtest::putU32;
using dmtest::readBytes;
using dmtest::readText;
using dmtest::writeBytes;

// Each test builds a multi-frame through the fixture's manager or on the stack, then compares
// files byte for byte against a header rebuilt here plus slices of the raw buffer. A file is a
// 13-byte header (width, height, prefix size, pixel type) followed by equal records of prefix and
// pixels. Objects from makeFilled belong to the test, which has to destroy them.
class BinaryMultiFrame : public dmtest::ScratchTest {
protected:
    // A 3 x 2 u16 multi-frame with a 2-byte prefix per frame (14-byte records) whose buffer
    // holds capacity records of counting bytes.
    zv::IBinaryMultiMpxFrame* makeFilled(uint64_t frames, uint64_t capacity)
    {
        zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
        // The checks in this helper are EXPECT because ASSERT returns without a value and so
        // cannot be used in a function that returns a pointer.
        EXPECT_EQ(multi->init(3, 2, DT_U16, capacity * 14, 2), 0);
        // At most 5 records of 14 bytes are asked for, so the 70 counting values stay distinct and
        // a record written from the wrong place shows up in a byte comparison.
        for (uint64_t i = 0; i < capacity * 14; ++i)
            multi->rawData()[i] = static_cast<uint8_t>(i);
        // The count may be lower than the capacity. The bytes behind it are filled already, so a
        // test can add frames later just by raising the count.
        EXPECT_EQ(multi->setFrameCount(frames), 0);
        return multi;
    }

    // Builds the 13 bytes at the start of a file: three 4-byte numbers and one type byte. The
    // offset is the size of the prefix in front of each frame's pixels, not a position in the
    // file.
    std::vector<uint8_t> header(uint32_t w, uint32_t h, uint32_t offset, uint8_t type)
    {
        std::vector<uint8_t> bytes;
        putU32(bytes, w);
        putU32(bytes, h);
        putU32(bytes, offset);
        bytes.push_back(type);
        return bytes;
    }

    // The test framework builds a new fixture for each test, so identifiers and object counts
    // start afresh and tests can compare them with fixed numbers.
    zv::DataMgr mgr;
};

TEST_F(BinaryMultiFrame, SavesHeaderAndRecordsAndAppendsOnlyNewFrames)
{
    zv::IBinaryMultiMpxFrame* multi = makeFilled(3, 5);
    const std::string file = path("run.bmf");
    ASSERT_EQ(multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    EXPECT_EQ(multi->savedFrameCount(), 3u);

    std::vector<uint8_t> expected = header(3, 2, 2, DT_U16);
    const uint8_t* raw = multi->rawData();
    // The records are copied with their prefixes: 3 * 14 = 42 bytes, which makes a file of 13 + 42
    // = 55 bytes.
    expected.insert(expected.end(), raw, raw + 3 * 14);
    EXPECT_EQ(readBytes(file), expected);
    EXPECT_EQ(readText(file + ".info"), "[File Meta Data]\n\n");

    // Items added later stay out of the side file, which is written only once.
    multi->addMetaData("Late", "", DT_U32, "\1\0\0\0", 4);
    // Five is the most this buffer allows, 70 / 14. The pointer taken from rawData before is used
    // again below, so raising the count must leave the buffer where it is.
    ASSERT_EQ(multi->setFrameCount(5), 0);
    ASSERT_EQ(multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    // The second save adds records 3 and 4, bytes 42 to 69 of the buffer, with no second header;
    // the file grows from 55 to 83 bytes.
    expected.insert(expected.end(), raw + 3 * 14, raw + 5 * 14);
    EXPECT_EQ(readBytes(file), expected);
    EXPECT_EQ(readText(file + ".info"), "[File Meta Data]\n\n");
    // Nothing new: nothing written.
    ASSERT_EQ(multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    EXPECT_EQ(readBytes(file).size(), expected.size());
    // The count can be checked from the size: (83 - 13) / 14 = 5. The object and the manager have
    // to agree on it.
    EXPECT_EQ(multi->getCountInFile(file.c_str()), 5u);
    EXPECT_EQ(mgr.frameCountInFile(file.c_str()), 5u);

    // A fresh start after clear rewrites the file.
    multi->clear();
    EXPECT_EQ(multi->frameCount(), 0u);
    // The saved count decides whether a save appends or starts anew. Back at 0, the next save
    // replaces the 83 bytes with 13 + 14 = 27.
    EXPECT_EQ(multi->savedFrameCount(), 0u);
    ASSERT_EQ(multi->setFrameCount(1), 0);
    ASSERT_EQ(multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    EXPECT_EQ(readBytes(file).size(), 13u + 14u);
    multi->destroy();
}

// Items come out sorted by name, not in the order they were added, and descriptions are left out.
// The number of values on a line follows from the byte size divided by the size of the type.
TEST_F(BinaryMultiFrame, InfoFileValueTexts)
{
    zv::IBinaryMultiMpxFrame* multi = makeFilled(1, 1);
    const double dbl[] = {0.1, 1e20, 2.5};
    const float flt = 0.1f;
    const int16_t i16[] = {-3, 4};
    // This value does not fit a signed 32-bit number, and the next one is the largest unsigned
    // 64-bit number, so printing either as signed would give a negative text.
    const uint32_t u32 = 4000000000u;
    const uint64_t u64 = 18446744073709551615ull;
    const int64_t i64 = -9000000000ll;
    const uint8_t byte = 200;
    // A DT_BOOL item takes 4 bytes, hence the int32_t.
    const int32_t flag = 1;
    std::vector<char> big(1000, 'x');
    // Just 8 of the array's 24 bytes are passed, so one value is printed. The next item passes all
    // 24 and prints three.
    multi->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &dbl[0], 8);
    multi->addMetaData("Doubles", "", DT_DOUBLE, dbl, sizeof(dbl));
    multi->addMetaData("Float", "", DT_FLOAT, &flt, 4);
    multi->addMetaData("I16", "", DT_I16, i16, 4);
    multi->addMetaData("U32", "", DT_U32, &u32, 4);
    multi->addMetaData("U64", "", DT_U64, &u64, 8);
    multi->addMetaData("I64", "", DT_I64, &i64, 8);
    multi->addMetaData("Byte", "", DT_BYTE, &byte, 1);
    multi->addMetaData("Bool", "", DT_BOOL, &flag, 4);
    // The six characters come without a closing zero, so the text length has to be taken from the
    // item's size.
    multi->addMetaData("Text", "", DT_CHAR, "chip A", 6);
    // The eight bytes are W5, a zero, junk and the literal's closing zero. The printed text stops
    // at the first zero.
    multi->addMetaData("Name", "", DT_STRING, "W5\0junk", 8);
    // An item of 1000 bytes is missing from the side file, while the 999 bytes of the next one are
    // written in full. That is the exact limit.
    multi->addMetaData("Big", "", DT_CHAR, big.data(), big.size());
    multi->addMetaData("Max", "", DT_CHAR, big.data(), 999);
    const std::string file = path("meta.bmf");
    ASSERT_EQ(multi->save(file.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    EXPECT_EQ(readText(file + ".info"), "[File Meta Data]\n"
                                        "Acq time:0.1\n"
                                        "Bool:1\n"
                                        "Byte:200\n"
                                        "Doubles:0.1 1e+20 2.5\n"
                                        "Float:0.100000\n"
                                        "I16:-3 4\n"
                                        "I64:-9000000000\n"
                                        "Max:" + std::string(999, 'x') + "\n"
                                        "Name:W5\n"
                                        "Text:chip A\n"
                                        "U32:4000000000\n"
                                        "U64:18446744073709551615\n"
                                        "\n");
    multi->destroy();
}

TEST_F(BinaryMultiFrame, FramesInMemoryAndAsFrameObjects)
{
    zv::IBinaryMultiMpxFrame* multi = makeFilled(2, 3);
    // Record 1 starts at byte 14 and its pixels follow the 2-byte prefix, so the pointer is at
    // byte 16.
    EXPECT_EQ(multi->frameData(1), multi->rawData() + 14 + 2);
    logcapture::clear();
    // The buffer has room for a third record, but the index is checked against the frame count, 2,
    // and not against the capacity.
    EXPECT_EQ(multi->frameData(2), nullptr);
    EXPECT_EQ(logcapture::last(), "Invalid frame index (2 > 2)");
    // Four records need 56 bytes and the buffer has 42. The refused call leaves the count as it
    // was.
    EXPECT_EQ(multi->setFrameCount(4), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(multi->frameCount(), 2u);

    const double acq = 0.25;
    multi->addMetaData("Acq time", "mine", DT_DOUBLE, &acq, 8);
    multi->addMetaData("Chip", "chip id", DT_CHAR, "W5", 2);
    zv::IMpxFrame* frame = multi->asIMpxFrame(1);
    // u16 is not a frame type.
    EXPECT_EQ(frame, nullptr);

    zv::IBinaryMultiMpxFrame* doubles = mgr.createBinaryMultiFrame();
    ASSERT_EQ(doubles->init(2, 1, DT_DOUBLE, 3 * 16, 0), 0);
    const double values[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(doubles->rawData(), values, sizeof(values));
    ASSERT_EQ(doubles->setFrameCount(3), 0);
    doubles->addMetaData("Acq time", "mine", DT_DOUBLE, &acq, 8);
    doubles->addMetaData("Chip", "chip id", DT_CHAR, "W5", 2);
    const uint32_t before = mgr.getDataCount();
    // A frame is 2 * 8 = 16 bytes, so frame 2 starts at values[4] and holds 5 and 6.
    frame = doubles->asIMpxFrame(2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(mgr.getDataCount(), before + 1);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(frame->dataDouble()[0], 5);
    EXPECT_EQ(frame->dataDouble()[1], 6);
    EXPECT_EQ(frame->acqTime(), 0.25);
    // The multi-frame's item supplies the value, but the frame keeps its own description rather
    // than "mine". An item it does not know, such as Chip, is added to it.
    EXPECT_STREQ(frame->metaData("Acq time")->desc(), "Acquisition time [s]");
    EXPECT_EQ(frame->startTime(), 0);
    EXPECT_EQ(frame->metaData("Chip")->size(), 2u);
    EXPECT_FALSE(frame->isLocked());
    // Each call creates another registered frame with its own identifier, and the caller has to
    // destroy each one.
    zv::IMpxFrame* again = doubles->asIMpxFrame(2);
    EXPECT_NE(again->dataID(), frame->dataID());
    again->destroy();
    frame->destroy();

    // Without a manager there is nothing to create the frame with.
    zv::BinaryMultiMpxFrame loose(0);
    ASSERT_EQ(loose.init(1, 1, DT_DOUBLE, 8, 0), 0);
    ASSERT_EQ(loose.setFrameCount(1), 0);
    EXPECT_EQ(loose.asIMpxFrame(0), nullptr);
    doubles->destroy();
    multi->destroy();
}

TEST_F(BinaryMultiFrame, ObjectRules)
{
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    EXPECT_EQ(multi->dataFormat(), uint32_t(ZV_DATAFORMAT_MULTIFRAME));
    EXPECT_EQ(multi->dataFormatUID(), 1575036003u);
    EXPECT_TRUE(multi->canCastToDataFormat(5));
    EXPECT_FALSE(multi->canCastToDataFormat(1));
    EXPECT_EQ(multi->multiFrameFormat(), 1u);
    // Locking reports success without taking effect, so callers cannot learn from the result that
    // they hold the object. Setting an identifier below is accepted and ignored in the same way.
    EXPECT_EQ(multi->lock(0), 0);
    EXPECT_FALSE(multi->isLocked());
    EXPECT_EQ(multi->unlock(), 0);
    const uint32_t id = multi->dataID();
    EXPECT_EQ(multi->setDataID(5), 0);
    EXPECT_EQ(multi->dataID(), id);
    EXPECT_EQ(multi->init(1, 1, DT_UNKNOWN, 8, 0), ZV_ERR_INVALID_ARG);
    // A null path counts as success here, whereas load refuses a null path with an error.
    EXPECT_EQ(multi->save(nullptr, ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    logcapture::clear();
    EXPECT_EQ(multi->save(path("x.bmf").c_str(), 4, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Unsupported file type (4).");
    EXPECT_EQ(multi->addMetaData("a", "", 12, nullptr, 0), ZV_ERR_INVALID_ARG);
    // Null data with a size is accepted and still gives an item of 4 bytes, as the message about
    // the 2-byte buffer below shows.
    EXPECT_EQ(multi->addMetaData("a", "", DT_U32, nullptr, 4), 0);
    EXPECT_EQ(multi->addMetaData("a", "", DT_U32, nullptr, 4), ZV_ERR_ALREADY_EXISTS);
    uint8_t small[2];
    EXPECT_EQ(multi->metaDataRaw("a", small, 2), ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(logcapture::last(), "Buffer size is small 2 < 4");
    // Size 0 empties the item but does not remove it: it is still found by name.
    EXPECT_EQ(multi->setMetaDataRaw("a", small, 0), 0);
    EXPECT_EQ(multi->metaData("a")->size(), 0u);
    EXPECT_EQ(multi->metaData("b"), nullptr);
    EXPECT_EQ(logcapture::last(), "Frame metaData with name b not found.");
    multi->incRefCount();
    EXPECT_EQ(multi->refCount(), 2u);
    // The destroy call gives up one of two references and returns -1 because one is left. The
    // object stays registered until decRefCount drops the last, after which the pointer must not
    // be used.
    EXPECT_EQ(multi->destroy(), -1);
    EXPECT_EQ(mgr.getDataCount(), 1u);
    multi->decRefCount();
    EXPECT_EQ(mgr.getDataCount(), 0u);
}

TEST_F(BinaryMultiFrame, LoadsFramesFromFileThroughTheManager)
{
    std::vector<uint8_t> bytes = header(2, 1, 4, DT_U32);
    for (uint32_t frame = 0; frame < 3; ++frame) {
        putU32(bytes, 0xAAAAAAAA); // prefix
        // The pixels are 1 and 2, 11 and 12, 21 and 22, so a value tells which frame and which
        // pixel was read.
        putU32(bytes, 10 * frame + 1);
        putU32(bytes, 10 * frame + 2);
    }
    // A record is 4 + 2 * 4 = 12 bytes, so the file has 13 + 36 + 5 = 54 and (54 - 13) / 12 gives
    // 3 frames with 5 bytes over.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5}); // a partial record is ignored
    const std::string file = path("in.bmf");
    writeBytes(file, bytes);
    EXPECT_EQ(mgr.frameCountInFile(file.c_str()), 3u);
    EXPECT_EQ(mgr.dataCountInFile(file.c_str()), 3u);

    zv::IMpxFrame* frame = mgr.loadFrame(file.c_str(), 2);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 2u);
    EXPECT_EQ(frame->height(), 1u);
    EXPECT_EQ(frame->dataU32()[0], 21u);
    EXPECT_EQ(frame->dataU32()[1], 22u);
    EXPECT_EQ(frame->acqTime(), 0);
    EXPECT_TRUE(frame->hasMetaData("Start time"));
    zv::IData* data = mgr.loadData(file.c_str(), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->asIMpxFrame(0)->dataU32()[0], 1u);
    EXPECT_EQ(mgr.getDataCount(), 2u);
    EXPECT_EQ(mgr.loadFrame(file.c_str(), 3), nullptr);
    EXPECT_EQ(mgr.getDataCount(), 2u);
    data->destroy();
    frame->destroy();

    zv::BinaryMultiMpxFrame attached(0);
    // Loading into an object attaches it to the file: geometry and count are taken now, and
    // frameData reads a frame's record when asked for it.
    ASSERT_EQ(attached.load(file.c_str(), 0), 0);
    EXPECT_EQ(attached.frameCount(), 3u);
    EXPECT_EQ(attached.frameType(), DT_U32);
    uint8_t* pixels = attached.frameData(1);
    ASSERT_NE(pixels, nullptr);
    uint32_t value;
    std::memcpy(&value, pixels, 4);
    EXPECT_EQ(value, 11u);
    // The buffer holds the last frame read: an attached object cannot be saved elsewhere.
    EXPECT_EQ(attached.save(path("copy.bmf").c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), ZV_ERR_INVALID_ARG);

    // A file that shrank after attaching fails the read with a reported error.
    bytes.resize(13 + 12 + 5);
    writeBytes(file, bytes);
    logcapture::clear();
    EXPECT_EQ(attached.frameData(2), nullptr);
    EXPECT_EQ(logcapture::last(), "Cannot read frame 2 from file " + file + ".");
}

TEST_F(BinaryMultiFrame, RefusesDamagedFiles)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
        int code;
    };
    // 65536 * 65536 pixels are 2^32, which wraps to 0 in 32 bits. The size has to be computed in
    // wider numbers to be refused.
    std::vector<uint8_t> huge = header(65536, 65536, 0, DT_U64);
    // About 2^67 bytes do not fit even 64 bits, so the check cannot rest on a plain product.
    std::vector<uint8_t> overflow = header(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, DT_U64);
    // The prefix of 4294967287 bytes plus one 8-byte pixel gives 4294967295, one below 4 GiB.
    std::vector<uint8_t> justBelow = header(1, 1, 0xFFFFFFFF - 8 + 0, DT_DOUBLE);
    const Case cases[] = {
        {"empty", {}, "File is empty.", ZV_ERR_FILE_FORMAT},
        {"short header", {1, 0, 0, 0, 1}, "Invalid file.", ZV_ERR_FILE_FORMAT},
        {"type 12", header(1, 1, 0, 12), "Invalid file.", ZV_ERR_FILE_FORMAT},
        {"type 255", header(1, 1, 0, 255), "Invalid file.", ZV_ERR_FILE_FORMAT},
        {"record of 4 GiB", huge, "Invalid file.", ZV_ERR_FILE_FORMAT},
        {"record overflows", overflow, "Invalid file.", ZV_ERR_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("bad.bmf");
        writeBytes(file, c.bytes);
        zv::BinaryMultiMpxFrame multi(0);
        // A valid geometry is set first so that the width check can show that a failed load
        // changes nothing.
        ASSERT_EQ(multi.init(7, 7, DT_I16, 0, 0), 0);
        logcapture::clear();
        EXPECT_EQ(multi.load(file.c_str(), 0), c.code);
        EXPECT_EQ(logcapture::last(), c.message);
        // The earlier geometry stays.
        EXPECT_EQ(multi.width(), 7u);
        EXPECT_EQ(multi.getCountInFile(file.c_str()), 0u);
        EXPECT_EQ(mgr.loadFrame(file.c_str(), 0), nullptr);
    }
    // The largest record below 4 GiB is accepted; a file without whole records counts 0.
    writeBytes(path("edge.bmf"), justBelow);
    zv::BinaryMultiMpxFrame edge(0);
    EXPECT_EQ(edge.load(path("edge.bmf").c_str(), 0), 0);
    EXPECT_EQ(edge.frameCount(), 0u);

    zv::BinaryMultiMpxFrame multi(0);
    logcapture::clear();
    // A missing file is reported just like an empty one, with the same code and message.
    EXPECT_EQ(multi.load(path("missing.bmf").c_str(), 0), ZV_ERR_FILE_FORMAT);
    EXPECT_EQ(logcapture::last(), "File is empty.");
    EXPECT_EQ(multi.load(nullptr, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Filename cannot be NULL");

    // A record cut short at the end of a file is not a frame.
    std::vector<uint8_t> truncated = header(4, 1, 0, DT_I16);
    // Four 2-byte pixels make 8-byte records. The 11 bytes give one whole frame and 3 bytes of a
    // second, so index 1 must not load.
    truncated.insert(truncated.end(), {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6});
    writeBytes(path("cut.bmf"), truncated);
    EXPECT_EQ(mgr.frameCountInFile(path("cut.bmf").c_str()), 1u);
    zv::IMpxFrame* frame = mgr.loadFrame(path("cut.bmf").c_str(), 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->dataI16()[3], 4);
    frame->destroy();
    EXPECT_EQ(mgr.loadFrame(path("cut.bmf").c_str(), 1), nullptr);
}

TEST_F(BinaryMultiFrame, WriteErrorsAreReportedAndNothingCountsAsSaved)
{
    zv::IBinaryMultiMpxFrame* multi = makeFilled(2, 2);
    // A first save replaces the file: a device at the name (here through a link) is no file
    // to replace and is refused, the link and the device left as they are.
    const std::string full = path("full.bmf");
    // This device can be opened for writing, so the refusal has to come from a check of what the
    // name leads to, not from a failed open.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    logcapture::clear();
    EXPECT_EQ(multi->save(full.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), ZV_ERR_OPEN_FILE);
    // A failed save leaves the saved count at 0, so a later save would still start with the first
    // frame.
    EXPECT_EQ(multi->savedFrameCount(), 0u);
    EXPECT_EQ(logcapture::last(), "Cannot open file " + full + " (Not a regular file).");
    // This test looks at the link itself and does not follow it, so it would notice the link being
    // replaced by a file.
    EXPECT_TRUE(std::filesystem::is_symlink(full));
    logcapture::clear();
    const std::string nowhere = path("no/such/dir/x.bmf");
    EXPECT_EQ(multi->save(nowhere.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(logcapture::last(), "Cannot open file " + nowhere + " (No such file or directory).");
    multi->destroy();
}

} // namespace
