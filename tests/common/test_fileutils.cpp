/*
 * Exercises the functions that write, read, copy, compare, list and delete files by running them
 * on real files in a temporary folder and comparing return codes and exact bytes. The fixture
 * makes the folder, and its helpers turn names into paths and move raw bytes with standard
 * streams, so an expectation does not rest on the function under test. Most tests lay out their
 * files, call one function several times and check both its answer and what is left on disk,
 * including what must stay untouched after a failure. Tests that walk a table of cases reuse one
 * file name, so each case starts by replacing the last one's content. Pure string functions run as
 * plain tests without a folder.
 */
#include "fileutils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "writefailures.h"

namespace fs = std::filesystem;

namespace {

// A fresh temporary folder per test, removed afterwards.
class FileUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters inside the buffer it is given, so the pattern must be
        // a modifiable string and holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "zvfileutils.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removing entries needs write and search rights on the folder, so the owner's rights are
        // added back first. This reaches the top folder only; a test that locks a subfolder has to
        // unlock it itself. Passing ec keeps either call from throwing out of the teardown.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const
    {
        // Parent folders are made on the way, so a test can name src/sub/b.txt directly.
        fs::create_directories(fs::path(path(name)).parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next call looks at it. Existing content is replaced.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // Takes a full path, unlike put, which takes a name inside the folder. A file that cannot be
    // opened reads as an empty string, so tests that care about absence ask fs::exists instead.
    static std::string get(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir;
};

// Packs the values back to back in the machine's own byte order, as a caller's array would hold
// them. The element type is spelled out at the call because it sets the width: {10, 255} is two
// bytes as uint8_t but would be eight as a four-byte int.
template <typename T>
std::vector<char> bytesOf(std::initializer_list<T> values)
{
    std::vector<char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// One call of a matrix writer and the text it must leave.
struct WriteCase {
    const char* name;
    _DataType type;
    std::vector<char> data;
    // Counts elements, not bytes: five uint32_t values are 20 bytes of data and a count of 5.
    uint64_t count;
    uint64_t columns;
    bool hex;
    std::string expected;
};

// A value is followed by a line feed when it fills its row and by a space otherwise. Five values
// in two columns therefore end in "5 " with a trailing space and no line feed. Hex output is
// padded to two digits per byte of the element type, so an int16_t of -2 is FFFE, not FFFFFFFE.
TEST_F(FileUtils, MatrixWritersProduceExactText)
{
    const std::vector<WriteCase> cases = {
        {"u32, last row short", DT_U32, bytesOf<uint32_t>({1, 2, 3, 4, 5}), 5, 2, false, "1 2\n3 4\n5 "},
        {"float widened to six decimals", DT_FLOAT, bytesOf<float>({1.5f, 2.0f}), 2, 2, false, "1.500000 2.000000\n"},
        {"double", DT_DOUBLE, bytesOf<double>({-0.25, 1e6}), 2, 1, false, "-0.250000\n1000000.000000\n"},
        {"i16 signed", DT_I16, bytesOf<int16_t>({-2, 32767}), 2, 2, false, "-2 32767\n"},
        {"u16", DT_U16, bytesOf<uint16_t>({65535}), 1, 1, false, "65535\n"},
        {"bytes", DT_BYTE, bytesOf<uint8_t>({255, 0, 10}), 3, 3, false, "255 0 10\n"},
        {"i32", DT_I32, bytesOf<int32_t>({-2147483647 - 1, 7}), 2, 2, false, "-2147483648 7\n"},
        {"no columns is one column", DT_U32, bytesOf<uint32_t>({8, 9}), 2, 0, false, "8\n9\n"},
        {"nothing to write", DT_U32, {}, 0, 4, false, ""},
        {"hex i16 as its pattern", DT_I16, bytesOf<int16_t>({-2, 1}), 2, 2, true, "FFFE 0001\n"},
        {"hex byte padded", DT_BYTE, bytesOf<uint8_t>({10, 255}), 2, 2, true, "0A FF\n"},
        {"hex i32 as its pattern", DT_I32, bytesOf<int32_t>({-1}), 1, 1, true, "FFFFFFFF\n"},
        {"hex u32, short last row", DT_U32, bytesOf<uint32_t>({0xAB, 0xDEADBEEF}), 2, 3, true, "000000AB DEADBEEF "},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file and pass false for append, so each must also wipe the text
        // before it. The case with nothing to write has to leave the file empty although the
        // previous case left "8\n9\n" there.
        std::string p = path("m.txt");
        int r = c.hex ? writeAsciiMatrixHex(p.c_str(), c.type, c.data.data(), c.count, c.columns, false)
                      : writeAsciiMatrix(p.c_str(), c.type, c.data.data(), c.count, c.columns, false);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(get(p), c.expected);
    }
}

TEST_F(FileUtils, MatrixWriterAppendsOrReplaces)
{
    std::string p = path("m.txt");
    uint32_t a[] = {1, 2};
    uint32_t b[] = {3};
    ASSERT_EQ(writeAsciiMatrix(p.c_str(), DT_U32, a, 2, 2, false), 0);
    ASSERT_EQ(writeAsciiMatrix(p.c_str(), DT_U32, b, 1, 2, true), 0);
    // The column position starts afresh with each call: the appended 3 is the first of two
    // columns, so a space follows it.
    EXPECT_EQ(get(p), "1 2\n3 ");
    ASSERT_EQ(writeAsciiMatrix(p.c_str(), DT_U32, b, 1, 1, false), 0);
    EXPECT_EQ(get(p), "3\n");
}

// Two and four programs appending matrices and binary blocks to one file: every append each
// was told is written is there once and whole, none torn by another's rows.
TEST_F(FileUtils, ProgramsAppendingToOneFileEachKeepEveryAppend)
{
    // A way of appending one recognisable block, so that both writers go through the same checks
    // below.
    struct Kind {
        const char* name;
        // Appends item v (every value v, some kilobytes) to the file at p.
        std::function<int32_t(const std::string& p, uint32_t v)> append;
    };
    const std::vector<Kind> kinds = {
        {"matrix", [](const std::string& p, uint32_t v) {
             // The values used below run from 1001 to 4015, four digits throughout, so a block is
             // 3000 times five characters, 15000 bytes. Equal block lengths are what lets the
             // shared file be cut up again.
             const std::vector<uint32_t> values(3000, v);
             return writeAsciiMatrix(p.c_str(), DT_U32, values.data(), values.size(), 100, true);
         }},
        {"binary", [](const std::string& p, uint32_t v) {
             const std::vector<uint32_t> values(5000, v);
             return writeBinary(p.c_str(), values.data(), values.size() * 4, true);
         }},
    };
    const std::string runtime = path("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // Two users sharing a folder (where root can become them): each appends as one of them.
    const bool twoUsers = geteuid() == 0;
    if (twoUsers) {
        // mkdtemp leaves the folder open to its owner only. This lets other users in, while the
        // sticky bit keeps them from renaming or removing files that belong to someone else.
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    }
    // With two users also a file in a folder that only the first may write: the second appends
    // to it in place, and both are ordered all the same.
    struct Setting {
        int writers;
        bool inPlace;
    };
    std::vector<Setting> settings = {{2, false}, {4, false}};
    if (twoUsers)
        settings.push_back({2, true});
    for (const Kind& kind : kinds)
        for (const auto [writers, inPlace] : settings) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(writers) + " writers" +
                         (inPlace ? ", one who may not write the folder" : ""));
            // 30 appends for each of two writers or 15 for each of four, so 60 blocks in either
            // case.
            const int items = 60 / writers;
            // The name carries the kind and the number of writers, so one setting does not append
            // to the file of another. The in-place setting has two writers as well and moves to a
            // folder of its own.
            std::string shared = path(std::string(kind.name) + std::to_string(writers));
            if (inPlace) {
                const std::string folder = path(std::string(kind.name) + "-owned");
                // Mode 0755 with the first user as owner means the second can reach the file but
                // cannot create or rename anything beside it.
                ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                ASSERT_EQ(chown(folder.c_str(), 54341, 54341), 0);
                shared = folder + "/file";
                // The file has to exist beforehand, and its mode 0666 is what lets the second user
                // write to it.
                put(std::string(kind.name) + "-owned/file", "");
                ASSERT_EQ(chown(shared.c_str(), 54341, 54341), 0);
                ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
            }
            const std::vector<int> codes = writefail::runAtOnce(writers, [&](int w) {
                // The writers see different environments: with and without a runtime folder,
                // and, with four, two users.
                if (w % 2 == 0)
                    unsetenv("XDG_RUNTIME_DIR");
                else
                    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                umask(0); // the file is the other user's to append to as well
                // In place, writers 0 and 1 are users 0 and 1. With four writers, 0 and 1 share
                // the first user and 2 and 3 the second, so either user has one writer with a
                // runtime folder and one without. The value -1 keeps the current user.
                const int user = inPlace ? w : writers == 4 ? w / 2 : -1;
                // 100 cannot be mistaken for a count of failed appends, which is at most 30.
                if (twoUsers && user >= 0 && !writefail::becomeUser(uid_t(54341 + user), gid_t(54341 + user)))
                    return 100;
                int failed = 0;
                for (int j = 1; j <= items; ++j)
                    failed += kind.append(shared, uint32_t(1000 * (w + 1) + j)) != 0;
                return failed;
            });
            for (int code : codes)
                ASSERT_EQ(code, 0) << "an append did not answer 0";
            // What each append writes alone; the shared file is these blocks in some order.
            std::set<std::string> expected;
            // The value 1000 * (w + 1) + j is unique to one append, for example 2003 for writer 1
            // and item 3, because j stays far below 1000. The set thus holds one entry per append,
            // with no two merged.
            for (int w = 0; w < writers; ++w)
                for (int j = 1; j <= items; ++j) {
                    const std::string alone = path("alone");
                    // The append must start from no file, or the block would include the previous
                    // one.
                    fs::remove(alone);
                    ASSERT_EQ(kind.append(alone, uint32_t(1000 * (w + 1) + j)), 0);
                    expected.insert(get(alone));
                }
            const size_t length = expected.begin()->size();
            const std::string all = get(shared);
            // The total is checked first so that the cuts below fall on block boundaries: 60
            // matrix blocks make 900000 bytes.
            ASSERT_EQ(all.size(), size_t(writers * items) * length);
            // Erasing answers 1 only for a block that is expected and not yet seen. As the number
            // of blocks matches the set, a torn, lost or doubled append has to show up here.
            for (size_t at = 0; at < all.size(); at += length)
                ASSERT_EQ(expected.erase(all.substr(at, length)), 1u) << "the block at " << at << " is no append's";
        }
}

TEST_F(FileUtils, MatrixWriterErrors)
{
    uint64_t values[] = {1, 2};
    std::string existing = path("keep.txt");
    put("keep.txt", "1 2 3\n");

    // Refused types leave an existing file alone and create no new one.
    for (_DataType t : {DT_CHAR, DT_I64, DT_U64, DT_BOOL, DT_STRING, DT_UNKNOWN, static_cast<_DataType>(99)}) {
        // The last type, 99, has no enumerator and must be refused like the named ones.
        SCOPED_TRACE(t);
        EXPECT_EQ(writeAsciiMatrix(existing.c_str(), t, values, 2, 2, false), -4);
        EXPECT_EQ(writeAsciiMatrixHex(existing.c_str(), t, values, 2, 2, false), -4);
        EXPECT_EQ(writeAsciiMatrix(path("new.txt").c_str(), t, values, 2, 2, false), -4);
    }
    // The plain writer accepts these two types; only the hex writer turns them down.
    EXPECT_EQ(writeAsciiMatrixHex(existing.c_str(), DT_DOUBLE, values, 2, 2, false), -4);
    EXPECT_EQ(writeAsciiMatrixHex(existing.c_str(), DT_FLOAT, values, 2, 2, false), -4);
    EXPECT_EQ(get(existing), "1 2 3\n");
    EXPECT_FALSE(fs::exists(path("new.txt")));

    EXPECT_EQ(writeAsciiMatrix(nullptr, DT_U32, values, 2, 2, false), -1);
    EXPECT_EQ(writeAsciiMatrix(path("no/such/dir/m.txt").c_str(), DT_U32, values, 2, 2, false), -1);
    EXPECT_EQ(writeBinary(path("no/such/dir/m.bin").c_str(), values, 8, false), -1);
    EXPECT_EQ(writeBinary(nullptr, values, 8, false), -1);

    // A full disk (appending to /dev/full): the text sits in the stream's buffer until the
    // file is closed, and that failure must not pass for success. Replacing a device is
    // refused outright: the rename would remove the node.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    // Two short values fit in the stream's buffer, so this is the case where the error appears
    // only on closing.
    EXPECT_EQ(writeAsciiMatrix("/dev/full", DT_U32, values, 2, 2, true), -3);
    // At nine characters a value this is about 900000 bytes, more than a usual stream buffer
    // holds, so the error arises while writing. The code must be the same.
    std::vector<double> many(100000, 1.0);
    EXPECT_EQ(writeAsciiMatrix("/dev/full", DT_DOUBLE, many.data(), many.size(), 256, true), -3);
    EXPECT_EQ(lastWriteError(), "No space left on device");
    EXPECT_EQ(writeBinary("/dev/full", many.data(), 16, true), -3);
    EXPECT_EQ(writeBinary("/dev/full", many.data(), 16, false), -1);
    EXPECT_EQ(lastWriteError(), "Not a regular file");
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // The path must still be the character device, not a regular file put in its place.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Writes the values, then reads them back once with the exact count and once with one too many. A
// failed ASSERT leaves only this helper, so the calling test goes on with the next type.
template <typename T>
void roundTrip(const std::string& p, _DataType type, std::vector<T> values)
{
    SCOPED_TRACE(type);
    ASSERT_EQ(writeAsciiMatrix(p.c_str(), type, values.data(), values.size(), 3, false), 0);
    // The extra element holds 42 as a marker; a reader that stores past the count would overwrite
    // it.
    std::vector<T> back(values.size() + 1, T(42));
    EXPECT_EQ(readAsciiMatrix(p.c_str(), type, values.size(), back.data()), 0);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), back.begin()));
    EXPECT_EQ(back.back(), T(42)) << "nothing beyond the count is written";
    // Asking for one more than the file holds: -2, the values read stay.
    std::vector<T> more(values.size() + 1, T(0));
    EXPECT_EQ(readAsciiMatrix(p.c_str(), type, more.size(), more.data()), -2);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), more.begin()));
}

