// Frame files that the core's data manager writes, read by the processing library's readers
// with the same pixels, metadata and times, and the reverse: frames the library saves load in
// the core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "framefiles.h"
#include "procfixture.h"
#include "zv/IMultiMpxFrame.h"

namespace {

// Every metadata type with values that survive the descriptor's text forms.
void addEveryItem(zv::IMpxFrame* frame)
{
    // Six characters and two zero bytes. sizeof passes all eight, so the padding has to survive
    // the file as well.
    const char chars[8] = "a text";
    const uint8_t bytes[3] = {0, 7, 255};
    const int16_t i16[2] = {-30000, 5};
    // The large values in these arrays do not fit the signed type of the same width, or 32 bits
    // for the 64-bit one, so a parser that uses too narrow a type is caught.
    const uint16_t u16[2] = {65535, 1};
    const int32_t i32[2] = {-2000000000, 3};
    const uint32_t u32[1] = {4000000000u};
    const uint64_t u64[2] = {1ULL << 60, 9};
    const float f[2] = {0.5f, -2.25f};
    const double d[3] = {0.25, -1e-9, 12345.5};
    // DT_BOOL items take four bytes per value, so three flags make 12 bytes.
    const int32_t b[3] = {1, 0, 1};
    const char text[16] = "string item 16";
    frame->addMetaData("Char", "chars", DT_CHAR, chars, sizeof chars);
    frame->addMetaData("Byte", "bytes", DT_BYTE, bytes, sizeof bytes);
    frame->addMetaData("I16", "", DT_I16, i16, sizeof i16);
    frame->addMetaData("U16", "u16 values", DT_U16, u16, sizeof u16);
    frame->addMetaData("I32", "i32", DT_I32, i32, sizeof i32);
    frame->addMetaData("U32", "u32", DT_U32, u32, sizeof u32);
    frame->addMetaData("U64", "u64", DT_U64, u64, sizeof u64);
    frame->addMetaData("Float", "float", DT_FLOAT, f, sizeof f);
    frame->addMetaData("Double", "double", DT_DOUBLE, d, sizeof d);
    frame->addMetaData("Bool", "bools", DT_BOOL, b, sizeof b);
    frame->addMetaData("String", "text", DT_STRING, text, sizeof text);
}

// Compares the items byte for byte with a second copy of the values in addEveryItem. The two lists
// have to be changed together.
void expectEveryItem(const FrameMetaDataMap& meta)
{
    auto bytesOf = [&](const char* name) {
        auto it = meta.find(name);
        EXPECT_NE(it, meta.end()) << name;
        // A missing item is reported once and gives an empty string, so the end iterator is never
        // dereferenced and the other items are still checked.
        if (it == meta.end())
            return std::string();
        // The explicit length keeps zero bytes inside the string; without it the comparison would
        // stop at the first one.
        return std::string(static_cast<const char*>(it->second->data()), it->second->size());
    };
    auto raw = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
    const char chars[8] = "a text";
    const uint8_t bytes[3] = {0, 7, 255};
    const int16_t i16[2] = {-30000, 5};
    const uint16_t u16[2] = {65535, 1};
    const int32_t i32[2] = {-2000000000, 3};
    const uint32_t u32[1] = {4000000000u};
    const uint64_t u64[2] = {1ULL << 60, 9};
    const float f[2] = {0.5f, -2.25f};
    const double d[3] = {0.25, -1e-9, 12345.5};
    const int32_t b[3] = {1, 0, 1};
    char text[16] = "string item 16";
    EXPECT_EQ(bytesOf("Char"), raw(chars, 8));
    EXPECT_EQ(bytesOf("Byte"), raw(bytes, 3));
    EXPECT_EQ(bytesOf("I16"), raw(i16, 4));
    EXPECT_EQ(bytesOf("U16"), raw(u16, 4));
    EXPECT_EQ(bytesOf("I32"), raw(i32, 8));
    EXPECT_EQ(bytesOf("U32"), raw(u32, 4));
    EXPECT_EQ(bytesOf("U64"), raw(u64, 16));
    EXPECT_EQ(bytesOf("Float"), raw(f, 8));
    EXPECT_EQ(bytesOf("Double"), raw(d, 24));
    EXPECT_EQ(bytesOf("Bool"), raw(b, 12));
    EXPECT_EQ(bytesOf("String"), raw(text, 16));
    // at() throws for a missing key, and bytesOf has already reported that case.
    if (meta.count("U16"))
        EXPECT_STREQ(meta.at("U16")->desc(), "u16 values");
    if (meta.count("Double"))
        EXPECT_EQ(meta.at("Double")->type(), DT_DOUBLE);
}

// Gives the frame's own pixel buffer for a byte comparison. Types without a case fall through to
// the double buffer, so a test that uses another type needs a case here, and in frame() and
// doubles() too.
const void* rawPixels(zv::IMpxFrame* f)
{
    switch (f->frameType()) {
    case DT_I16: return f->dataI16();
    case DT_U32: return f->dataU32();
    case DT_U64: return f->dataU64();
    default: return f->dataDouble();
    }
}

// Gives each test its own folder and data manager. Members are destroyed in reverse order, so the
// manager goes before the folder. Frames made through frame() are released by the tests with
// destroy().
class CoreFrameFiles : public ::testing::Test {
protected:
    zv::IMpxFrame* frame(uint32_t w, uint32_t h, uint8_t type, int seed)
    {
        zv::IMpxFrame* f = mgr.createFrame(w, h, type);
        for (uint32_t i = 0; i < w * h; ++i) {
            // With seed 0, pixel 0 is zero and pixel 1 is 1; with seed 1, pixel 0 is 1 and pixel 2
            // is zero. The zeros move with the seed, so mixed-up frames are noticed.
            const int v = (i * 7 + seed) % 5 == 0 ? 0 : int(i % 1000) + seed; // sparse frames keep zeros
            switch (type) {
            // Each type gets values that a narrower or unsigned one would lose: negative numbers
            // here, then values above 16 bits, values above 32 bits, and halves.
            case DT_I16: f->dataI16()[i] = int16_t(-v); break;
            case DT_U32: f->dataU32()[i] = uint32_t(v) * 100000u; break;
            case DT_U64: f->dataU64()[i] = uint64_t(v) << 35; break;
            default: f->dataDouble()[i] = v * 0.5; break;
            }
        }
        // Eighths and whole seconds are exact in binary, so the tests can compare the times with
        // plain equality.
        f->setAcqTime(0.125 * (seed + 1));
        f->setStartTime(100.0 + seed);
        return f;
    }
    // Converts the pixels to double, the form in which FrameFiles hands them out. The 64-bit
    // values from frame() are small numbers shifted by 35 bits, so the conversion loses nothing.
    static std::vector<double> doubles(zv::IMpxFrame* f)
    {
        std::vector<double> out(f->size());
        for (size_t i = 0; i < out.size(); ++i) {
            switch (f->frameType()) {
            case DT_I16: out[i] = f->dataI16()[i]; break;
            case DT_U32: out[i] = f->dataU32()[i]; break;
            case DT_U64: out[i] = double(f->dataU64()[i]); break;
            default: out[i] = f->dataDouble()[i]; break;
            }
        }
        return out;
    }

