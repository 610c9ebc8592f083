// A frame saving itself: the writer chosen by type or extension, sub-frames, PNG images
// (decoded back with the PNG library) and the file-name helpers.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "logcapture.h"
#include "testutil.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace {

using dmtest::exists;

// The grey level of every pixel of a PNG file (red, after checking it is grey and opaque).
std::vector<int> pngGreys(const std::string& path, unsigned* width = nullptr, unsigned* height = nullptr)
{
    // Starts null so that a failed decode is harmless below: the loop tests the pointer before
    // reading, and free accepts null.
    unsigned char* image = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned rc = lodepng_decode32_file(&image, &w, &h, path.c_str());
    // EXPECT is used because ASSERT macros only compile in functions returning void. After a
    // failure the function carries on and hands back whatever it collected.
    EXPECT_EQ(rc, 0u) << lodepng_error_text(rc);
    std::vector<int> greys;
    for (unsigned i = 0; image && i < w * h; ++i) {
        // The 32-bit decode gives four bytes per pixel in the order red, green, blue, alpha, row
        // after row. Pixel 5 of a decoded image therefore starts at byte 20.
        const unsigned char* px = image + 4 * i;
        EXPECT_EQ(px[0], px[1]);
        EXPECT_EQ(px[0], px[2]);
        EXPECT_EQ(px[3], 255);
        greys.push_back(px[0]);
    }
    // The buffer comes from the PNG library, which allocates with malloc by default, so it is
    // released with free and not delete.
    std::free(image);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return greys;
}

// Gives the tests a manager that makes their frames. The tests destroy the main frame themselves
// and never destroy its sub-frames separately.
class FrameSave : public dmtest::ScratchTest {
protected:
    // Builds a 2 x 2 frame with two sub-frames of doubles, added in argument order, so the second
    // name has index 1. The caller must destroy the returned frame.
    zv::IMpxFrame* frameWithSubFrames(const char* first, const char* second)
    {
        zv::IMpxFrame* frame = mgr.createFrame(2, 2, ZV_FRAMETYPE_I16);
        for (const char* name : {first, second}) {
            zv::IMpxFrame* sub = frame->addSubFrame(name);
            sub->init(2, 2, ZV_FRAMETYPE_DOUBLE);
            // Only pixel 1 is written. The PNG test expects 0, 255, 0, 0 from this, so it relies
            // on init leaving the other pixels equal and lower than a letter code. ToT and ToA
            // both store the letter o here.
            sub->dataDouble()[1] = name[1];
        }
        return frame;
    }

    zv::DataMgr mgr;
};

