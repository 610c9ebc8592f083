// The flash parameter block: headers and faults, lazy long values, updates in place, the
// chunking of reads, the SPI transfers of the FPGA boards, and the bias calibration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "flashimage.h"
#include "ibbiasparams.h"
#include "databuff.h"
#include "ibflash.h"
#include "params/parammgr.h"
#include "typedvalues.h"

namespace {

using flashimage::block;
using flashimage::bytesOf;
using flashimage::MemFlash;
using flashimage::putBE32;
using flashimage::Record;

// Yields 1, 2, 3 and so on, wrapping past 255, so counting(300) holds 0 at index 255. Starting at
// 1 makes a fetched value differ from the zeroed bytes a long parameter holds before its first
// read.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

// The members are destroyed in reverse order, so the flash goes first while the parameters that
// may still refer to it exist. Tests that need the opposite order, or a flash that goes early,
// build their own objects on the heap.
class Flash : public ::testing::Test {
protected:
    // Swaps the image and loads into the same params, so a second call in one test acts on a list
    // that is already filled. The ASSERT leaves only this helper; the calling test carries on
    // after a failure.
    void load(const std::vector<uint8_t>& image, bool readAll, int expected = 0)
    {
        flash.image = image;
        ASSERT_EQ(flash.loadParameters(&params, readAll), expected);
    }
    zv::ParamMgr params;
    MemFlash flash;
};

TEST_F(Flash, RefusesHeadersAndFailedReadsAddingNothing)
{
    auto good = block({{"BiasMin", DT_FLOAT, bytesOf(1.5f)}});
    auto version2 = block({{"BiasMin", DT_FLOAT, bytesOf(1.5f)}}, 2);
    auto longRecords = block({{std::string(20, 'a'), DT_BYTE, {1}}});
    std::vector<Record> many;
    // Each record takes 30 fixed bytes plus 4 inline ones, so 40 of them make 1360 bytes and, with
    // the 16-byte header, 1376. After the first 1020 bytes the records are read again from address
    // 0 in chunks of 1024 and 352 bytes: transfers 1 and 2, which the last two cases fail in turn.
    for (int i = 0; i < 40; ++i)
        many.push_back({"P" + std::to_string(i), DT_U32, bytesOf(uint32_t(i))});
    auto large = block(many); // records beyond the first 1020 bytes: a second read
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        // Index of the transfer that fails, counted from 0; the cases with -1 let every transfer
        // through, so their error comes from the bytes read.
        int failAt;
        int expected;
    } cases[] = {
        {"erased", std::vector<uint8_t>(2048, 0xFF), -1, IBFLASH_ERR_NO_BLOCK},
        {"empty", {}, -1, IBFLASH_ERR_NO_BLOCK},
        {"version 2", version2, -1, IBFLASH_ERR_VERSION},
        {"first chunk fails", good, 0, IBFLASH_ERR_READ},
        {"records read fails", large, 1, IBFLASH_ERR_READ},
        {"records read fails late", large, 2, IBFLASH_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list and flash for each case, so a count of 0 shows that this load added
        // nothing, not even the records that came before the failure.
        zv::ParamMgr list;
        MemFlash f;
        f.image = c.image;
        f.failAt = c.failAt;
        EXPECT_EQ(f.loadParameters(&list, false), c.expected);
        EXPECT_EQ(list.count(), 0u);
        // The version is taken over only from a block that was accepted: it stays 0 even where the
        // header was readable and said 2.
        EXPECT_EQ(f.version(), 0);
        EXPECT_FALSE(f.allLoaded());
    }
}

TEST_F(Flash, RefusesInconsistentBlocksAddingNothing)
{
    // A record is a 25-byte name, a type byte at 25, a big-endian size at 26 and then, from 30,
    // either the value itself or its 4-byte offset into the value area. The header holds the block
    // size at 8, not counting its own 16 bytes, and the records size at 12. Here these are 34 + 34
    // + 20 = 88 and 68. Each variant below changes this base in one respect, so each one exercises
    // its own check.
    const auto base = block({{"A", DT_U32, bytesOf(7u)}, {"Long", DT_BYTE, counting(20)}});
    // Records area: "A" at 16 (34 bytes), "Long" at 50 (34 bytes, offset at 80); value area
    // of 20 bytes.
    auto tooBig = base;
    putBE32(tooBig, 8, IBFLASH_MAX_BLOCK + 1);
    auto recordsOverBlock = base;
    // 200 bytes of records cannot fit in a block of 88.
    putBE32(recordsOverBlock, 12, 200);
    auto cutRecord = base;
    // "A" uses 34 of the 60 bytes, and the 26 left are fewer than even the fixed part of a record.
    putBE32(cutRecord, 12, 60); // "Long" would run past the records area
    auto valueOutside = base;
    // The 20-byte value fills the value area exactly, so moving it by a single byte already puts
    // its end at 21.
    putBE32(valueOutside, 80, 1);
    auto hugeOffset = base;
    // Added in 32 bits, 0xFFFFFFF0 + 20 wraps to 4 and would look as if it lay inside the 20-byte
    // area. The bounds check has to hold without that sum wrapping.
    putBE32(hugeOffset, 80, 0xFFFFFFF0u);
    auto badType = base;
    // Offset 25 of the first record, which itself starts after the 16-byte header, is its type
    // byte.
    badType[16 + 25] = 12;
    auto inlineOverrun = base;
    putBE32(inlineOverrun, 16 + 26, 9); // "A" claims 9 inline bytes: "Long" shifts off its end
    // The records area grows by the same 5 bytes as "A", from 68 to 73, so the totals still agree
    // with each other. What no longer fits is the content: "Long" is now parsed from 55 instead of
    // 50, and its fields are read from the wrong bytes.
    putBE32(inlineOverrun, 12, 34 + 34 + 5);
    struct Case {
        const char* what;
        const std::vector<uint8_t>& image;
    } cases[] = {{"block above 16 MiB", tooBig},      {"records beyond the block", recordsOverBlock},
                 {"record past its area", cutRecord}, {"value past the value area", valueOutside},
                 {"offset wrapping", hugeOffset},     {"type 12", badType},
                 {"inline value past the area", inlineOverrun}};
    for (const Case& c : cases) {
        // Both modes have to refuse with the same code: leaving long values for later must not
        // also postpone the check of where they lie.
        for (bool readAll : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (readAll ? " (read all)" : ""));
            zv::ParamMgr list;
            MemFlash f;
            f.image = c.image;
            EXPECT_EQ(f.loadParameters(&list, readAll), IBFLASH_ERR_INCONSISTENT);
            EXPECT_EQ(list.count(), 0u);
            EXPECT_FALSE(f.allLoaded());
        }
    }
}

