// The binary configuration store: exact bytes of small stores, malformed buffers and files
// that change nothing, lookups by data size, listing, refused keys, and saving through a
// temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binconfigfile.h"
#include "procfixture.h"

using proctest::readBytes;
using proctest::TempDir;
using proctest::writeBytes;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes serialize(const BinConfigFile& store)
{
    // The buffer is exactly as large as byteSize() says, so a size that is too small shows up as a
    // failed save and one that is too large as extra bytes in the comparisons.
    Bytes out(store.byteSize());
    EXPECT_EQ(store.saveToBinBuffer(out.data(), out.size()), 0);
    return out;
}

// The terminating zero is left out, so the tests spell out each {0} that the format itself stores.
Bytes text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(BinConfig, ExactBytes)
{
    BinConfigFile store("");
    // An empty store is 4 bytes of opening mark, 2 of version, 4 of payload length and 4 of
    // closing mark. The length field counts only the items between header and closing mark.
    EXPECT_EQ(store.byteSize(), 14u);
    EXPECT_EQ(serialize(store), cat({text("STGB"), {0, 1, 0, 0, 0, 0}, text("BGTS")}));

    store.setInt("Pars", "SpectFrom", 5);
    // The item adds 21 bytes (0x15 in the length field): type, key length, the 14 characters of
    // "Pars/SpectFrom", a zero and a 4-byte integer. The key length 0x0F is 15 because it counts
    // the zero. The integer is stored low byte first, the payload length high byte first.
    EXPECT_EQ(store.byteSize(), 35u);
    EXPECT_EQ(store.calculateTotalSize(), 35u);
    EXPECT_EQ(serialize(store),
              cat({text("STGB"), {0, 1, 0, 0, 0, 0x15}, {0x01, 0x0F}, text("Pars/SpectFrom"), {0, 5, 0, 0, 0}, text("BGTS")}));

    BinConfigFile s2("");
    s2.setString("S", "K", "abc");
    // The string's own length is 4, as it counts the terminator, and is stored high byte first.
    // The payload is 2 + 4 + 4 + 4 = 14 bytes, 0x0E.
    EXPECT_EQ(serialize(s2), cat({text("STGB"), {0, 1, 0, 0, 0, 0x0E}, {0x04, 0x04}, text("S/K"), {0}, {0, 0, 0, 4},
                                  text("abc"), {0}, text("BGTS")}));
    Bytes small(10);
    EXPECT_EQ(s2.saveToBinBuffer(small.data(), small.size()), -3);
}

TEST(BinConfig, ValuesByDataSizeAndListing)
{
    BinConfigFile store("");
    store.setBool("Stg", "On", true);
    store.setDouble("Pars", "SpectTo", 2.5);
    store.setInt("Pars", "SpectFrom", -3);
    const uint8_t seven = 7;
    store.setBuffer("Raw", "One", &seven, 1);
    const uint8_t four[4] = {1, 0, 0, 0};
    store.setBuffer("Raw", "Four", four, 4);
    store.setString("Stg", "Name", "det");

    EXPECT_EQ(store.getInt("Stg", "On", 99), 99);  // a boolean is one byte, not four
    // Getters go by the stored size and not by the setter used: a one-byte buffer reads as a
    // boolean, and the four bytes 1, 0, 0, 0 below read as the integer 1.
    EXPECT_TRUE(store.getBool("Raw", "One", false));
    EXPECT_EQ(store.getInt("Raw", "Four", 0), 1);
    EXPECT_EQ(store.getInt("Pars", "SpectFrom", 0), -3);
    EXPECT_EQ(store.getDouble("Pars", "SpectTo", 0), 2.5);
    EXPECT_EQ(store.getString("Stg", "Name", "x"), "det");
    EXPECT_EQ(store.getString("Pars", "None", "x"), "x");
    EXPECT_TRUE(store.itemExists("Stg", "Name"));
    store.removeItemIfExists("Stg", "Name");
    EXPECT_FALSE(store.itemExists("Stg", "Name"));

    uint8_t out[16];
    size_t size = sizeof out;
    const uint8_t sixteen[16] = {9};
    store.setBuffer("Raw", "Big", sixteen, 16);
    // The size argument carries the capacity in and the stored size out: with 10 given for 16
    // bytes the call answers -3 and sets it to 16, so a caller can enlarge its buffer and ask
    // again.
    size = 10;
    EXPECT_EQ(store.getBuffer("Raw", "Big", out, &size), -3);
    EXPECT_EQ(size, 16u);
    size = 16;
    EXPECT_EQ(store.getBuffer("Raw", "Big", out, &size), 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(store.getBuffer("Raw", "None", out, &size), -1);
    EXPECT_EQ(store.getBuffer("Raw", "Big", nullptr, &size), -5);
    EXPECT_EQ(store.getBuffer("Raw", "Big", out, nullptr), -5);

    // Names come back sorted and once each, although Stg was set first and holds or held several
    // items. Stg is still listed after Name was removed because On remains.
    EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"Pars", "Raw", "Stg"}));
    EXPECT_EQ(store.getPathItems("Pars"), (std::vector<std::string>{"SpectFrom", "SpectTo"}));
    EXPECT_EQ(store.getPathItems("Raw/"), (std::vector<std::string>{"Big", "Four", "One"}));
    EXPECT_STREQ(store.getLastError(), "");
}