// The lowest pixel becomes 0, the highest 255, and those between are scaled and cut down to whole
// numbers: 5 in 0..10 gives 127.5, hence 127, and 151 in 100..355 gives 51. A constant frame has
// no range to divide by and must come out black.
TEST_F(FrameSave, PngGreyLevelsSpanMinimumToMaximum)
{
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<double> values;
        std::vector<int> greys;
    };
    const Case cases[] = {
        {"i16 0 5 10", ZV_FRAMETYPE_I16, {0, 5, 10}, {0, 127, 255}},
        {"u32 range", ZV_FRAMETYPE_U32, {100, 355, 151}, {0, 255, 51}},
        {"u64 range", ZV_FRAMETYPE_U64, {1, 1, 3}, {0, 0, 255}},
        {"double negative", ZV_FRAMETYPE_DOUBLE, {-1, 0, 1}, {0, 127, 255}},
        {"constant", ZV_FRAMETYPE_I16, {7, 7, 7}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zv::IMpxFrame* frame = mgr.createFrame(3, 1, c.type);
        for (size_t i = 0; i < c.values.size(); ++i) {
            // The table holds doubles for all cases, so each value is cast to the pixel type and
            // written through the accessor of that type. Adding an integer type to the table needs
            // its own branch, or it would fall into the double one.
            switch (c.type) {
            case ZV_FRAMETYPE_I16: frame->dataI16()[i] = static_cast<int16_t>(c.values[i]); break;
            case ZV_FRAMETYPE_U32: frame->dataU32()[i] = static_cast<uint32_t>(c.values[i]); break;
            case ZV_FRAMETYPE_U64: frame->dataU64()[i] = static_cast<uint64_t>(c.values[i]); break;
            default: frame->dataDouble()[i] = c.values[i]; break;
            }
        }
        const std::string file = path("img.png");
        // The cases share one file name, so a save has to replace the previous picture. Otherwise
        // the greys of an earlier case would be read back.
        ASSERT_EQ(frame->save(file.c_str(), ZV_FTYPE_AUTODETECT, ZV_FRAMESAVE_NODSC), 0);
        unsigned w = 0, h = 0;
        EXPECT_EQ(pngGreys(file, &w, &h), c.greys);
        EXPECT_EQ(w, 3u);
        EXPECT_EQ(h, 1u);
        frame->destroy();
    }

    // Values outside the range given are clipped; NaN stays black.
    zv::MpxFrame* frame = static_cast<zv::MpxFrame*>(mgr.createFrame(2, 2, ZV_FRAMETYPE_DOUBLE));
    // With the range 0 to 10, -5 is raised to 0 and gives grey 0, 15 is lowered to 10 and gives
    // 255, and 5 gives 127.
    const double values[4] = {-5, 15, 5, std::nan("")};
    ASSERT_EQ(frame->saveBuffToPng(values, 4, 0, 10, path("clip.png").c_str()), 0);
    EXPECT_EQ(pngGreys(path("clip.png")), (std::vector<int>{0, 255, 127, 0}));
    frame->destroy();
}

TEST_F(FrameSave, PngEncoderFailureIsReported)
{
    zv::IMpxFrame* frame = mgr.createFrame(2, 2, ZV_FRAMETYPE_I16);
    // Emptying the captured log first makes sure that a message found afterwards comes from this
    // save.
    logcapture::clear();
    // The folder no/dir is never created, so the file cannot be opened for writing. The save must
    // return the write error instead of success.
    EXPECT_EQ(frame->save(path("no/dir/x.png").c_str(), ZV_FTYPE_PNG, 0), ZV_ERR_WRITE_FILE);
    EXPECT_FALSE(logcapture::messages().empty());
    frame->destroy();
}

TEST_F(FrameSave, PngSubFrames)
{
    // With the PNG type given outright and no flags, the sub-frames take the place of the main
    // frame: two suffixed files appear and x.png itself does not.
    zv::IMpxFrame* frame = frameWithSubFrames("ToT", "ToA");
    ASSERT_EQ(frame->save(path("x.png").c_str(), ZV_FTYPE_PNG, 0), 0);
    EXPECT_TRUE(exists(path("x_ToT.png")));
    EXPECT_TRUE(exists(path("x_ToA.png")));
    EXPECT_FALSE(exists(path("x.png")));
    // Pixel 1 holds the only non-zero value, so it is the maximum and maps to 255 while the rest
    // map to 0. The main frame's pixels were never set, so this also shows that the sub-frame was
    // exported.
    EXPECT_EQ(pngGreys(path("x_ToT.png")), (std::vector<int>{0, 255, 0, 0}));

    ASSERT_EQ(frame->save(path("y.png").c_str(), ZV_FTYPE_PNG, ZV_FRAMESAVE_NOSUBFRAMES), 0);
    EXPECT_TRUE(exists(path("y.png")));
    EXPECT_FALSE(exists(path("y_ToT.png")));
    // By extension only the frame itself is exported, whatever the flags.
    ASSERT_EQ(frame->save(path("z.png").c_str(), ZV_FTYPE_AUTODETECT, ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME), 0);
    EXPECT_TRUE(exists(path("z.png")));
    EXPECT_FALSE(exists(path("z_ToT.png")));
    frame->destroy();
}