// allLoaded() tells whether the block was read whole, not whether a value is still missing. With
// no records there is nothing to fetch, yet it stays false until a load with readAll.
TEST_F(Flash, EmptyBlockLoadsNothing)
{
    load(block({}), false);
    EXPECT_EQ(params.count(), 0u);
    EXPECT_FALSE(flash.allLoaded());
    EXPECT_EQ(flash.version(), 1);
    load(block({}), true);
    EXPECT_TRUE(flash.allLoaded());
}

TEST_F(Flash, LongValuesArriveOnTheirFirstRead)
{
    // Ten bytes is the longest value stored inside its record; with eleven, the record holds an
    // offset instead. The two values sit on either side of that limit.
    const auto ten = counting(10);
    const auto eleven = counting(11);
    load(block({{"Short", DT_BYTE, ten}, {"Long", DT_BYTE, eleven}, {std::string(25, 'N'), DT_I16, bytesOf(int16_t(-3))}}),
         false);
    ASSERT_EQ(params.count(), 3u);
    EXPECT_EQ(flash.transfers, 1);
    // 4 command bytes plus 1020 bytes of data. The first read has this length even though the
    // block is far shorter.
    EXPECT_EQ(flash.lengths[0], 1024u);

    zv::IParam* shortParam = params.get("Short");
    ASSERT_NE(shortParam, nullptr);
    // A value that came with its record is complete, so reading it through getRaw() must cause no
    // transfer; the count is checked again after the read.
    EXPECT_EQ(shortParam->flags(), ZV_PAR_READONLY);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(shortParam->getRaw()), static_cast<uint8_t*>(shortParam->getRaw()) + 10), ten);
    EXPECT_EQ(flash.transfers, 1);

    zv::IParam* longParam = params.get("Long");
    ASSERT_NE(longParam, nullptr);
    zv::DataBuff<uint8_t> copy;
    longParam->getRawCopy(&copy); // no change function: still the zeroed value
    EXPECT_EQ(std::vector<uint8_t>(copy.data(), copy.data() + copy.size()), std::vector<uint8_t>(11, 0));
    // getRaw() runs the change function, which fetches the value, whereas getRawCopy() above did
    // not. The pointer is used only after that fetch has filled the bytes.
    const uint8_t* raw = static_cast<uint8_t*>(longParam->getRaw());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 11), eleven);
    EXPECT_TRUE(flash.allLoaded());
    const int afterFull = flash.transfers;
    EXPECT_EQ(afterFull, 3); // the header again, then the whole block
    // A second read finds the value in place: the block is fetched once, not on each access.
    longParam->getRaw();
    EXPECT_EQ(flash.transfers, afterFull);

    // The name fills all 25 bytes of its field, leaving no room for a terminator. The lookup works
    // only if the loader limits the name by the field's length.
    zv::IParam* named = params.get(std::string(25, 'N').c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->getI16(), -3);
    EXPECT_EQ(flash.statusText(), "Read");
    // The status text carries the address being read as four hex digits.
    EXPECT_EQ(flash.statuses[0], "Reading 0000...");
}