TEST(BinConfig, KeysOf255BytesOrMoreAreRefused)
{
    BinConfigFile store("");
    // The key length is a single byte that also counts the terminating zero: 254 characters make
    // 255, the largest value it can hold, and 255 would make 256. The longer key is dropped
    // without an error code, so only itemExists shows it.
    const std::string key254(254 - 2, 'k');  // "S/" + 252 = 254 bytes
    const std::string key255(255 - 2, 'k');
    store.setInt("S", key254.c_str(), 1);
    store.setInt("S", key255.c_str(), 2);
    EXPECT_TRUE(store.itemExists("S", key254.c_str()));
    EXPECT_FALSE(store.itemExists("S", key255.c_str()));
    // The longest key survives a round trip.
    BinConfigFile back("");
    ASSERT_EQ(back.loadFromBinBuffer(serialize(store).data(), store.byteSize()), 0);
    EXPECT_EQ(back.getInt("S", key254.c_str(), 0), 1);
}

TEST(BinConfig, MalformedBuffersChangeNothing)
{
    BinConfigFile source("");
    source.setInt("A", "X", 1);
    source.setString("A", "Y", "text");
    const Bytes good = serialize(source);

    // Wraps raw item bytes in a valid header and closing mark with a matching payload length, so
    // that a refusal can only come from the item. The 14 bytes taken off are the fixed parts; a
    // 6-byte item gives the length bytes 0, 0, 0, 6.
    auto withItem = [](const Bytes& item) {
        Bytes out = cat({text("STGB"), {0, 1, 0, 0, 0, 0}, item, text("BGTS")});
        const uint32_t payload = uint32_t(out.size() - 14);
        out[6] = uint8_t(payload >> 24);
        out[7] = uint8_t(payload >> 16);
        out[8] = uint8_t(payload >> 8);
        out[9] = uint8_t(payload);
        return out;
    };
    Bytes badLength = good;
    // The payload is 25 bytes here, so adding 1 to the lowest length byte makes it claim 26
    // without a carry.
    badLength[9] += 1;
    Bytes badTrailer = good;
    badTrailer[good.size() - 1] = 'X';
    Bytes badVersion = good;
    badVersion[5] = 2;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"length field", badLength},
        {"trailer", badTrailer},
        {"version", badVersion},
        {"too short", text("STGB")},
        {"string length past the payload", withItem(cat({{4, 2}, text("K"), {0}, {0, 0, 1, 0}, text("ab")}))},
        {"key past the payload", withItem({1, 200, 'K'})},
        {"int cut short", withItem(cat({{1, 2}, text("K"), {0}, {1, 2}}))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        BinConfigFile store("");
        store.setInt("Keep", "Me", 7);
        // The item set beforehand must be the only one left. A loader that stored items while
        // still parsing would leave A behind in the trailer case, where both items are intact.
        EXPECT_EQ(store.loadFromBinBuffer(bytes.data(), bytes.size()), -6);
        EXPECT_EQ(store.getPathItems(""), (std::vector<std::string>{"Keep"}));
    }
    // Loading merges, and the same buffer twice gives the same items; unknown types are
    // passed over after their key.
    BinConfigFile store("");
    store.setInt("Keep", "Me", 7);
    ASSERT_EQ(store.loadFromBinBuffer(good.data(), good.size()), 0);
    ASSERT_EQ(store.loadFromBinBuffer(good.data(), good.size()), 0);
    // The second load must replace items, not add them. Beyond the loaded buffer only the item
    // Keep/Me counts: 3 bytes for type, key length and zero, 7 for the key, 4 for the integer.
    EXPECT_EQ(store.byteSize(), good.size() + (3 + 7 + 4));
    // Type 9 is the unknown one. Reading resumes right after the key U and its zero, where a whole
    // integer item V follows; a key without a slash is listed at the top level.
    const Bytes unknown = withItem(cat({{9, 2}, text("U"), {0}, {1, 2}, text("V"), {0}, {3, 0, 0, 0}}));
    BinConfigFile u("");
    ASSERT_EQ(u.loadFromBinBuffer(unknown.data(), unknown.size()), 0);
    EXPECT_EQ(u.getPathItems(""), (std::vector<std::string>{"V"}));
}