// Detection is case-sensitive and looks only at the file name: a.TXT and a.Png are refused, and
// the dot in dir.txt/a belongs to the folder. A type number given outright skips detection, so
// a.txt with type 6 fails on the number and not on the name.
TEST_F(FrameSave, RefusedTypesAndExtensions)
{
    zv::IMpxFrame* frame = mgr.createFrame(2, 2, ZV_FRAMETYPE_I16);
    struct Case {
        const char* name;
        uint32_t type;
        int code;
        // A %s here stands for the full path, which is known only once the scratch folder exists.
        std::string message;
    };
    const Case cases[] = {
        {"a.TXT", ZV_FTYPE_AUTODETECT, ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file (%s)"},
        {"a.Png", ZV_FTYPE_AUTODETECT, ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file (%s)"},
        {"a.bmf", ZV_FTYPE_AUTODETECT, ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file (%s)"},
        {"dir.txt/a", ZV_FTYPE_AUTODETECT, ZV_ERR_FILE_TYPE_DETECT, "Cannot autodetect file type for file (%s)"},
        {"a.txt", 6, ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (6) for Mpxframe."},
        {"a.txt", 0, ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (0) for Mpxframe."},
        {"a.txt", 5, ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (5) for Mpxframe."},
        {"a.txt", 13, ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (13) for Mpxframe."},
        {"a.txt", 1000, ZV_ERR_UNKNOWN_FILE_TYPE, "Unsupported file type (1000) for Mpxframe."},
        // Handed to the manager, which knows no type for the name.
        {"a.qqq", 1001, ZV_ERR_INVALID_ARG, "File extension (qqq) does not exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        logcapture::clear();
        EXPECT_EQ(frame->save(file.c_str(), c.type, 0), c.code);
        std::string message = c.message;
        // Only the autodetect messages contain the placeholder. The others are compared exactly as
        // they stand in the table.
        const size_t at = message.find("%s");
        if (at != std::string::npos)
            message.replace(at, 2, file);
        EXPECT_EQ(logcapture::last(), message);
        // A refused save must not leave an empty or partial file behind.
        EXPECT_FALSE(exists(file));
    }
    frame->destroy();
}

TEST_F(FrameSave, ClusterLogSubFramesMustMatchTheFrame)
{
    zv::IMpxFrame* frame = frameWithSubFrames("ToA", "ToT");
    // Index 1 is ToT, the second name added. It is replaced by a sub-frame one pixel wide, while
    // ToA keeps the matching 2 x 2 size.
    frame->removeSubFrame(1);
    zv::IMpxFrame* small = frame->addSubFrame("ToT");
    small->init(1, 2, ZV_FRAMETYPE_DOUBLE);
    logcapture::clear();
    EXPECT_EQ(frame->save(path("x.clog").c_str(), ZV_FTYPE_AUTODETECT, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Sub-frame sizes do not match the frame size (2 x 2)");
    // The sizes have to be checked before the output is opened, otherwise the refused save would
    // leave a file.
    EXPECT_FALSE(exists(path("x.clog")));
    // Other first names do not pick sub-frames, so their sizes do not matter.
    frame->removeAllSubFrames();
    // Neither of these sub-frames is given a size. The assertion below only rules out the size
    // error, so the test says nothing about other results of the save.
    frame->addSubFrame("Other");
    frame->addSubFrame("ToT");
    EXPECT_NE(frame->save(path("y.clog").c_str(), ZV_FTYPE_CLUSTER_LOG, 0), ZV_ERR_INVALID_ARG);
    frame->destroy();
}

// The suffix goes before the last dot of the file name, so a.b.zmf becomes a.b_x.zmf and the dot
// in the folder data.d is ignored. A leading dot counts as an extension, which puts the suffix in
// front of .hidden. A null path or null suffix acts as empty text.
TEST(FrameFileNames, SuffixGoesBeforeTheExtension)
{
    struct Case {
        const char* path;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/run.txt", "_ToT", "/data/run_ToT.txt"},
        {"/data.d/run", "_ToA", "/data.d/run_ToA"},
        {"run", "_2", "run_2"},
        {"a.b.zmf", "_x", "a.b_x.zmf"},
        {"run.txt", nullptr, "run.txt"},
        {".hidden", "_s", "_s.hidden"},
        {nullptr, "_s", "_s"},
        // Names taken from files cannot lead out of the folder.
        {"/data/run.txt", "_../../etc/x", "/data/run_______etc_x.txt"},
        {"/data/run.txt", "_a\\b..c", "/data/run_a_b__c.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zv::getFileNameWithSuffix(c.path, c.suffix), c.expected) << (c.path ? c.path : "(null)");
    // The input is 5000 characters before the suffix is added, and the result is held to 4095.
    // Only the length is checked, not which characters survive.
    EXPECT_EQ(zv::getFileNameWithSuffix(std::string(5000, 'a').c_str(), "_x").size(), 4095u);
}

// The result is a bit mask and 0 means that no type was recognised, also for a null path. A mask
// can have more than one bit set: 17 for a.zmf is 16 plus 1.
TEST(FrameFileNames, DetectTypeByExtension)
{
    zv::DataMgr mgr;
    zv::MpxFrame* frame = static_cast<zv::MpxFrame*>(mgr.createFrame(1, 1, ZV_FRAMETYPE_I16));
    struct Case {
        const char* path;
        uint32_t bits;
    };
    const Case cases[] = {
        {"a.txt", 1}, {"a.zbf", 2}, {"a.zmf", 17}, {"a.png", 64}, {"a.TXT", 0},
        {"a.bmf", 0}, {"d.txt/a", 0}, {"a", 0},    {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame->detectFileTypeByExt(c.path), c.bits) << (c.path ? c.path : "(null)");
    frame->destroy();
}

} // namespace

namespace {

class FrameFiles : public dmtest::ScratchTest {
protected:
    // Pixel i holds i + 1, so a swapped, shifted or lost pixel shows up in the value, and the last
    // pixel equals the pixel count. The caller destroys the frame.
    zv::IMpxFrame* counting(uint32_t w, uint32_t h)
    {
        zv::IMpxFrame* frame = mgr.createFrame(w, h, ZV_FRAMETYPE_U32);
        for (uint32_t i = 0; i < w * h; ++i)
            frame->dataU32()[i] = i + 1;
        return frame;
    }
    // Reads the leading letter of a descriptor, which is A for text data and B for binary. An
    // empty text gives the terminating zero character, which matches neither.
    static char descLetter(const std::string& dsc) { return dmtest::readText(dsc).c_str()[0]; }

    zv::DataMgr mgr;
};

TEST_F(FrameFiles, SaveByExtensionAndLoadBack)
{
    zv::IMpxFrame* frame = counting(3, 2);
    frame->setFrameName("first");
    const std::string txt = path("a.txt");
    ASSERT_EQ(frame->save(txt.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    EXPECT_EQ(dmtest::readText(txt), "1 2 3\n4 5 6\n");
    EXPECT_EQ(descLetter(txt + ".dsc"), 'A');
    ASSERT_EQ(frame->save(path("a.zbf").c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    // Six pixels of four bytes each make 24, so the data file has no header. Width, height and
    // type have to come from the descriptor.
    EXPECT_EQ(dmtest::readBytes(path("a.zbf")).size(), 24u);
    EXPECT_EQ(descLetter(path("a.zbf.dsc")), 'B');
    ASSERT_EQ(frame->save(path("n.txt").c_str(), ZV_FTYPE_ASCII_FRAME, ZV_FRAMESAVE_NODSC), 0);
    EXPECT_FALSE(exists(path("n.txt.dsc")));

    // Loading writes the statistics line checked below only when this is on, and the log is
    // cleared so that earlier saves cannot satisfy the check.
    mgr.setLogFrameStats(true);
    logcapture::clear();
    for (const std::string& file : {txt, path("a.zbf")}) {
        zv::IMpxFrame* back = mgr.loadFrame(file.c_str(), 0);
        ASSERT_NE(back, nullptr) << file;
        EXPECT_EQ(back->width(), 3u);
        EXPECT_EQ(back->frameType(), ZV_FRAMETYPE_U32);
        EXPECT_EQ(back->dataU32()[5], 6u);
        EXPECT_EQ(back->frameName(), "first");
        // The count is 2 because the original frame is still alive next to the loaded one.
        // Destroying the loaded frame at the end of the pass keeps it at 2 for the second file.
        EXPECT_TRUE(logcapture::has("LoadFrame(file=" + file + ", index=0, id=" + std::to_string(back->dataID()) +
                                    "): DataCount=2"));
        back->destroy();
    }
    mgr.setLogFrameStats(false);
    EXPECT_TRUE(mgr.isDataFile(txt.c_str()));
    EXPECT_TRUE(mgr.isFrameFile(txt.c_str()));
    EXPECT_EQ(mgr.frameCountInFile(txt.c_str()), 1u);
    EXPECT_EQ(mgr.dataCountInFile(txt.c_str()), 1u);
    EXPECT_EQ(mgr.loadFrame(path("missing.txt").c_str(), 0), nullptr);
    // Only the original frame is left: the loaded ones were destroyed, and the failed load must
    // not leave a frame registered.
    EXPECT_EQ(mgr.getDataCount(), 1u);
    frame->destroy();
}

TEST_F(FrameFiles, DoubleItemsOfMultiFrameFilesReadBackExactly)
{
    // Row times of a scan (start times near the epoch's seconds, row times of a few
    // microseconds, a value below 0.00001) come back bit for bit from every frame of the file;
    // values the short text holds exactly keep it, and a descriptor written in the short form
    // still loads.
    std::vector<double> starts(256), times(256);
    for (uint32_t r = 0; r < 256; ++r) {
        // The step of 0.004 / 3 has no short decimal form, so printing six decimals would lose
        // bits of the sum.
        starts[r] = 1767000000.0 + r * (0.004 / 3.0);
        times[r] = 0.004 / 3.0 + r * 1e-9;
    }
    // With six decimals this would be written as 0.000003, losing all but one of its digits.
    times[7] = 3.3333333333333333e-6;
    const double half = 0.5;
    // Text and binary data go to separate files, because saving to an existing multi-frame file
    // appends to it.
    for (const uint32_t flags : {0u, uint32_t(ZV_FRAMESAVE_BINARY)}) {
        SCOPED_TRACE(flags);
        const std::string file = path(flags ? "rows_b.zmf" : "rows_a.zmf");
        for (int k = 0; k < 2; ++k) {
            zv::IMpxFrame* frame = counting(4, 4);
            std::vector<double> shifted = starts;
            // Moves the start times of the second frame by one second, so reading the items of the
            // wrong frame cannot pass.
            for (double& v : shifted)
                v += k;
            frame->addMetaData("RowStartTimes", "Row start times", DT_DOUBLE, shifted.data(), 256 * 8);
            frame->addMetaData("RowAcqTimes", "Row acquisition times", DT_DOUBLE, times.data(), 256 * 8);
            frame->addMetaData("Half", "", DT_DOUBLE, &half, 8);
            ASSERT_EQ(frame->save(file.c_str(), ZV_FTYPE_MULTI_FRAME, flags), 0);
            frame->destroy();
        }
        for (uint32_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            zv::IMpxFrame* back = mgr.loadFrame(file.c_str(), k);
            ASSERT_NE(back, nullptr);
            std::vector<double> gotStarts(256), gotTimes(256);
            ASSERT_EQ(back->metaDataRaw("RowStartTimes", gotStarts.data(), 256 * 8), 0);
            ASSERT_EQ(back->metaDataRaw("RowAcqTimes", gotTimes.data(), 256 * 8), 0);
            for (uint32_t r = 0; r < 256; ++r) {
                // Exact equality is intended. The expected value repeats the addition done before
                // saving, so it has the same rounding and any difference comes from the file.
                ASSERT_EQ(gotStarts[r], starts[r] + k) << "row " << r;
                ASSERT_EQ(gotTimes[r], times[r]) << "row " << r;
            }
            back->destroy();
        }
        const std::string desc = dmtest::readText(file + ".dsc");
        EXPECT_NE(desc.find("0.500000 "), std::string::npos) << desc.substr(0, 400);
    }

    // A descriptor in the short form of earlier files: its values load as the text says.
    const std::string old = path("rows_a.zmf.dsc");
    std::string desc = dmtest::readText(old);
    char exact[64], shortForm[64];
    // The trailing space ends the search at a whole number. The value prints as 1767000000.0013332
    // here and as 1767000000.001333 in the short form, and the two read back as different doubles.
    std::snprintf(exact, sizeof exact, "%.17g ", starts[1]);
    std::snprintf(shortForm, sizeof shortForm, "%f ", starts[1]);
    const size_t at = desc.find(exact);
    ASSERT_NE(at, std::string::npos);
    desc.replace(at, std::strlen(exact), shortForm);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded.
    std::ofstream(old, std::ios::binary | std::ios::trunc) << desc;
    zv::IMpxFrame* back = mgr.loadFrame(path("rows_a.zmf").c_str(), 0);
    ASSERT_NE(back, nullptr);
    std::vector<double> gotStarts(256);
    ASSERT_EQ(back->metaDataRaw("RowStartTimes", gotStarts.data(), 256 * 8), 0);
    // The expected value is what the short text parses to, not the original. The next value is
    // untouched and must still match exactly, which shows that the loss stays with the edited one.
    EXPECT_EQ(gotStarts[1], std::strtod(shortForm, nullptr));
    EXPECT_EQ(gotStarts[2], starts[2]);
    back->destroy();
}

TEST_F(FrameFiles, MultiFrameFilesAsciiOrBinary)
{
    zv::IMpxFrame* frame = counting(2, 2);
    for (uint32_t type : {uint32_t(ZV_FTYPE_AUTODETECT), uint32_t(ZV_FTYPE_MULTI_FRAME)}) {
        SCOPED_TRACE(type);
        // The type number in the name gives each pass its own pair of files. Sharing them would
        // let the frames of both passes add up to 6.
        const std::string bin = path("b" + std::to_string(type) + ".zmf");
        const std::string ascii = path("a" + std::to_string(type) + ".zmf");
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(frame->save(bin.c_str(), type, ZV_FRAMESAVE_BINARY), 0);
            ASSERT_EQ(frame->save(ascii.c_str(), type, 0), 0);
        }
        // The descriptor starts with the format letter and a nine-digit frame count, which has to
        // be rewritten on each append: three saves give B000000003.
        EXPECT_EQ(dmtest::readText(bin + ".dsc").substr(0, 10), "B000000003");
        EXPECT_EQ(dmtest::readText(ascii + ".dsc").substr(0, 10), "A000000003");
        EXPECT_EQ(mgr.frameCountInFile(bin.c_str()), 3u);
        // Frame indexes start at 0, so 2 is the last of the three saved frames.
        zv::IMpxFrame* back = mgr.loadFrame(ascii.c_str(), 2);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->dataU32()[3], 4u);
        back->destroy();
    }
    frame->destroy();
}

TEST_F(FrameFiles, SubFramesToSeparateFilesOrOneFile)
{
    zv::IMpxFrame* frame = counting(2, 2);
    for (const char* name : {"ToT", "ToA"}) {
        zv::IMpxFrame* sub = frame->addSubFrame(name);
        sub->init(2, 2, ZV_FRAMETYPE_DOUBLE);
        // The third letter differs between the two names, T and A, so this pixel tells which
        // sub-frame a file really holds.
        sub->dataDouble()[0] = name[2];
    }
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t flags;
        // These two say which files must exist after the save: the one with the plain name, and
        // both of those with a sub-frame suffix.
        bool main;
        bool subs;
    };
    const Case cases[] = {
        {"x.txt", ZV_FTYPE_ASCII_FRAME, 0, false, true},
        {"y.txt", ZV_FTYPE_ASCII_FRAME, ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME, true, true},
        {"z.txt", ZV_FTYPE_ASCII_FRAME, ZV_FRAMESAVE_NOSUBFRAMES, true, false},
        {"w.txt", ZV_FTYPE_AUTODETECT, 0, false, true},
        {"v.zbf", ZV_FTYPE_BINARY_FRAME, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(frame->save(path(c.name).c_str(), c.type, c.flags), 0);
        EXPECT_EQ(exists(path(c.name)), c.main);
        EXPECT_EQ(exists(zv::getFileNameWithSuffix(path(c.name).c_str(), "_ToT")), c.subs);
        EXPECT_EQ(exists(zv::getFileNameWithSuffix(path(c.name).c_str(), "_ToA")), c.subs);
    }
    zv::IMpxFrame* tot = mgr.loadFrame(path("x_ToT.txt").c_str(), 0);
    ASSERT_NE(tot, nullptr);
    // The main frame holds 32-bit integers, so getting doubles back proves that the file describes
    // the sub-frame's own type.
    EXPECT_EQ(tot->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(tot->dataDouble()[0], 'T');
    tot->destroy();

    // Into one multi-frame file the sub-frames are its frames, without the main frame.
    ASSERT_EQ(frame->save(path("m.zmf").c_str(), ZV_FTYPE_MULTI_FRAME, ZV_FRAMESAVE_SUBFRAMES_ONEFILE), 0);
    EXPECT_EQ(mgr.frameCountInFile(path("m.zmf").c_str()), 2u);
    // Sub-frames are written in the order they were added, so index 1 is ToA.
    zv::IMpxFrame* toa = mgr.loadFrame(path("m.zmf").c_str(), 1);
    ASSERT_NE(toa, nullptr);
    EXPECT_EQ(toa->dataDouble()[0], 'A');
    toa->destroy();
    frame->destroy();
}

TEST_F(FrameFiles, LoadKeepsOrSetsTheNameAndTakesFloatsAsDoubles)
{
    zv::IMpxFrame* named = counting(2, 1);
    named->setFrameName("from file");
    ASSERT_EQ(named->save(path("named.txt").c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);
    zv::IMpxFrame* plain = counting(2, 1);
    ASSERT_EQ(plain->save(path("plain.txt").c_str(), ZV_FTYPE_ASCII_FRAME, 0), 0);

    zv::IMpxFrame* frame = mgr.createFrame(1, 1, ZV_FRAMETYPE_I16);
    frame->setFrameName("mine");
    const double acq = 2.0;
    frame->addMetaData("Kept", "", DT_DOUBLE, &acq, 8);
    // The file carries no frame name, so the existing one stays, and an item absent from the file
    // is kept too. Size and pixels are replaced: the width goes from 1 to 2.
    ASSERT_EQ(frame->load(path("plain.txt").c_str(), 0), 0);
    EXPECT_EQ(frame->frameName(), "mine");
    EXPECT_TRUE(frame->hasMetaData("Kept"));
    EXPECT_EQ(frame->width(), 2u);
    // This file does carry a name, and it replaces the one set by hand.
    ASSERT_EQ(frame->initFromFile(path("named.txt").c_str(), 0), 0);
    EXPECT_EQ(frame->frameName(), "from file");

    // A failed load leaves an empty frame whose items stay.
    EXPECT_NE(frame->load(path("missing.txt").c_str(), 0), 0);
    EXPECT_EQ(frame->size(), 0u);
    EXPECT_EQ(frame->byteSize(), 0u);
    EXPECT_TRUE(frame->hasMetaData("Kept"));

    std::ofstream(path("f.txt")) << "1.5 -2.25\n";
    // A hand-written descriptor: text format, one frame, then the section for frame 0 with its
    // type and size. It declares float, a type the other tests here do not save.
    std::ofstream(path("f.txt.dsc")) << "A000000001\n[F0]\nType=float matrix width=2 height=1\n";
    ASSERT_EQ(frame->load(path("f.txt").c_str(), 0), 0);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
    ASSERT_NE(frame->dataDouble(), nullptr);
    // Both numbers are exact in single and double precision, so widening cannot change them and
    // plain equality is enough.
    EXPECT_EQ(frame->dataDouble()[0], 1.5);
    EXPECT_EQ(frame->dataDouble()[1], -2.25);
    EXPECT_EQ(frame->max(), 1.5);
    frame->destroy();
    named->destroy();
    plain->destroy();
}

} // namespace