// The integer lists include both ends of their type's range. DT_FLOAT is missing because the
// reader refuses it, though the writer takes it. The doubles have at most three decimals, so the
// six written lose nothing.
TEST_F(FileUtils, MatrixRoundTripsEveryReadableType)
{
    std::string p = path("rt.txt");
    roundTrip<uint8_t>(p, DT_BYTE, {0, 1, 127, 128, 255});
    roundTrip<int16_t>(p, DT_I16, {-32768, -1, 0, 1, 32767});
    roundTrip<uint16_t>(p, DT_U16, {0, 1, 65535, 4096});
    roundTrip<int32_t>(p, DT_I32, {-2147483647 - 1, -5, 0, 2147483647});
    roundTrip<uint32_t>(p, DT_U32, {0, 1, 4294967295u, 5, 6, 7, 8});
    roundTrip<double>(p, DT_DOUBLE, {-1.5, 0.0, 0.125, 123456.75});
}

// One file text, a request for count values, and the code and values that must come of it.
struct ReadCase {
    const char* name;
    std::string text;
    _DataType type;
    uint64_t count;
    int code;
    std::vector<double> values; // what must have landed in the buffer, as doubles
};

// Integers too large for the type are cut, not refused: 300 is 256 + 44 and lands as 44 in a byte,
// and 70000 - 65536 gives 4464 in an int16_t. Text that is no number ends the read like the end of
// the file, with -2 and the earlier values kept.
TEST_F(FileUtils, MatrixReaderTakesWhatIsThereAndReportsShortFiles)
{
    const std::vector<ReadCase> cases = {
        {"layout does not matter", "1 2\n3\t4\r\n\n 5 ", DT_U32, 5, 0, {1, 2, 3, 4, 5}},
        {"extra values are ignored", "1 2 3", DT_U32, 2, 0, {1, 2}},
        {"short file", "1 2\n3 4\n5 ", DT_U32, 6, -2, {1, 2, 3, 4, 5}},
        {"garbage stops the read", "1 2 x 4", DT_I32, 4, -2, {1, 2}},
        {"empty file", "", DT_DOUBLE, 1, -2, {}},
        {"empty file, nothing asked", "", DT_DOUBLE, 0, 0, {}},
        {"bytes keep their low 8 bits", "300 -1 255", DT_BYTE, 3, 0, {44, 255, 255}},
        {"i16 keeps its low 16 bits", "70000 -1 65535", DT_I16, 3, 0, {4464, -1, -1}},
        {"u16 keeps its low 16 bits", "65536 65537", DT_U16, 2, 0, {0, 1}},
        {"doubles in any form", "1e3 -2.5 .5", DT_DOUBLE, 3, 0, {1000, -2.5, 0.5}},
        {"binary junk", std::string("\x01\xff\x00\x7f", 4), DT_U16, 1, -2, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        put("r.txt", c.text);
        // Sized for the widest type used here, with one spare element so that a count of 0 still
        // passes a real buffer.
        std::vector<char> buffer(sizeof(double) * (c.count + 1), 0);
        EXPECT_EQ(readAsciiMatrix(path("r.txt").c_str(), c.type, c.count, buffer.data()), c.code);
        for (size_t i = 0; i < c.values.size(); ++i) {
            double got = 0;
            // The reader packs elements at their own width, so the buffer has to be indexed
            // through the matching type. Every integer type here fits a double exactly, which
            // allows the plain comparison below.
            switch (c.type) {
            case DT_BYTE: got = reinterpret_cast<uint8_t*>(buffer.data())[i]; break;
            case DT_I16: got = reinterpret_cast<int16_t*>(buffer.data())[i]; break;
            case DT_U16: got = reinterpret_cast<uint16_t*>(buffer.data())[i]; break;
            case DT_I32: got = reinterpret_cast<int32_t*>(buffer.data())[i]; break;
            case DT_U32: got = reinterpret_cast<uint32_t*>(buffer.data())[i]; break;
            default: got = reinterpret_cast<double*>(buffer.data())[i]; break;
            }
            EXPECT_EQ(got, c.values[i]) << "value " << i;
        }
    }
}

TEST_F(FileUtils, MatrixReaderRefusesTypesAndMissingFiles)
{
    // The file exists and has enough values, so -4 can only come from the type.
    put("r.txt", "1 2 3");
    char buffer[64] = {0};
    for (_DataType t : {DT_CHAR, DT_I64, DT_U64, DT_FLOAT, DT_BOOL, DT_STRING, DT_UNKNOWN}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(readAsciiMatrix(path("r.txt").c_str(), t, 2, buffer), -4);
    }
    EXPECT_EQ(readAsciiMatrix(path("missing.txt").c_str(), DT_U32, 1, buffer), -1);
    EXPECT_EQ(readAsciiMatrix(nullptr, DT_U32, 1, buffer), -1);
}

TEST_F(FileUtils, BinaryFiles)
{
    std::string p = path("b.bin");
    // The zero byte in the middle shows that the length argument counts, not a string's end.
    const char first[] = {1, 2, 0, 3};
    ASSERT_EQ(writeBinary(p.c_str(), first, 4, false), 0);
    ASSERT_EQ(writeBinary(p.c_str(), "xy", 2, true), 0);
    EXPECT_EQ(get(p), std::string("\x01\x02\x00\x03xy", 6));

    char back[6] = {0};
    EXPECT_EQ(readBinary(p.c_str(), back, 6), 0);
    EXPECT_EQ(std::string(back, 6), get(p));
    char more[7] = {0};
    // The file holds six bytes; asking for a seventh is a short read, not an open failure, hence
    // -2 and not -1.
    EXPECT_EQ(readBinary(p.c_str(), more, 7), -2);
    EXPECT_EQ(readBinary(path("missing").c_str(), more, 1), -1);
    EXPECT_EQ(readBinary(nullptr, more, 1), -1);
    EXPECT_EQ(readBinary(p.c_str(), more, 0), 0);

    ASSERT_EQ(writeBinary(p.c_str(), "z", 1, false), 0);
    EXPECT_EQ(get(p), "z");
}

TEST_F(FileUtils, MatrixDimensionsAndLineCounts)
{
    // Starting at 99 shows that the call really stores its results.
    uint32_t cols = 99, rows = 99;
    // The leading empty line counts neither as a row nor as the line that sets the number of
    // columns.
    put("d.txt", "\n1 2 3\n4 5 6\n");
    EXPECT_EQ(getAsciiMatrixDimensions(path("d.txt").c_str(), &cols, &rows), 0);
    EXPECT_EQ(cols, 3u);
    EXPECT_EQ(rows, 2u);

    // Columns come from the first line only, and the last line counts as a row without a line
    // feed.
    put("d.txt", "1.5 -2 x 3\n\n4\n5");
    EXPECT_EQ(getAsciiMatrixDimensions(path("d.txt").c_str(), &cols, &rows), 0);
    EXPECT_EQ(cols, 2u) << "counting stops at the first text that is not a number";
    EXPECT_EQ(rows, 3u);

    // A missing file still answers 0, so callers can tell it only by the zero dimensions, which
    // replace the 2 and 3 from above.
    EXPECT_EQ(getAsciiMatrixDimensions(path("missing").c_str(), &cols, &rows), 0);
    EXPECT_EQ(cols, 0u);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(getAsciiMatrixDimensions(path("d.txt").c_str(), nullptr, nullptr), 0);

    struct LineCase {
        std::string text;
        uint64_t all, nonEmpty;
    };
    // A final line feed does not open another line, so "a\n\nb\n" has three. Only a line with no
    // character before its line feed is empty: a lone space or carriage return makes it non-empty.
    // A zero byte does not end a line.
    const std::vector<LineCase> lines = {
        {"a\nb", 2, 2},
        {"", 0, 0},
        {"a\n\nb\n", 3, 2},
        {" \n\n", 2, 1},
        {"\r\n", 1, 1},
        {std::string(5000, 'q') + "\n" + std::string("x\0y", 3), 2, 2},
    };
    for (const LineCase& c : lines) {
        SCOPED_TRACE(c.text.substr(0, 20));
        put("l.txt", c.text);
        EXPECT_EQ(getNumberOfLinesInFile(path("l.txt").c_str(), false), c.all);
        EXPECT_EQ(getNumberOfLinesInFile(path("l.txt").c_str(), true), c.nonEmpty);
    }
    EXPECT_EQ(getNumberOfLinesInFile(path("missing").c_str(), false), 0u);
}

TEST_F(FileUtils, GetlineGrowsItsBufferAndKeepsEveryByte)
{
    const std::string longLine(1000, 'L');
    put("g.txt", "short\n" + longLine + "\n" + std::string("a\0b\n", 4) + "end");
    FILE* f = std::fopen(path("g.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);

    char* line = nullptr;
    size_t cap = 0;
    // The stream comes first here, unlike in the POSIX function of the same name. The result
    // counts the line feed but not the terminating zero.
    EXPECT_EQ(getline(f, &line, &cap), 6);
    EXPECT_STREQ(line, "short\n");
    EXPECT_EQ(cap, 120u);
    EXPECT_EQ(getline(f, &line, &cap), 1001);
    EXPECT_EQ(std::string(line), longLine + "\n");
    // 1000 letters, the line feed and the terminating zero need 1002 bytes.
    EXPECT_GE(cap, 1002u);
    EXPECT_EQ(getline(f, &line, &cap), 4);
    // The zero byte inside the line would cut a C string short, so the returned length must be
    // used.
    EXPECT_EQ(std::string(line, 4), std::string("a\0b\n", 4));
    EXPECT_EQ(getline(f, &line, &cap), 3) << "a last line without a line feed";
    EXPECT_STREQ(line, "end");
    EXPECT_EQ(getline(f, &line, &cap), -1);
    EXPECT_NE(line, nullptr) << "the caller's buffer stays the caller's";
    std::free(line);

    // A buffer made by the call itself is given back when there is nothing to read.
    line = nullptr;
    cap = 0;
    EXPECT_EQ(getline(f, &line, &cap), -1);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(cap, 0u);
    std::fclose(f);

    // A small caller's buffer is grown before reading.
    f = std::fopen(path("g.txt").c_str(), "r");
    // The buffer has to come from malloc, since the call may need to enlarge it.
    line = static_cast<char*>(std::malloc(8));
    cap = 8;
    EXPECT_EQ(getline(f, &line, &cap), 6);
    // "short\n" with its terminator takes 7 bytes and would fit in 8, so the 120 shows that growth
    // does not wait for a long line.
    EXPECT_EQ(cap, 120u);
    std::free(line);
    std::fclose(f);

    // Cleared first so that EINVAL can only come from the call that follows.
    errno = 0;
    EXPECT_EQ(getline(nullptr, &line, &cap), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(getline(stdin, nullptr, &cap), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FileUtilsPaths, MatchMask)
{
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    };
    // A question mark stands for exactly one character but not for a dot, while a star also covers
    // dots and nothing at all. Matching is case-sensitive and must use up the whole name. For
    // "aXbYb" and "a*b" the star has to reach past the first b to the last one.
    const std::vector<Case> cases = {
        {"a.b", "a?b", false},  {"a.b", "a*b", true},      {"a.b", "*.b", true},   {"", "*", true},
        {"", "?", false},       {"x.ini", "*.ini", true},  {"x.ini", "*.INI", false}, {"x.ini.bak", "*.ini", false},
        {"abc", "a?c", true},   {"abc", "abc", true},      {"abc", "ab", false},   {"ab", "abc", false},
        {"aXbYb", "a*b", true}, {"aaa", "a*a*a", true},    {"aa", "a*a*a", false}, {".", "*", true},
        {"a.b", "a**", true},   {"abc", "*?", true},       {"", "", true},         {"a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
    EXPECT_FALSE(matchMask(nullptr, "*"));
    EXPECT_FALSE(matchMask("a", nullptr));
}

TEST(FileUtilsPaths, DirAndExtension)
{
    EXPECT_EQ(getFileDir("name"), "");
    // Everything from the last slash on is dropped, so a file directly under the root gives the
    // same empty result as a bare name.
    EXPECT_EQ(getFileDir("/name"), "");
    EXPECT_EQ(getFileDir("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(getFileDir("a/b/"), "a/b");

    struct Case {
        const char* path;
        const char* ext;
    };
    // The part from the colon on names something inside the file and is cut off before the
    // extension is taken: "run.h5:/frames/3" gives h5. A dot in a folder name does not count, so
    // "dir.d/file" has no extension.
    const std::vector<Case> cases = {
        {"data.h5:/frames/a", "h5"}, {"dir/file.zmf", "zmf"}, {"dir.d/file", ""},
        {"archive.tar.gz", "gz"},    {"noext", ""},           {"run.h5:/frames/3", "h5"},
        {"/data/x.clog", "clog"},    {"a.b:c", "b"},          {"x.", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getFileExtWithoutSubPath(c.path), c.ext) << c.path;
    EXPECT_EQ(getFileExtWithoutSubPath(nullptr), "");
}

TEST_F(FileUtils, ListFilesInDir)
{
    put("x.ini", "");
    put("z.txt", "");
    fs::create_directory(path("y.ini"));
    // A link to a directory, to tell apart leaving out directories from leaving out whatever leads
    // to one.
    fs::create_directory_symlink(path("y.ini"), path("link.ini"));

    // Results are added to the vector, so the entry already there must survive.
    std::vector<std::string> files = {"kept"};
    EXPECT_EQ(listFilesInDir(dir.c_str(), "*.ini", true, false, files), 0);
    // A directory is read in no particular order, so the names are sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"kept", "link.ini", "x.ini"})) << "links stay, directories go";

    files.clear();
    EXPECT_EQ(listFilesInDir(dir.c_str(), "*", false, true, files), 0);
    std::sort(files.begin(), files.end());
    // With the first flag off y.ini is listed too, and with the second on the names come as full
    // paths. The entries for the folder itself and its parent do not appear, even under "*".
    EXPECT_EQ(files, (std::vector<std::string>{path("link.ini"), path("x.ini"), path("y.ini"), path("z.txt")}));

    // On failure the vector must stay as it was. A missing folder, a null path and a path to a
    // plain file share the code -5.
    files = {"untouched"};
    EXPECT_EQ(listFilesInDir(path("missing").c_str(), "*", false, false, files), -5);
    EXPECT_EQ(listFilesInDir(nullptr, "*", false, false, files), -5);
    EXPECT_EQ(listFilesInDir(path("x.ini").c_str(), "*", false, false, files), -5);
    EXPECT_EQ(files, (std::vector<std::string>{"untouched"}));
}

TEST_F(FileUtils, CopyFile)
{
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13);
    put("src.bin", data);
    // The old destination is 100000 bytes longer than the source, so a copy that did not shorten
    // it would leave a tail of 'o'.
    put("dst.bin", std::string(300000, 'o'));
    EXPECT_EQ(copyFile(path("src.bin").c_str(), path("dst.bin").c_str()), 0);
    EXPECT_EQ(get(path("dst.bin")), data) << "an existing destination is replaced, not overlaid";

    // Sources that cannot be read: an error and no destination.
    EXPECT_EQ(copyFile(path("missing").c_str(), path("out1").c_str()), -1);
    EXPECT_FALSE(fs::exists(path("out1")));
    fs::create_directory(path("adir"));
    // On Linux a directory can be opened for reading and fails only when read, so this differs
    // from the missing source: the destination must not exist by then.
    EXPECT_EQ(copyFile(path("adir").c_str(), path("out2").c_str()), -1);
    EXPECT_FALSE(fs::exists(path("out2")));
    EXPECT_EQ(copyFile(nullptr, path("out3").c_str()), -1);

    // A destination that cannot be created.
    EXPECT_EQ(copyFile(path("src.bin").c_str(), path("no/dir/out").c_str()), -1);

    // Onto itself, directly or through a link: the file stays as it was.
    EXPECT_EQ(copyFile(path("src.bin").c_str(), path("src.bin").c_str()), 0);
    EXPECT_EQ(get(path("src.bin")), data);
    fs::create_symlink(path("src.bin"), path("alias"));
    // The two paths differ as text, so comparing names would not be enough to notice this.
    EXPECT_EQ(copyFile(path("src.bin").c_str(), path("alias").c_str()), 0);
    EXPECT_EQ(get(path("src.bin")), data);
}

TEST_F(FileUtils, CopyFileDirCopiesTheFilesOfATree)
{
    put("src/a.txt", "A");
    put("src/sub/b.txt", "B");
    put("src/sub/deeper/c.txt", "C");
    fs::create_directories(path("src/empty"));
    put("outside.txt", "O");
    fs::create_symlink(path("outside.txt"), path("src/link.txt"));
    fs::create_directory_symlink(path("src"), path("srclink"));

    // Far deeper than any fixed path buffer would allow.
    std::string deep = "src";
    // Twelve folders of 101 characters with their slash add 1212 to the path, while each single
    // name stays short enough for common file systems.
    for (int i = 0; i < 12; ++i)
        deep += "/" + std::string(100, static_cast<char>('d' + i));
    put(deep + "/deep.txt", "D");

    // The source is followed when it is a link.
    EXPECT_EQ(copyFileDir(path("srclink"), path("dst")), 0);
    EXPECT_EQ(get(path("dst/a.txt")), "A");
    EXPECT_EQ(get(path("dst/sub/b.txt")), "B");
    EXPECT_EQ(get(path("dst/sub/deeper/c.txt")), "C");
    EXPECT_EQ(get(path("dst/link.txt")), "O");
    // A link inside the tree arrives as a regular file with the target's content.
    EXPECT_FALSE(fs::is_symlink(path("dst/link.txt")));
    // Dropping the first three characters, "src", leaves the part of the path that both trees
    // share.
    std::string deepCopy = path("dst" + deep.substr(3) + "/deep.txt");
    EXPECT_GT(deepCopy.size(), 1024u);
    EXPECT_EQ(get(deepCopy), "D");
    EXPECT_FALSE(fs::exists(path("dst/empty"))) << "empty directories are not reproduced";
    // The created folders are open to their owner only.
    EXPECT_EQ(fs::status(path("dst/sub")).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(copyFileDir(path("missing"), path("dst2")), -1);
    // A plain file as the source is no error, but nothing is copied either.
    EXPECT_EQ(copyFileDir(path("outside.txt"), path("dst3")), 0);
    EXPECT_FALSE(fs::exists(path("dst3")));
}

TEST_F(FileUtils, CopyFileDirReportsFilesItCouldNotCopy)
{
    put("src/a.txt", "A");
    put("src/z.txt", "Z");
    // A link to nowhere cannot be read by any user, root included, so the failure does not depend
    // on who runs the test.
    fs::create_symlink(path("nowhere"), path("src/m.txt"));
    EXPECT_EQ(copyFileDir(path("src"), path("dst")), -1);
    EXPECT_EQ(get(path("dst/a.txt")), "A");
    EXPECT_EQ(get(path("dst/z.txt")), "Z") << "the rest is copied all the same";
    EXPECT_FALSE(fs::exists(path("dst/m.txt")));
}

TEST_F(FileUtils, DeleteFileDir)
{
    put("tree/a.txt", "A");
    put("tree/sub/b.txt", "B");
    fs::create_directories(path("tree/empty"));
    put("keep/k.txt", "K");
    // If deletion went through this link, k.txt outside the tree would be lost.
    fs::create_directory_symlink(path("keep"), path("tree/link"));

    EXPECT_EQ(deleteFileDir(path("tree")), 0);
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(get(path("keep/k.txt")), "K") << "links are removed, never followed";

    put("plain.txt", "P");
    EXPECT_EQ(deleteFileDir(path("plain.txt")), 0);
    EXPECT_FALSE(fs::exists(path("plain.txt")));
    EXPECT_EQ(deleteFileDir(path("missing")), -1);

    // Permissions do not stop root, so this part only runs for other users.
    if (geteuid() != 0) {
        put("locked/inner/x.txt", "X");
        // Deleting a file needs write permission on its folder. With read and search only, the
        // file can be found but not removed.
        fs::permissions(path("locked/inner"), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(deleteFileDir(path("locked")), -1);
        EXPECT_TRUE(fs::exists(path("locked/inner/x.txt")));
        // The teardown restores rights on the top folder alone, so this one must be reopened or
        // the tree would stay behind.
        fs::permissions(path("locked/inner"), fs::perms::owner_all);
    }
}

TEST_F(FileUtils, IsFilesEqual)
{
    std::string data(10000, 'a');
    // A period of 251 does not line up with the chunk sizes above 1 used below, so comparing the
    // wrong chunks with each other would show a difference.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    std::string lastDiffers = data;
    lastDiffers.back() ^= 1;
    put("a", data);
    put("same", data);
    put("last", lastDiffers);
    // This is a true prefix of the data, so only the length sets the two apart.
    put("shorter", data.substr(0, 9999));
    put("e1", "");
    put("e2", "");
    fs::create_directory(path("d1"));
    fs::create_directory(path("d2"));

    // A chunk size of 0 must still work. With 4096 the file ends in a partial chunk (10000 = 2 *
    // 4096 + 1808), 10000 fits exactly and 65536 is larger than the file.
    for (uint32_t chunk : {0u, 1u, 7u, 4096u, 10000u, 65536u}) {
        SCOPED_TRACE(chunk);
        EXPECT_TRUE(isFilesEqual(path("a").c_str(), path("same").c_str(), chunk));
        EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("last").c_str(), chunk));
        EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("shorter").c_str(), chunk));
        EXPECT_TRUE(isFilesEqual(path("e1").c_str(), path("e2").c_str(), chunk));
    }
    // Two missing files do not count as equal, whereas two empty ones above do.
    EXPECT_FALSE(isFilesEqual(path("missing1").c_str(), path("missing2").c_str(), 16));
    EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("missing").c_str(), 16));
    EXPECT_FALSE(isFilesEqual(path("d1").c_str(), path("d2").c_str(), 16)) << "directories hold no bytes to compare";
    EXPECT_FALSE(isFilesEqual(nullptr, path("a").c_str(), 16));
}

} // namespace