    proctest::TempDir dir;
    zv::DataMgr mgr;
};

TEST_F(CoreFrameFiles, MultiFrameFilesInEveryFormAndLayout)
{
    // Each layout (full matrix, SPARSEX, SPARSEXY) appears once as text and once as binary, with
    // the pixel types spread over them; the last row adds 64-bit pixels.
    const struct {
        const char* name;
        uint32_t flags;
        uint8_t type;
    } cases[] = {
        {"a_matrix.zmf", 0, DT_U32},
        {"b_matrix.zmf", ZV_FRAMESAVE_BINARY, DT_I16},
        {"a_x.zmf", ZV_FRAMESAVE_SPARSEX, DT_DOUBLE},
        {"b_x.zmf", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEX, DT_U32},
        {"a_xy.zmf", ZV_FRAMESAVE_SPARSEXY, DT_I16},
        {"b_xy.zmf", ZV_FRAMESAVE_BINARY | ZV_FRAMESAVE_SPARSEXY, DT_DOUBLE},
        {"b_u64.zmf", ZV_FRAMESAVE_BINARY, DT_U64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        std::vector<zv::IMpxFrame*> frames;
        // All three frames are saved to one path, and each save adds a frame to the file, hence
        // the count of 3 below.
        for (int k = 0; k < 3; ++k) {
            zv::IMpxFrame* f = frame(12, 5, c.type, k);
            // Only the middle frame carries the extra items. Its description is longer than its
            // neighbours', so the last frame is found only if the reader steps over it correctly.
            if (k == 1)
                addEveryItem(f);
            ASSERT_EQ(f->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, c.flags), 0);
            frames.push_back(f);
        }
        // Two readers open the same file: ZmfFile gives pixels in their stored type with the
        // metadata, FrameFiles gives doubles and the times.
        ZmfFile zmf;
        ASSERT_EQ(zmf.open(path.c_str()), 0);
        ASSERT_EQ(zmf.frameCount(), 3u);
        FrameFiles front;
        ASSERT_EQ(front.openFile(path), 0);
        ASSERT_EQ(front.frameCount, 3u);
        for (unsigned k = 0; k < 3; ++k) {
            Buffer<unsigned char> raw;
            _DataType type = DT_UNKNOWN;
            unsigned w = 0, h = 0;
            FrameMetaDataMap meta;
            ASSERT_EQ(zmf.loadFrame(k, raw, type, w, h, meta), 0) << MpxFrameFile::mLastError;
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(w, 12u);
            EXPECT_EQ(h, 5u);
            // Sparse files must come back as full matrices too: 12 x 5 pixels of DT_U32 make 240
            // bytes whatever the layout.
            ASSERT_EQ(raw.size, 60u * sizeofType[c.type]);
            // Leaves out one case, the text file of doubles (a_x.zmf). Its pixels are still
            // compared as values through front below.
            if (c.type != DT_DOUBLE || (c.flags & ZV_FRAMESAVE_BINARY))
                EXPECT_EQ(std::memcmp(raw.data, rawPixels(frames[k]), raw.size), 0);
            if (k == 1)
                expectEveryItem(meta);
            double v = 0;
            ASSERT_TRUE(metaDataDouble(meta, "Acq time", &v));
            EXPECT_EQ(v, 0.125 * (k + 1));
            // Empties the map, so every check on its items has to come before this call.
            clearMetaData(meta);

            ASSERT_EQ(front.loadFrame(k), 0);
            EXPECT_EQ(front.width, 12u);
            EXPECT_EQ(front.height, 5u);
            EXPECT_EQ(front.acqTime, 0.125 * (k + 1));
            EXPECT_EQ(front.startTime, 100.0 + k);
            const std::vector<double> expected = doubles(frames[k]);
            ASSERT_EQ(front.frameData.size, expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(front.frameData.data[i], expected[i]) << i;
        }
        // Index 3 is one past the last frame. FrameFiles answers -11 here and for the other file
        // types below, while the single-format readers have codes of their own.
        EXPECT_EQ(front.loadFrame(3), -11);
        // The frames live until here because the loop above compares the files with their pixels.
        for (zv::IMpxFrame* f : frames)
            f->destroy();
    }
}

// The second file is saved without a descriptor, so the reader has to get the 4 x 3 size without
// one. The loop checks only size and pixels, which both files must give.
TEST_F(CoreFrameFiles, SingleTextFramesWithAndWithoutDescriptor)
{
    zv::IMpxFrame* f = frame(4, 3, DT_U32, 2);
    ASSERT_EQ(f->save(dir.file("single.txt").c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);
    ASSERT_EQ(f->save(dir.file("bare.txt").c_str(), ZV_FTYPE_ASCII_FRAME, ZV_FRAMESAVE_NODSC), 0);
    for (const char* name : {"single.txt", "bare.txt"}) {
        SCOPED_TRACE(name);
        FrameFiles front;
        ASSERT_EQ(front.openFile(dir.file(name)), 0);
        ASSERT_EQ(front.frameCount, 1u);
        ASSERT_EQ(front.loadFrame(0), 0) << MpxFrameFile::mLastError;
        EXPECT_EQ(front.width, 4u);
        EXPECT_EQ(front.height, 3u);
        const std::vector<double> expected = doubles(f);
        EXPECT_EQ(std::vector<double>(front.frameData.data, front.frameData.data + front.frameData.size), expected);
        EXPECT_EQ(front.loadFrame(1), -11);
    }
    f->destroy();
}

// Saves two binary frames and one text frame with ZmfFile and loads them with the core's data
// manager.
TEST_F(CoreFrameFiles, LibrarySavedFramesLoadInTheCore)
{
    const std::string path = dir.file("ours.zmf");
    proctest::writeText(path, "");
    ZmfFile zmf;
    ASSERT_EQ(zmf.open(path.c_str()), 0);
    std::vector<uint32_t> pixels(20);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint32_t(i * i);
    // The small value becomes zero if the descriptor is written with a fixed number of decimals;
    // the text check below expects 3e-07.
    const double acq = 0.5, small = 3e-7;
    const int32_t flags[2] = {1, 0};
    const char text[6] = "hello";
    FrameMetaDataMap meta;
    putMetaData(meta, new FrameMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8));
    putMetaData(meta, new FrameMetaData("Small", "tiny", DT_DOUBLE, &small, 8));
    putMetaData(meta, new FrameMetaData("Flags", "", DT_BOOL, flags, 8));
    putMetaData(meta, new FrameMetaData("Text", "t", DT_CHAR, text, 6));
    const unsigned saves[] = {0, MpxFrameFile::SAVE_APPEND};
    // Binary data: the first save starts the set (the empty file is replaced), the next appends.
    ASSERT_EQ(zmf.saveFrame(pixels.data(), DT_U32, saves[0], 5, 4, meta), 0);
    // Frame 0 keeps 9 at this pixel and frame 1 gets 77, so the check in the core tells which of
    // the two it loaded.
    pixels[3] = 77;
    ASSERT_EQ(zmf.saveFrame(pixels.data(), DT_U32, saves[1], 5, 4, meta), 0);
    EXPECT_EQ(zmf.frameCount(), 2u);
    clearMetaData(meta);
    // The descriptor starts with B and the frame count in nine digits, so the append must also
    // have updated the count written by the first save.
    EXPECT_EQ(proctest::readText(path + ".dsc").substr(0, 10), "B000000002");
    EXPECT_NE(proctest::readText(path + ".dsc").find("\"Small\" (\"tiny\"):\ndouble[1]\n3e-07 \n"),
              std::string::npos)
        << proctest::readText(path + ".dsc");

    EXPECT_EQ(mgr.frameCountInFile(path.c_str()), 2u);
    zv::IMpxFrame* back = mgr.loadFrame(path.c_str(), 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width(), 5u);
    EXPECT_EQ(back->height(), 4u);
    EXPECT_EQ(back->frameType(), DT_U32);
    EXPECT_EQ(back->dataU32()[3], 77u);
    EXPECT_EQ(back->dataU32()[19], 361u);
    EXPECT_EQ(back->acqTime(), 0.5);
    // Stops the test if the item is missing, since the lines below use the returned pointer at
    // once.
    ASSERT_TRUE(back->hasMetaData("Small"));
    double got = 0;
    std::memcpy(&got, back->metaData("Small")->data(), 8);
    EXPECT_EQ(got, small);
    ASSERT_TRUE(back->hasMetaData("Flags"));
    EXPECT_EQ(std::memcmp(back->metaData("Flags")->data(), flags, 8), 0);
    back->destroy();

    // A text frame of the library, in the core.
    const std::string txt = dir.file("ours.txt");
    proctest::writeText(txt, "");
    ZmfFile text1;
    ASSERT_EQ(text1.open(txt.c_str()), 0);
    std::vector<double> values = {0.5, 1.25, -3, 4};
    // Without SAVE_APPEND the frame starts a new set. The map was emptied above, so this frame is
    // saved with no metadata items.
    ASSERT_EQ(text1.saveFrame(values.data(), DT_DOUBLE, MpxFrameFile::SAVE_ASCII, 2, 2, meta), 0);
    zv::IMpxFrame* t = mgr.loadFrame(txt.c_str(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->frameType(), DT_DOUBLE);
    EXPECT_EQ(t->dataDouble()[2], -3.0);
    t->destroy();
}

// Saves three raw frames through the core, then reads them with BMFFile and with FrameFiles.
// Shape, times and the note are given once for the whole set.
TEST_F(CoreFrameFiles, BinaryMultiFramesWithTheirSideFile)
{
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    // Each frame takes 56 bytes: 8 bytes ahead of the pixels, then 24 pixels of 2 bytes. Three
    // frames need a buffer of 168.
    ASSERT_EQ(multi->init(6, 4, DT_I16, 3 * (8 + 48), 8), 0);
    // 13 is odd and the buffer is shorter than 256 bytes, so no two bytes are equal and a read
    // from a wrong offset cannot match.
    for (size_t i = 0; i < 3 * 56; ++i)
        multi->rawData()[i] = uint8_t(i * 13);
    ASSERT_EQ(multi->setFrameCount(3), 0);
    const double acq = 0.01, start = 100.5;
    multi->addMetaData("Acq time", "", DT_DOUBLE, &acq, 8);
    multi->addMetaData("Start time", "", DT_DOUBLE, &start, 8);
    multi->addMetaData("Note", "", DT_CHAR, "a:b", 3);
    const std::string path = dir.file("run.bmf");
    ASSERT_EQ(multi->save(path.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);

    BMFFile bmf;
    ASSERT_EQ(bmf.open(path.c_str()), 0);
    EXPECT_EQ(bmf.width, 6u);
    EXPECT_EQ(bmf.height, 4u);
    EXPECT_EQ(bmf.frameCount, 3u);
    std::vector<short> frame(24);
    double t0 = 0, t1 = 0;
    std::map<std::string, std::string> meta;
    ASSERT_EQ(bmf.loadFrame(2, frame.data(), frame.size(), &t0, &t1, meta), 0) << bmf.lastError();
    // Frame 2 starts at byte 112 and its pixels at 120; the 8 bytes between them must not reach
    // the caller.
    EXPECT_EQ(std::memcmp(frame.data(), multi->rawData() + 2 * 56 + 8, 48), 0);
    // Only the first start time is stored, and later frames add the acquisition time: 100.5 + 2 *
    // 0.01 = 100.52. The sum may round, hence the comparison with a tolerance.
    EXPECT_DOUBLE_EQ(t0, 100.52);
    EXPECT_EQ(t1, 0.01);
    EXPECT_EQ(meta["Note"], "a"); // the text after a second colon is not taken
    EXPECT_EQ(bmf.loadFrame(3, frame.data(), frame.size(), &t0, &t1), -1);

    FrameFiles front;
    ASSERT_EQ(front.openFile(path), 0);
    ASSERT_EQ(front.frameCount, 3u);
    ASSERT_EQ(front.loadFrame(1), 0);
    EXPECT_EQ(front.width, 6u);
    // Points into the buffer of multi, so multi may be destroyed only after the loop below.
    const short* values = reinterpret_cast<const short*>(multi->rawData() + 56 + 8);
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(front.frameData.data[i], double(values[i])) << i;
    EXPECT_DOUBLE_EQ(front.startTime, 100.51);
    EXPECT_EQ(front.loadFrame(3), -11);
    multi->destroy();
}

// Appends three frames with two nonzero pixels each to one log, then reads them with PlogFile and
// with FrameFiles, which treat unlisted pixels differently.
TEST_F(CoreFrameFiles, PixelLogsWithTheirIndex)
{
    const std::string path = dir.file("hits.plog");
    for (int k = 0; k < 3; ++k) {
        zv::IMpxFrame* f = mgr.createFrame(256, 256, DT_I16);
        f->fillWithZeros();
        f->dataI16()[k * 100 + 1] = int16_t(10 + k);
        // The last pixel of the matrix checks the upper end of the index range.
        f->dataI16()[65535] = int16_t(5 + k);
        f->setAcqTime(0.01 * (k + 1));
        f->setStartTime(0.5 + k);
        ASSERT_EQ(f->save(path.c_str(), ZV_FTYPE_PIXEL_LOG, 0), 0);
        f->destroy();
    }
    PlogFile plog;
    ASSERT_EQ(plog.open(path.c_str()), 0) << PlogFile::mLastError;
    EXPECT_EQ(plog.frameCount, 3u);
    EXPECT_EQ(plog.width, 256u);
    // Filled with -1 so that a pixel the reader skips can be told from one it sets to zero.
    // PlogFile writes listed pixels only, so a caller that wants a clean matrix must clear it
    // first.
    std::vector<double> pixels(65536, -1);
    double start = 0, acq = 0;
    std::map<std::string, std::string> meta;
    ASSERT_EQ(plog.loadFrame(2, pixels.data(), pixels.size(), &start, &acq, meta), 0);
    // Frame 2 set pixel 2 * 100 + 1 = 201 to 10 + 2 = 12.
    EXPECT_EQ(pixels[201], 12);
    EXPECT_EQ(pixels[65535], 7);
    EXPECT_EQ(pixels[1], -1); // not listed: untouched
    EXPECT_EQ(start, 2.5);
    EXPECT_EQ(acq, 0.03);
    EXPECT_EQ(plog.loadFrame(3, pixels.data(), pixels.size(), &start, &acq, meta), -2);

    FrameFiles front;
    ASSERT_EQ(front.openFile(path), 0);
    ASSERT_EQ(front.frameCount, 3u);
    ASSERT_EQ(front.loadFrame(0), 0);
    EXPECT_EQ(front.frameData.data[1], 10);
    ASSERT_EQ(front.loadFrame(1), 0);
    // The matrix is cleared between frames: frame 0's pixel is gone.
    EXPECT_EQ(front.frameData.data[1], 0);
    EXPECT_EQ(front.frameData.data[101], 11);
    EXPECT_EQ(front.acqTime, 0.02);
    EXPECT_EQ(front.startTime, 1.5);
    EXPECT_EQ(front.loadFrame(3), -11);
}

TEST_F(CoreFrameFiles, HdfFramesThroughTheFront)
{
    const std::string path = dir.file("frames.h5");
    {
        // The inner scope destroys the writer before FrameFiles opens the same path.
        H5File file;
        ASSERT_EQ(file.open(path.c_str()), 0);
        const std::vector<unsigned> a = {1, 2, 3, 4, 5, 6};
        const double acq = 0.75;
        FrameMetaDataMap meta;
        putMetaData(meta, new FrameMetaData("Acq time", "", DT_DOUBLE, &acq, 8));
        ASSERT_EQ(file.saveFrame("", const_cast<unsigned*>(a.data()), DT_U32, 3, 2, meta), 0);
        clearMetaData(meta);
        // Differs from the first frame in size, type and sign, so the front has to set its shape
        // and conversion anew for each frame.
        const std::vector<int> b = {-1, -2};
        ASSERT_EQ(file.saveFrame("", const_cast<int*>(b.data()), DT_I32, 2, 1, meta), 0);
    }
    FrameFiles front;
    ASSERT_EQ(front.openFile(path), 0);
    ASSERT_EQ(front.frameCount, 2u);
    ASSERT_EQ(front.loadFrame(0), 0);
    EXPECT_EQ(front.width, 3u);
    EXPECT_EQ(front.height, 2u);
    EXPECT_EQ(front.acqTime, 0.75);
    EXPECT_EQ(front.frameData.data[5], 6);
    ASSERT_EQ(front.loadFrame(1), 0);
    EXPECT_EQ(front.frameData.data[1], -2);
    EXPECT_EQ(front.acqTime, 0.75); // no item: the time carries over
    EXPECT_EQ(front.loadFrame(2), -11);
    EXPECT_EQ(front.closeFile(), 0);
    // After closeFile the call answers 0, not -11, although no frame is there. Callers have to
    // look at frameCount, which is 0 now, and not at the return code alone.
    EXPECT_EQ(front.loadFrame(0), 0);
    EXPECT_EQ(front.frameCount, 0u);
}

} // namespace