TEST(BinConfig, FilesSaveThroughATemporaryAndLoadBack)
{
    TempDir dir;
    const std::string path = dir.file("state.zbc");
    BinConfigFile store(path.c_str());
    // A path whose file does not exist yet gives -1, unlike the empty path below, which gives -2.
    EXPECT_EQ(store.load(), -1);
    store.setInt("Pars", "SpectFrom", 5);
    // At 100000 bytes the payload length needs three of its four bytes, which the small stores
    // above never reach.
    std::vector<uint8_t> big(100000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    store.setBuffer("Spect", "Data", big.data(), big.size());
    ASSERT_EQ(store.save(), 0);
    EXPECT_EQ(readBytes(path), serialize(store));

    BinConfigFile back(path.c_str());
    ASSERT_EQ(back.load(), 0);
    std::vector<uint8_t> got(big.size());
    size_t size = got.size();
    ASSERT_EQ(back.getBuffer("Spect", "Data", got.data(), &size), 0);
    EXPECT_EQ(got, big);
    EXPECT_EQ(back.getInt("Pars", "SpectFrom", 0), 5);

    // A file whose length field disagrees with its size changes nothing.
    Bytes broken = readBytes(path);
    // Byte 9 is the lowest byte of the payload length, so flipping its last bit makes the length
    // wrong by one while the items stay intact.
    broken[9] ^= 1;
    writeBytes(dir.file("broken.zbc"), broken);
    BinConfigFile b(dir.file("broken.zbc").c_str());
    b.setInt("Keep", "Me", 1);
    EXPECT_EQ(b.load(), -6);
    EXPECT_EQ(b.getPathItems(""), (std::vector<std::string>{"Keep"}));

    // Failures: no path, a folder that does not exist, a target that cannot be replaced. The
    // old file stays and no temporary is left.
    BinConfigFile noPath("");
    EXPECT_EQ(noPath.save(), -2);
    EXPECT_EQ(noPath.load(), -2);
    BinConfigFile nowhere(dir.file("no/such/dir.zbc").c_str());
    EXPECT_EQ(nowhere.save(), -2);
    // A folder at the target path cannot be replaced by renaming a file onto it. The inner folder
    // shows afterwards that its contents were left alone.
    std::filesystem::create_directories(dir.file("occupied/inner"));
    BinConfigFile onDir(dir.file("occupied").c_str());
    onDir.setInt("A", "B", 1);
    EXPECT_EQ(onDir.save(), -2);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("occupied/inner")));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    // A leftover temporary would raise this count, and so would a folder "no" created for the path
    // that does not exist.
    EXPECT_EQ(entries, 3u);  // state.zbc, broken.zbc, occupied
}
