// Compressed Timepix streams without a data manager: the marker search of the producer's
// buffer, the "zcts" file and index bytes, the checks of hostile files and the unit decoder.
#include "comptpxstreams.h"
#include "zverrors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One frame as the readout writes it: six header bytes, the payload, six readout bytes and the
// twelve-byte marker (0x55 0x17 at bytes 0-1, 0x20 at byte 7).
Bytes readoutFrame(const Bytes& payload, unsigned char fill)
{
    Bytes frame(6, fill);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), 6, fill);
    const Bytes marker = {0x55, 0x17, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x20, 0xB1, 0xB2, 0xB3, 0xB4};
    frame.insert(frame.end(), marker.begin(), marker.end());
    return frame;
}

// The frame's bytes after the object found its marker: the byte count up to byte 7 of the
// marker (frame length - 4) and 0x55 0x54 in place of the first six bytes.
Bytes rewritten(Bytes frame)
{
    const uint32_t count = uint32_t(frame.size() - 4);
    for (int i = 0; i < 4; ++i)
        frame[i] = uint8_t(count >> (8 * i));
    frame[4] = 0x55;
    frame[5] = 0x54;
    return frame;
}

Bytes unit(uint32_t storedRepeat, uint32_t word)
{
    Bytes u;
    for (int i = 0; i < 4; ++i)
        u.push_back(uint8_t(storedRepeat >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        u.push_back(uint8_t(word >> (8 * i)));
    return u;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes le64(std::initializer_list<uint64_t> values)
{
    Bytes out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// Writes bytes at the producer's position and announces them, as a reader thread does.
int feed(CompTpxStreams& streams, const Bytes& bytes)
{
    uint64_t free = 0;
    unsigned char* at = streams.dataToWrite(&free);
    EXPECT_GE(free, bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    return streams.processNewData(bytes.size());
}

Bytes streamBytes(CompTpxStreams& streams, uint32_t index)
{
    zv::RefDataBuff<unsigned char> view;
    if (streams.stream(index, &view) != 0)
        return {};
    return Bytes(view.data(), view.data() + view.size());
}

std::string lastError(CompTpxStreams& streams)
{
    zv::String text;
    streams.lastErrorString(&text);
    return text.str();
}

class CompTpxFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv_comptpx_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    static Bytes read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& file, const Bytes& bytes)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::string dir;
};

const Bytes kFrameA = readoutFrame(concat({unit(2, 0x11223344), unit(0, 0x55555555)}), 0xEE);
const Bytes kFrameB = readoutFrame(unit(9, 0x01020304), 0xDD);

TEST(CompTpxStreams, TwoMarkersInOneAnnouncement)
{
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(4096), 0);
    const Bytes partial = {0x07, 0x08, 0x09};
    EXPECT_EQ(feed(streams, concat({kFrameA, kFrameB, partial})), 1);

    EXPECT_EQ(streams.count(), 2u);
    EXPECT_EQ(streams.frameCount(), 2u);
    EXPECT_EQ(streamBytes(streams, 0), rewritten(kFrameA));
    // The last complete frame ends where the next one begins, not at the end of the data.
    EXPECT_EQ(streamBytes(streams, 1), rewritten(kFrameB));
    zv::RefDataBuff<unsigned char> view;
    EXPECT_EQ(streams.stream(2, &view), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(streams.stream(0, nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(streams.streamAsMpxFrame(0), nullptr); // no data manager to make frames with

    // One wake-up for both frames.
    EXPECT_EQ(streams.waitForNewFrame(0), 1);
    EXPECT_EQ(streams.waitForNewFrame(0), 0);
    // The new frame's bytes are written behind the partial ones.
    uint64_t free = 0;
    unsigned char* at = streams.dataToWrite(&free);
    EXPECT_EQ(free, 4096 - kFrameA.size() - kFrameB.size() - partial.size());
    EXPECT_EQ(at[-1], 0x09);

    streams.clear();
    EXPECT_EQ(streams.count(), 0u);
    streams.dataToWrite(&free);
    EXPECT_EQ(free, 4096u);
}

TEST(CompTpxStreams, AnyChunkingFindsTheSameFrames)
{
    // A marker whose first byte lies in the last 11 bytes of an announcement is left for the
    // next one; whatever the chunk size, the frames and their rewritten headers come out the
    // same, each announced exactly once.
    const Bytes all = concat({kFrameA, kFrameB, kFrameA});
    for (size_t chunk : {size_t(1), size_t(5), size_t(11), size_t(12), size_t(13), size_t(29), all.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        CompTpxStreams streams(nullptr, 1);
        ASSERT_EQ(streams.reinit(all.size()), 0);
        int wakeUps = 0;
        for (size_t at = 0; at < all.size(); at += chunk) {
            const Bytes part(all.begin() + at, all.begin() + std::min(all.size(), at + chunk));
            wakeUps += feed(streams, part);
        }
        ASSERT_EQ(streams.count(), 3u);
        EXPECT_LE(wakeUps, 3);
        EXPECT_GE(wakeUps, 1);
        EXPECT_EQ(streamBytes(streams, 0), rewritten(kFrameA));
        EXPECT_EQ(streamBytes(streams, 1), rewritten(kFrameB));
        EXPECT_EQ(streamBytes(streams, 2), rewritten(kFrameA));
    }
}

TEST(CompTpxStreams, MarkerInTheLastElevenBytesWaits)
{
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(256), 0);
    // The frame without its last byte: the marker's first byte lies in the last 11 bytes.
    EXPECT_EQ(feed(streams, Bytes(kFrameB.begin(), kFrameB.end() - 1)), 0);
    EXPECT_EQ(streams.count(), 0u);
    EXPECT_EQ(streams.waitForNewFrame(0), 0);
    EXPECT_EQ(feed(streams, Bytes{kFrameB.back()}), 1);
    EXPECT_EQ(streams.count(), 1u);
    EXPECT_EQ(streamBytes(streams, 0), rewritten(kFrameB));
}

TEST(CompTpxStreams, NeverTakesMoreThanTheFreeSpace)
{
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(kFrameA.size()), 0);
    uint64_t free = 0;
    std::memcpy(streams.dataToWrite(&free), kFrameA.data(), kFrameA.size());
    // A producer that announces more than it could have written is cut to the buffer.
    EXPECT_EQ(streams.processNewData(kFrameA.size() + 1000), 1);
    EXPECT_NE(lastError(streams).find("only " + std::to_string(kFrameA.size()) + " bytes are free"), std::string::npos);
    streams.dataToWrite(&free);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(streams.processNewData(50), 0);
    EXPECT_EQ(streams.count(), 1u);

    CompTpxStreams empty(nullptr, 1);
    EXPECT_EQ(empty.reinit(0), 1);
    EXPECT_EQ(empty.dataToWrite(&free), nullptr);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(empty.processNewData(10), 0);
}

TEST_F(CompTpxFiles, ProducerAndReportThreads)
{
    // The reader thread announces chunks of any size while the report thread waits for frames,
    // reads each one and saves after every wake-up, as a fast acquisition runs.
    constexpr uint32_t kFrames = 300;
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(kFrames * kFrameA.size()), 0);
    std::thread reader([&] {
        std::mt19937 gen(5);
        Bytes all;
        for (uint32_t i = 0; i < kFrames; ++i)
            all.insert(all.end(), kFrameA.begin(), kFrameA.end());
        for (size_t at = 0; at < all.size();) {
            const size_t n = std::min<size_t>(1 + gen() % 97, all.size() - at);
            feed(streams, Bytes(all.begin() + at, all.begin() + at + n));
            at += n;
        }
    });
    const std::string file = path("threads.zcts");
    uint32_t handled = 0;
    int idleWaits = 0;
    while (handled < kFrames && idleWaits < 20) {
        if (!streams.waitForNewFrame(0.5)) {
            ++idleWaits;
            continue;
        }
        for (const uint32_t now = streams.count(); handled < now; ++handled)
            ASSERT_EQ(streamBytes(streams, handled), rewritten(kFrameA)) << handled;
        ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    }
    reader.join();
    EXPECT_EQ(handled, kFrames);
    ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    EXPECT_EQ(streams.getCountInFile(file.c_str()), int(kFrames));
    EXPECT_EQ(read(file).size(), 1 + kFrames * kFrameA.size());
}

TEST(CompTpxStreams, DecoderUnits)
{
    // Repeat 400,000 (stored 399,999) is expanded; 400,001 ends the payload.
    std::vector<unsigned char> out(2000000, 0xCC);
    const Bytes expanded = concat({unit(399999, 0x04030201), unit(0, 0x0A0B0C0D)});
    EXPECT_EQ(CompTpxStreams::decompress(expanded.data(), expanded.size(), out.data(), out.size()), 1600004u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1599999], 0x04);
    EXPECT_EQ(out[1600000], 0x0D);
    EXPECT_EQ(out[1600004], 0xCC);

    std::fill(out.begin(), out.end(), 0xCC);
    const Bytes stopped = concat({unit(1, 0x01010101), unit(400000, 0x02020202), unit(0, 0x03030303)});
    EXPECT_EQ(CompTpxStreams::decompress(stopped.data(), stopped.size(), out.data(), out.size()), 8u);
    EXPECT_EQ(out[8], 0xCC);

    // A unit cut short is not read; output stops below size - 5 and never goes past size.
    std::fill(out.begin(), out.end(), 0xCC);
    Bytes cut = unit(0, 0x07070707);
    cut.resize(7);
    EXPECT_EQ(CompTpxStreams::decompress(cut.data(), cut.size(), out.data(), out.size()), 0u);
    const Bytes many = unit(100, 0x09090909);
    EXPECT_EQ(CompTpxStreams::decompress(many.data(), many.size(), out.data(), 14), 12u);
    EXPECT_EQ(out[11], 0x09);
    EXPECT_EQ(out[12], 0xCC);
    EXPECT_EQ(CompTpxStreams::decompress(many.data(), many.size(), out.data(), 5), 0u);
}

TEST_F(CompTpxFiles, SaveWritesFramesAndIndexIncrementally)
{
    const std::string file = path("sub.zcts");
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(4096), 0);
    // Nothing complete: nothing written, not even the version byte.
    ASSERT_EQ(feed(streams, Bytes(kFrameA.begin(), kFrameA.begin() + 10)), 0);
    EXPECT_EQ(streams.save(file.c_str(), ZV_FTYPE_COMPRESSED_STREAM, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_EQ(feed(streams, concat({Bytes(kFrameA.begin() + 10, kFrameA.end()), kFrameB, Bytes{0x01, 0x02}})), 1);
    ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    EXPECT_EQ(read(file), concat({Bytes{0x01}, rewritten(kFrameA), rewritten(kFrameB)}));
    EXPECT_EQ(read(file + ".idx"), le64({1, 1 + kFrameA.size()}));

    // A second save with nothing new writes nothing.
    ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    EXPECT_EQ(read(file).size(), 1 + kFrameA.size() + kFrameB.size());
    EXPECT_EQ(read(file + ".idx").size(), 16u);

    // The next frame is appended without a second version byte; its entry continues after the
    // file's previous length.
    const uint64_t before = 1 + kFrameA.size() + kFrameB.size();
    ASSERT_EQ(feed(streams, concat({Bytes(kFrameA.begin() + 2, kFrameA.end())})), 1);
    ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    Bytes third = rewritten(concat({Bytes{0x01, 0x02}, Bytes(kFrameA.begin() + 2, kFrameA.end())}));
    EXPECT_EQ(read(file), concat({Bytes{0x01}, rewritten(kFrameA), rewritten(kFrameB), third}));
    EXPECT_EQ(read(file + ".idx"), le64({1, 1 + kFrameA.size(), before}));
    EXPECT_EQ(streams.getCountInFile(file.c_str()), 3);

    // A second object appending to the same file: its first entry is the file's length.
    CompTpxStreams other(nullptr, 1);
    ASSERT_EQ(other.reinit(256), 0);
    ASSERT_EQ(feed(other, kFrameB), 1);
    ASSERT_EQ(other.save(file.c_str(), 0, 0), 0);
    EXPECT_EQ(read(file + ".idx"), le64({1, 1 + kFrameA.size(), before, before + third.size()}));
    EXPECT_EQ(read(file).size(), before + third.size() + kFrameB.size());
}

TEST_F(CompTpxFiles, SaveWritesNothingWhenAFileCannotBeOpened)
{
    CompTpxStreams streams(nullptr, 1);
    ASSERT_EQ(streams.reinit(256), 0);
    ASSERT_EQ(feed(streams, kFrameB), 1);
    const std::string file = path("a.zcts");
    std::filesystem::create_directory(file + ".idx"); // the index cannot be opened as a file
    EXPECT_EQ(streams.save(file.c_str(), 0, 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(read(file).size(), 0u);
    std::filesystem::remove(file + ".idx");
    EXPECT_EQ(streams.save(path("missing/dir/b.zcts").c_str(), 0, 0), ZV_ERR_OPEN_FILE);
    // The frame was not counted as saved.
    ASSERT_EQ(streams.save(file.c_str(), 0, 0), 0);
    EXPECT_EQ(read(file), concat({Bytes{0x01}, rewritten(kFrameB)}));
}

TEST_F(CompTpxFiles, HostileFilesAreRefused)
{
    const std::string file = path("f.zcts");
    const std::string idx = file + ".idx";
    const Bytes body = concat({Bytes{0x01}, rewritten(kFrameA), rewritten(kFrameB)});
    const uint64_t size = body.size();
    struct Case {
        const char* name;
        Bytes data;
        Bytes index; // empty: no index file
        uint32_t frame;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"index missing", body, {}, 0, ZV_ERR_OPEN_FILE, "Index file " + idx + " does not exist"},
        {"bad version", concat({Bytes{0x02}, Bytes(body.begin() + 1, body.end())}), le64({1}), 0, ZV_ERR_FILE_FORMAT,
         "Unknown file (" + file + ") version (2)"},
        {"empty index", body, Bytes{0x01}, 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"entry beyond the index", body, le64({1, 1 + kFrameA.size()}), 2, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"reversed", body, le64({1 + kFrameA.size(), 1}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"equal", body, le64({1, 1}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"beyond the file", body, le64({1, size + 100}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"start beyond the file", body, le64({size + 100}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"huge offset", body, le64({~0ull}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        {"shorter than a header", body, le64({1, 4}), 0, ZV_ERR_FILE_FORMAT, "Corrupted index file."},
        // A sound index over a short stream: no room for the payload and the marker.
        {"short stream", body, le64({1, 12}), 0, ZV_ERR_FILE_FORMAT, "Could not read frame 0 from file " + file},
        // Well-formed, but there is no data manager to decode into.
        {"no decoder", body, le64({1, 1 + kFrameA.size()}), 1, ZV_ERR_FILE_FORMAT,
         "Could not read frame 1 from file " + file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.data);
        std::filesystem::remove(idx);
        if (!c.index.empty())
            write(idx, c.index);
        CompTpxStreams streams(nullptr, 1);
        EXPECT_EQ(streams.load(file.c_str(), c.frame), c.code);
        EXPECT_EQ(lastError(streams), c.text);
        EXPECT_EQ(streams.loadedMpxFrame(), nullptr);
    }

    CompTpxStreams streams(nullptr, 1);
    const std::string missing = path("missing.zcts");
    EXPECT_EQ(streams.load(missing.c_str(), 0), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(lastError(streams), "File " + missing + " does not exist");
    EXPECT_EQ(streams.getCountInFile(missing.c_str()), ZV_ERR_OPEN_FILE);
    std::filesystem::remove(idx);
    EXPECT_EQ(streams.getCountInFile(file.c_str()), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(lastError(streams), "Index file " + idx + " does not exist");
    write(idx, Bytes(20, 0));
    EXPECT_EQ(streams.getCountInFile(file.c_str()), 2);
}

} // namespace