TEST_F(Flash, SecondLoadUpdatesInPlace)
{
    load(block({{"Gain", DT_FLOAT, bytesOf(2.5f)}, {"Code", DT_U32, bytesOf(11u)}}), false);
    zv::IParam* gain = params.get("Gain");
    load(block({{"Gain", DT_FLOAT, bytesOf(4.0f)}, {"Code", DT_U32, bytesOf(12u)}}), false);
    // The second load finds both names and writes into the existing parameters. The pointer taken
    // after the first load must stay valid, since callers may hold on to it, and it must show the
    // new value.
    EXPECT_EQ(params.count(), 2u);
    EXPECT_EQ(params.get("Gain"), gain);
    EXPECT_FLOAT_EQ(gain->getFloat(), 4.0f);
    EXPECT_EQ(params.get("Code")->getU32(), 12u);
}

// A long value written into a parameter that is already there comes from the flash even when
// the long values are left for later: that parameter, short, never fetches them itself.
TEST_F(Flash, LongValueIntoAParameterAlreadyThereIsReadAtOnce)
{
    auto value = counting(12);
    // The same name twice in one block: the first record makes a 4-byte parameter, the second
    // (12 bytes, in the value area) gives it its first 4 bytes.
    load(block({{"Twice", DT_U32, bytesOf(7u)}, {"Twice", DT_U32, value}, {"Other", DT_BYTE, {5}}}), false);
    ASSERT_EQ(params.count(), 2u);
    uint32_t expected = 0;
    // Value bytes are kept in the order they have in the flash, so the expected number is made by
    // copying the first four, 1 2 3 4, into a native integer. The header and the size fields, by
    // contrast, are big-endian.
    std::memcpy(&expected, value.data(), 4);
    EXPECT_EQ(params.get("Twice")->getU32(), expected);
    // The block was read whole once, after its first 1020 bytes.
    EXPECT_TRUE(flash.allLoaded());
    // The whole block is 16 + 34 + 34 + 31 + 12 = 127 bytes, so reading it in full takes one
    // transfer after the first.
    EXPECT_EQ(flash.transfers, 2);

    // A second load whose block holds a long value for a name the list already has.
    zv::ParamMgr list;
    // Two flash objects fill one list in turn, so the parameter that the second one updates was
    // created by the first.
    MemFlash first, second;
    first.image = block({{"Gain", DT_FLOAT, bytesOf(2.5f)}});
    ASSERT_EQ(first.loadParameters(&list, false), 0);
    std::vector<uint8_t> gains = bytesOf(4.0f);
    // 16 bytes exceed the inline limit and push the value into the value area. The first four are
    // still the float 4.0, which is all that the 4-byte parameter takes.
    gains.resize(16, 0);
    second.image = block({{"Gain", DT_FLOAT, gains}});
    ASSERT_EQ(second.loadParameters(&list, false), 0);
    EXPECT_FLOAT_EQ(list.get("Gain")->getFloat(), 4.0f);

    // However many records of that kind, the block is read once: here 100 records of one name
    // whose 2000-byte values all lie at the same place.
    std::vector<uint8_t> shared(16, 0);
    std::memcpy(shared.data(), "IBMD", 4);
    for (int i = 0; i < 100; ++i) {
        // A record of 30 fixed bytes and a 4-byte offset. The offset stays 0 in all of them, so
        // they share the one value at the start of the value area.
        std::vector<uint8_t> head(34, 0);
        head[0] = 'D';
        head[25] = DT_BYTE;
        putBE32(head, 26, 2000);
        shared.insert(shared.end(), head.begin(), head.end());
    }
    const auto longValue = counting(2000);
    shared.insert(shared.end(), longValue.begin(), longValue.end());
    putBE32(shared, 4, 1);
    // The block size leaves out the header: 3400 bytes of records and 2000 of value make 5400. The
    // records size is 100 times 34.
    putBE32(shared, 8, uint32_t(shared.size() - 16));
    putBE32(shared, 12, 3400);
    zv::ParamMgr many;
    MemFlash once;
    once.image = shared;
    ASSERT_EQ(once.loadParameters(&many, false), 0);
    uint64_t bytesRead = 0;
    for (uint32_t length : once.lengths)
        bytesRead += length;
    // The first chunk, the records and the whole block come to about 9900 bytes, well below the
    // limit of 16248. Reading the block once for each record would take more than 500000.
    EXPECT_LT(bytesRead, 3 * shared.size());
    ASSERT_EQ(many.count(), 1u);
    const auto* raw = static_cast<const uint8_t*>(many.get("D")->getRaw());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2000), longValue);

    // A failed read of that value adds nothing.
    zv::ParamMgr empty;
    MemFlash failing;
    failing.image = block({{"Twice", DT_U32, bytesOf(7u)}, {"Twice", DT_U32, value}});
    // Transfer 1 is the full read needed by the second "Twice". The first record is already parsed
    // by then, so an empty list shows that parameters are added only once every value needed at
    // load time has arrived.
    failing.failAt = 1;
    EXPECT_EQ(failing.loadParameters(&empty, false), IBFLASH_ERR_READ);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(failing.version(), 0);
}

TEST_F(Flash, RecordsEndingAtTheFirstReadNeedNoSecond)
{
    // Records of 30 to 40 bytes (inline values of 0 to 10 bytes) filling recordsBytes.
    auto withRecords = [](size_t recordsBytes) {
        // Spreads the bytes over the fewest records of at most 40, with sizes that differ by one
        // at most: 1004 gives 26 records, 16 of 39 bytes and 10 of 38. Each share must be at least
        // 30, or the size - 30 below wraps; 41 bytes would split into 21 and 20.
        const size_t k = (recordsBytes + 39) / 40;
        std::vector<Record> recs;
        for (size_t i = 0; i < k; ++i) {
            const size_t size = recordsBytes / k + (i < recordsBytes % k ? 1 : 0);
            recs.push_back({"R" + std::to_string(i), DT_CHAR, std::vector<uint8_t>(size - 30, 'x')});
        }
        return block(recs);
    };
    // 16 + 1004 is exactly the 1020 bytes of the first read. One byte more, as below, needs a
    // second read, and that one starts again at the header.
    load(withRecords(1004), false);
    EXPECT_EQ(flash.transfers, 1);
    zv::ParamMgr other;
    MemFlash second;
    second.image = withRecords(1005);
    ASSERT_EQ(second.loadParameters(&other, false), 0);
    EXPECT_EQ(second.transfers, 2);
    EXPECT_EQ(second.lengths[1], 1025u); // 16 + 1005 bytes in one chunk
    // Both sizes split into 26 records, so the list read in two transfers must hold as many
    // parameters as the other.
    EXPECT_EQ(other.count(), params.count());

    // A full read of more than 1024 bytes goes in chunks of 1024 (1028 on the wire).
    MemFlash full;
    full.image = withRecords(3000);
    zv::ParamMgr third;
    ASSERT_EQ(full.loadParameters(&third, true), 0);
    // After the first read, the 3016 bytes of the block go as 1024 + 1024 + 968, each with 4
    // command bytes. The last of these transfers starts at 2048, hence the 0800 in its status.
    EXPECT_EQ(full.lengths, (std::vector<uint32_t>{1024, 1028, 1028, 972}));
    EXPECT_EQ(full.statuses[3], "Reading 0800...");
}

TEST_F(Flash, TextValuesKeepTheirBytesAndCount)
{
    std::vector<uint8_t> text(24, 'z'); // no terminator at all
    load(block({{"Serial", DT_STRING, text}, {"Tag", DT_STRING, {'a', 'b', 0, 0, 0, 0, 0, 0}}}), true);
    zv::IParam* serial = params.get("Serial");
    ASSERT_NE(serial, nullptr);
    // One item per 8 bytes: 24 bytes count as 3 items and the 8 bytes of "Tag" as 1, whatever text
    // they hold. With no zero byte in the value, the loader must go by the size and not look for
    // an end.
    EXPECT_EQ(serial->itemCount(), 3u);
    ASSERT_EQ(serial->byteSize(), 24u);
    const uint8_t* raw = static_cast<uint8_t*>(serial->getRaw());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 24), text);
    EXPECT_EQ(params.get("Tag")->itemCount(), 1u);
}

TEST_F(Flash, ReleasedFlashLeavesItsParametersReadable)
{
    auto owned = std::make_unique<MemFlash>();
    owned->image = block({{"Long", DT_BYTE, counting(30)}, {"Byte", DT_BYTE, {5}}});
    ASSERT_EQ(owned->loadParameters(&params, false), 0);
    zv::IParam* longParam = params.get("Long");
    zv::ParamChangeFunc func = nullptr;
    long user = 0;
    longParam->changeFunction(&func, &user);
    // The parameter refers to its flash through a plain function and the value of userKey(). Both
    // outlive the object, so the function must cope with a key whose owner has gone.
    EXPECT_EQ(func, &IBFlashCore::paramReadSetFuncWrapper);
    EXPECT_EQ(user, owned->userKey());
    // From here the long value can no longer be fetched. Reading it must neither fail nor touch
    // the destroyed object, and leaves the 30 zeroed bytes; the inline byte was stored while
    // loading and keeps its value.
    owned.reset();
    const uint8_t* raw = static_cast<uint8_t*>(longParam->getRaw());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 30), std::vector<uint8_t>(30, 0));
    EXPECT_EQ(params.get("Byte")->getByte(), 5);

    // A list that goes before its flash object leaves nothing behind for it to touch.
    auto list = std::make_unique<zv::ParamMgr>();
    MemFlash later;
    later.image = block({{"Long", DT_BYTE, counting(30)}});
    ASSERT_EQ(later.loadParameters(list.get(), false), 0);
    // Done by hand because at the end of the scope the flash, declared later, would go first. This
    // way its destructor runs with the list already destroyed.
    list.reset();
}

// ---- SPI transfers of the FPGA boards --------------------------------------------------------

struct SpiBoard {
    std::vector<std::string> calls;
    // What each register read returns. Its four bytes differ, so a test can tell which byte of the
    // word landed where.
    uint32_t word = 0xA1B2C3D4;
    int receiveResult = 0;
    std::vector<unsigned char> pipeOut;
    int writeRegister(uint32_t p, uint32_t r, uint32_t v, bool log)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "w %u %u %08X %d", p, r, v, int(log));
        calls.push_back(text);
        return 0;
    }
    int readRegister(uint32_t p, uint32_t r, bool log)
    {
        calls.push_back("r " + std::to_string(p) + " " + std::to_string(r) + " " + std::to_string(int(log)));
        return int(word);
    }
    int switchDataPerif(uint32_t p, bool out)
    {
        calls.push_back("perif " + std::to_string(p) + " " + std::to_string(int(out)));
        return 0;
    }
    int setOutputDataSize(uint32_t n)
    {
        calls.push_back("size " + std::to_string(n));
        return 0;
    }
    int sendData(unsigned char* d, uint32_t n, bool log)
    {
        // The last byte is logged to make the padding visible: when 5 bytes are sent as 8, it has
        // to be 0 and not stale memory.
        calls.push_back("send " + std::to_string(n) + " " + std::to_string(int(log)) + " " + std::to_string(d[n - 1]));
        return 0;
    }
    int receiveData(unsigned char* d, uint32_t n, bool log)
    {
        calls.push_back("recv " + std::to_string(n) + " " + std::to_string(int(log)));
        // Stops at the shorter of the two lengths, leaving the rest of the buffer as the caller
        // had it.
        for (uint32_t i = 0; i < n && i < pipeOut.size(); ++i)
            d[i] = pipeOut[i];
        return receiveResult;
    }
};

TEST(FlashSpi, ShortTransfersUseTheRegisters)
{
    SpiBoard board;
    IBFlashVessa<SpiBoard> flash(&board);
    const unsigned char out[4] = {0x9F, 1, 2, 3};
    unsigned char in[4] = {};
    uint32_t got = 0;
    // Four bytes are the most that go through the registers. The first byte out becomes the top
    // byte of the data word, and the answer is unpacked in the same order. The control word is
    // written before and after the data, and the answer is read last.
    ASSERT_EQ(flash.flashReadWrite(out, in, 4, &got), 0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(board.calls, (std::vector<std::string>{"w 3 0 08400014 0", "w 3 1 9F010203 0", "w 3 0 00400014 0",
                                                     "r 3 0 0"}));
    EXPECT_EQ(std::vector<unsigned char>(in, in + 4), (std::vector<unsigned char>{0xA1, 0xB2, 0xC3, 0xD4}));

    board.calls.clear();
    // A shorter transfer is aligned differently each way: bytes sent fill the word from the top,
    // 9F010000, while bytes received are its lowest ones, C3 D4. The count pointer may be null.
    ASSERT_EQ(flash.flashReadWrite(out, in, 2, nullptr), 0);
    EXPECT_EQ(board.calls[1], "w 3 1 9F010000 0");
    EXPECT_EQ(in[0], 0xC3);
    EXPECT_EQ(in[1], 0xD4);
}

TEST(FlashSpi, LongTransfersUseThePipesInWholeWords)
{
    SpiBoard board;
    board.pipeOut = {9, 8, 7, 6, 5, 4, 3, 2};
    IBFlashVessa<SpiBoard> flash(&board);
    const unsigned char out[5] = {3, 0, 0, 0, 0x55};
    unsigned char in[5] = {};
    uint32_t got = 0;
    // The fifth byte moves the transfer to the pipes, which carry whole 4-byte words: 5 is rounded
    // up to 8 in both directions. Only the 5 bytes asked for reach the caller, and the reported
    // count is 5.
    ASSERT_EQ(flash.flashReadWrite(out, in, 5, &got), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(board.calls, (std::vector<std::string>{"w 3 0 08040014 0", "perif 3 1", "size 8", "send 8 1 0",
                                                     "recv 8 1", "w 3 0 00040014 0"}));
    EXPECT_EQ(std::vector<unsigned char>(in, in + 5), (std::vector<unsigned char>{9, 8, 7, 6, 5}));

    board.receiveResult = -5;
    got = 0;
    // A failed receive passes its code on and leaves the count alone, but the closing control word
    // is still written, so the board ends in the same state as after a success.
    EXPECT_EQ(flash.flashReadWrite(out, in, 5, &got), -5);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(board.calls.back(), "w 3 0 00040014 0");
}

// A board whose SPI peripheral answers serial-flash READs from an image through the pipes.
struct FlashBoard : SpiBoard {
    std::vector<uint8_t> image;
    std::vector<unsigned char> command;
    int sendData(unsigned char* d, uint32_t n, bool log)
    {
        command.assign(d, d + n);
        return SpiBoard::sendData(d, n, log);
    }
    int receiveData(unsigned char* d, uint32_t n, bool)
    {
        ++reads;
        // Bytes 1 to 3 of the last command are the address, high byte first: 3, 0, 4, 0 reads from
        // 1024.
        const uint32_t address = uint32_t(command[1]) << 16 | uint32_t(command[2]) << 8 | command[3];
        // The first four positions coincide with the command going out, so data starts at index 4.
        // Past the end of the image the answer is 0xFF, as from erased flash; a board with no
        // image therefore looks erased throughout.
        for (uint32_t i = 4; i < n; ++i)
            d[i] = address + i - 4 < image.size() ? image[address + i - 4] : 0xFF;
        return 0;
    }
    int reads = 0;
};

TEST(BoardFlash, DeviceReadingKeepsTheFlashForLongValues)
{
    char pattern[] = "/tmp/zv_flashlog_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    FileLog log(dir + "/dev.log", true, false, false, true);
    log.logLevel = LL_DBG;
    FlashBoard board;
    board.image = block({{"BiasMax", DT_FLOAT, bytesOf(80.0f)}, {"Curve", DT_BYTE, counting(12)}});
    zv::ParamMgr params;
    IBBiasParams bias("WA sn: 7", true);
    // The result has to be kept: it is the object that the change function of "Curve" reads
    // through later.
    auto flash = readBoardFlash(&board, &params, &bias, &log);
    // The name selects type A with a maximum of 100, so 80 can only have come from the flash.
    EXPECT_EQ(bias.maxBias, 80.0);
    EXPECT_EQ(board.reads, 1);
    // The log object is still open here, so the lines must already have been written out to the
    // file.
    std::ifstream in(dir + "/dev.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Param[BiasMax] = 80"), std::string::npos) << text;
    // The 12-byte value is logged as a placeholder. Printing it would mean fetching it, and the
    // read count after this shows that listing the parameters did not.
    EXPECT_NE(text.find("Param[Curve] = <BIGDATA>"), std::string::npos) << text;
    EXPECT_EQ(board.reads, 1);
    // The kept flash object fetches the long value on its first read.
    const uint8_t* raw = static_cast<uint8_t*>(params.get("Curve")->getRaw());
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 12), counting(12));
    EXPECT_TRUE(flash->allLoaded());

    // An erased flash: no parameters, the defaults stay, and the log says so.
    FlashBoard erased;
    zv::ParamMgr none;
    IBBiasParams defaults("WB sn: 1", true);
    auto empty = readBoardFlash(&erased, &none, &defaults, &log);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(defaults.maxBias, 200.0);
    std::ifstream again(dir + "/dev.log");
    const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_NE(after.find("No parameters in IB Flash."), std::string::npos);
    std::filesystem::remove_all(dir);
}

// ---- bias calibration ------------------------------------------------------------------------

TEST(BiasParams, DefaultsByTypeAndFlashOverrides)
{
    // With fromName false the text is the type letter itself; with true the letter is the one just
    // before " sn:". Types without defaults, and names without a mark, give zeros. The eighth row
    // carries an A mark and still gets zeros, so the rest of the name counts too.
    struct Case {
        const char* text;
        bool fromName;
        double min, max, coeff;
    } cases[] = {
        {"A", false, 0, 100.0, 1.0},         {"B", false, 0, 200.0, 2.0},
        {"C", false, 0, 0, 0},               {"D", false, 0, 0, 0},
        {"E", false, 0, 0, 1.0},             {"Board WB sn: 12", true, 0, 200.0, 2.0},
        {"XA sn: 3", true, 0, 100.0, 1.0},   {"Elvask WA sn: 1", true, 0, 0, 0},
        {"no mark", true, 0, 0, 0},          {"WE sn: 5", true, 0, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IBBiasParams bias(c.text, c.fromName);
        EXPECT_EQ(bias.minBias, c.min);
        EXPECT_EQ(bias.maxBias, c.max);
        EXPECT_EQ(bias.biasCoeff, c.coeff);
        EXPECT_EQ(bias.senseVariant, -1);
        EXPECT_EQ(bias.voltSenseChannel, 14);
        EXPECT_EQ(bias.currSenseChannel, 15);
    }
    // With two marks in a name the last one decides.
    EXPECT_EQ(IBBiasParams::getBiasType("x WC sn: WB sn:"), "B");

    zv::ParamMgr list;
    MemFlash flash;
    // 150.5 and -0.25 are exact in a float, so they can be compared for equality after widening to
    // double. The block names only three settings; the coefficient of 2.0 and the voltage channel
    // of 14 must survive from the defaults.
    flash.image = block({{"BiasMax", DT_FLOAT, bytesOf(150.5f)},
                         {"BiasCurrCoeff3", DT_FLOAT, bytesOf(-0.25f)},
                         {"BiasCurChannel", DT_BYTE, {9}}});
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    IBBiasParams bias("WB sn: 1", true);
    bias.readFlashParameters(&list);
    EXPECT_EQ(bias.maxBias, 150.5);
    EXPECT_EQ(bias.currCoeff3, -0.25);
    EXPECT_EQ(bias.currSenseChannel, 9);
    EXPECT_EQ(bias.biasCoeff, 2.0);
    EXPECT_EQ(bias.voltSenseChannel, 14);
}

} // namespace
