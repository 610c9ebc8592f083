// FPDev over the board-access kit and its simulated boards: every failure code of open and of
// the board operations, close-on-error, block rounding of the pipes, listing and bounded texts.
#include "fpdev.h"
#include "okfrontpanel.h"
#include "simboards.h"

#include <climits>
#include <cstring>

using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::Registry;
using simtest::RecordingModel;

namespace {

class FPDevTest : public simtest::SimBoards {};

TEST_F(FPDevTest, EveryBoardOperationWithoutABoardGives105)
{
    FPDev dev;
    unsigned char buf[16] = {};
    struct Case {
        const char* name;
        int64_t rc;
    };
    // The calls run while this table is built, in the order of its rows, so the text checked after
    // the loop is the one left by the last call.
    const Case cases[] = {
        {"resetDevice", dev.resetDevice()},
        {"setTimeout", dev.setTimeout(100)},
        {"setWireIn", dev.setWireIn(0, 1, true)},
        {"getWireOut", dev.getWireOut(0x20, true)},
        {"writeRegister", dev.writeRegister(0x01000000, 1)},
        {"readRegister", dev.readRegister(0x02000001)},
        {"writePipe", dev.writePipe(0x80, buf, sizeof buf, 1024)},
        {"readPipe", dev.readPipe(0xA0, buf, sizeof buf, 1024)},
        {"flashRead", dev.flashRead(0, buf, sizeof buf)},
        {"flashWrite", dev.flashWrite(0, buf, sizeof buf)},
        {"flashEraseSector", dev.flashEraseSector(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, -105) << c.name;
    }
    EXPECT_EQ(dev.mLastError, "Device not connected.");
    // Results are 64 bits wide, so a negative code cannot be confused with a 32-bit value read
    // from the board.
    EXPECT_LT(dev.readRegister(0), 0);
    EXPECT_LT(dev.getWireOut(0x20, false), 0);

    // getDeviceID returns a text and has no room for a code, so a missing board shows in
    // mLastError; clearing it before each call proves that the call itself set the text.
    dev.mLastError.clear();
    EXPECT_EQ(dev.getDeviceID(), "");
    EXPECT_EQ(dev.mLastError, "Device not connected");
    dev.mLastError.clear();
    dev.setDeviceID("x");
    EXPECT_EQ(dev.mLastError, "Device not connected");
    EXPECT_FALSE(dev.isOpen());
    EXPECT_EQ(dev.close(), 0);
}

TEST_F(FPDevTest, OpenReadsTheInformationRecordAndConfiguresTheFpga)
{
    // Two boards that differ in speed: usbSpeed 3 must end as mUsb3 true, 2 as false.
    okfpsim::BoardSpec s = spec("1829000ABC", "Elvask TPW: 0042");
    s.usbSpeed = 3;
    addBoard(s);
    s = spec("1829000ABD", "Elvask TPW: 0043");
    s.usbSpeed = 2;
    addBoard(s);
    // The layout of the information record is pinned: a changed size or a moved deviceID stops the
    // build here instead of garbling the texts read below.
    static_assert(sizeof(okTDeviceInfo) == 284);
    static_assert(offsetof(okTDeviceInfo, deviceID) == 0);

    FPDev a;
    ASSERT_EQ(a.open("1829000ABC", bitfile.c_str()), 0) << a.mLastError;
    EXPECT_TRUE(a.isOpen());
    EXPECT_EQ(a.mFirmware, "Firmware 1.4");
    EXPECT_EQ(a.mSerial, "1829000ABC");
    EXPECT_EQ(a.mDeviceId, "Elvask TPW: 0042");
    EXPECT_TRUE(a.mUsb3);
    EXPECT_EQ(a.getDeviceID(), "Elvask TPW: 0042");
    a.setDeviceID("Elvask TPW: 0099");
    EXPECT_EQ(a.getDeviceID(), "Elvask TPW: 0099");

    FPDev b;
    ASSERT_EQ(b.open("1829000ABD", nullptr), 0) << b.mLastError;
    EXPECT_FALSE(b.mUsb3);
    EXPECT_EQ(a.close(), 0);
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(a.writeRegister(0, 0), -105);
    EXPECT_EQ(b.close(), 0);
}

// Every outcome of open, with what it leaves in mLastError; a failed open holds no board, so
// the board can be opened again at once.
TEST_F(FPDevTest, OpenOutcomes)
{
    // setup edits the board before it is added. bitfileKind is the index into files below, so kind
    // 3 opens with empty.rbf and expects -103.
    struct Case {
        const char* name;
        std::function<void(okfpsim::BoardSpec&)> setup;
        int bitfileKind;   // 0 none, 1 the dummy bitfile, 2 missing, 3 empty
        int expected;
        const char* text;
    };
    // The codes follow the stages of open: -102 for opening the board, -103 for configuring it,
    // -104 for the protocol check. A null bitfile is accepted, so the row without the protocol
    // reaches -104 with no bitfile at all.
    const Case cases[] = {
        {"no bitfile", [](okfpsim::BoardSpec&) {}, 0, 0, ""},
        {"bitfile", [](okfpsim::BoardSpec&) {}, 1, 0, ""},
        {"not openable", [](okfpsim::BoardSpec& s) { s.openable = false; }, 1, -102, "Device could not be opened."},
        {"open fault", [](okfpsim::BoardSpec& s) { s.faults.push_back({FaultKind::Open}); }, 1, -102,
         "Device could not be opened."},
        {"missing bitfile", [](okfpsim::BoardSpec&) {}, 2, -103, "FPG configuration failed."},
        {"empty bitfile", [](okfpsim::BoardSpec&) {}, 3, -103, "FPG configuration failed."},
        {"configure fault", [](okfpsim::BoardSpec& s) { s.faults.push_back({FaultKind::Configure, -6}); }, 1, -103,
         "FPG configuration failed."},
        {"design without the protocol", [](okfpsim::BoardSpec& s) { s.frontPanelEnabled = false; }, 0, -104,
         "FrontPanel support is not enabled."},
        {"enable fault", [](okfpsim::BoardSpec& s) { s.faults.push_back({FaultKind::Enable}); }, 1, -104,
         "FrontPanel support is not enabled."},
    };
    std::string empty = dir + "/empty.rbf";
    simtest::writeFile(empty, "");
    std::string missing = dir + "/missing.rbf";
    for (const Case& c : cases) {
        // The registry is shared by the rows, so the previous B1 and its faults must go before the
        // next B1 is added.
        Registry::instance().clear();
        okfpsim::BoardSpec s = spec("B1");
        c.setup(s);
        addBoard(s);
        const char* files[] = {nullptr, bitfile.c_str(), missing.c_str(), empty.c_str()};
        FPDev dev;
        EXPECT_EQ(dev.open("B1", files[c.bitfileKind]), c.expected) << c.name;
        EXPECT_EQ(dev.mLastError, c.text) << c.name;
        EXPECT_EQ(dev.mHandle == nullptr, c.expected != 0) << c.name;
        EXPECT_EQ(dev.isOpen(), c.expected == 0) << c.name;
        if (c.expected != 0) {
            EXPECT_EQ(dev.writeRegister(0x01000000, 0), -105) << c.name;
            auto board = Registry::instance().board("B1");
            // The owner is read under the board's lock, which is released at the end of this
            // block, before dev.close().
            auto lock = board->lock();
            EXPECT_EQ(board->owner, nullptr) << c.name << ": nothing holds the board";
        }
        dev.close();
    }

    FPDev dev;
    // A serial that no board carries gives the same code as a board that refuses to open.
    EXPECT_EQ(dev.open("unknown", nullptr), -102);
}

TEST_F(FPDevTest, SecondOpenGives101AndKeepsTheFirstBoard)
{
    addBoard(spec("B1"));
    addBoard(spec("B2"));
    FPDev dev;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    EXPECT_EQ(dev.open("B2", nullptr), -101);
    EXPECT_EQ(dev.mLastError, "Cannot open: Device alraedy opened.");
    EXPECT_EQ(dev.mSerial, "B1");
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(dev.writeRegister(0x00000005, 7), 0);
    // The write lands in the model of B1, which proves that the refused open did not switch the
    // handle.
    EXPECT_EQ(Registry::instance().board("B1")->model().reg(5), 7u);
    dev.close();
}

TEST_F(FPDevTest, LibraryLoadGives100WhenTheKitCannotBeLoaded)
{
    Registry::instance().setLibraryLoads(false);
    EXPECT_EQ(FPDev::loadFrontPanelLibrary(nullptr), -100);
    Registry::instance().setLibraryLoads(true);
    EXPECT_EQ(FPDev::loadFrontPanelLibrary("ignored"), 0);
    // The date text is checked for its shape: a blank somewhere and more than 10 characters.
    EXPECT_NE(FPDev::mLibDate.find(' '), std::string::npos);
    EXPECT_GT(FPDev::mLibDate.size(), 10u);
}

TEST_F(FPDevTest, RegistersWiresAndFlash)
{
    okfpsim::BoardSpec s = spec("B1");
    // Wire-out 0x20 returns this word below.
    s.firmwareWord = 0x12310825;
    s.registers[0x06000000] = 0xFFFFFFFF;
    s.wireOuts[0x21] = 5;
    auto board = addBoard(s);
    FPDev dev;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    // All 32 bits set is a value, not an error.
    EXPECT_EQ(dev.readRegister(0x06000000), int64_t(0xFFFFFFFF));
    EXPECT_EQ(dev.getWireOut(0x20, true), int64_t(0x12310825));
    EXPECT_EQ(dev.getWireOut(0x21, false), 5);
    // With the last argument false the value is held back; the next call, with true, sends both
    // wires.
    EXPECT_EQ(dev.setWireIn(1, 0x000100A4, false), 0);
    EXPECT_EQ(board->model().wireIn(1), 0u) << "a wire-in reaches the board with the update";
    EXPECT_EQ(dev.setWireIn(0, 0x104, true), 0);
    EXPECT_EQ(board->model().wireIn(1), 0x000100A4u);
    EXPECT_EQ(board->model().wireIn(0), 0x104u);

    const unsigned char data[5] = {1, 2, 3, 4, 5};
    unsigned char back[5] = {};
    // The sector is erased before it is written; the data starts 0x10 bytes after the erased
    // address, and the read must find the same five bytes.
    EXPECT_EQ(dev.flashEraseSector(0x10000), 0);
    EXPECT_EQ(dev.flashWrite(0x10010, data, 5), 0);
    EXPECT_EQ(dev.flashRead(0x10010, back, 5), 0);
    EXPECT_EQ(std::memcmp(data, back, 5), 0);
    // An address near the top of the 32-bit range is refused, and the kit's code comes back
    // unchanged.
    EXPECT_EQ(dev.flashRead(0xFFFFFFF0, back, 5), OKFP_BAD_ARGUMENT);
    EXPECT_EQ(dev.resetDevice(), 0);
    dev.close();
}

// The close-on-error rule: a kit -1 from a register, wire-in or pipe call closes the board
// only with the flag; other codes never do.
TEST_F(FPDevTest, CloseOnError)
{
    struct Case {
        FaultKind kind;
        std::function<int64_t(FPDev&)> call;
    };
    unsigned char buf[2048] = {};
    const Case cases[] = {
        {FaultKind::WriteRegister, [](FPDev& d) { return d.writeRegister(0x01000000, 1); }},
        {FaultKind::ReadRegister, [](FPDev& d) { return d.readRegister(0x02000001); }},
        {FaultKind::SetWireIn, [](FPDev& d) { return d.setWireIn(0, 1, true); }},
        {FaultKind::WritePipe, [&](FPDev& d) { return d.writePipe(0x80, buf, 100, 1024); }},
        {FaultKind::ReadPipe, [&](FPDev& d) { return d.readPipe(0xA0, buf, 2048, 1024); }},
    };
    for (const Case& c : cases) {
        for (bool closeOnError : {true, false}) {
            for (int code : {-1, -2}) {
                Registry::instance().clear();
                okfpsim::BoardSpec s = spec("B1");
                // A fault with no further settings strikes once, so the write after the failed
                // call shows the state of the handle and not the fault again.
                s.faults.push_back({c.kind, code});
                addBoard(s);
                FPDev dev;
                dev.mCloseOnError = closeOnError;
                ASSERT_EQ(dev.open("B1", nullptr), 0);
                std::string what = std::string(okfpsim::faultKindName(c.kind)) + (closeOnError ? " closing" : " open") +
                                   " code " + std::to_string(code);
                EXPECT_EQ(c.call(dev), code) << what;
                // With the flag set, -1 means closed and -105 on the next write; -2 leaves the
                // board open and the next write returns 0.
                bool closed = closeOnError && code == -1;
                EXPECT_EQ(dev.isOpen(), !closed) << what;
                EXPECT_EQ(dev.writeRegister(0x00000010, 1), closed ? -105 : 0) << what;
                dev.close();
            }
        }
    }
}

TEST_F(FPDevTest, WritePipeRoundsToWholeBlocksWithZeroFill)
{
    auto board = addBoard(spec("B1"));
    // The model keeps the pointers, lengths and bytes it was handed, so the test can tell a direct
    // transfer from a copied one.
    auto& model = board->modelAs<RecordingModel>();
    FPDev dev;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    std::vector<unsigned char> data(2048, 0xAB);

    // sent is the length handed to the kit and result the return of writePipe; direct says that
    // the caller's own buffer was passed on.
    struct Case {
        uint64_t length;
        size_t sent;
        int result;
        bool direct;
    };
    // Blocks are 1024 bytes: 1500 needs two, so 2048 are sent and bytes 1500 to 2047 are zero.
    // 2048 is already whole and goes out without a copy. A length of 0 still makes one kit call.
    for (const Case& c : {Case{1500, 2048, 2048, false}, Case{100, 1024, 1024, false}, Case{2048, 2048, 2048, true},
                          Case{0, 0, 0, true}}) {
        // Emptied for each case, so that index 0 below is the transfer of this case.
        model.inBuffers.clear();
        model.inLengths.clear();
        model.inData.clear();
        EXPECT_EQ(dev.writePipe(0x80, data.data(), c.length, 1024), c.result) << c.length;
        ASSERT_EQ(model.inLengths.size(), 1u) << c.length;
        EXPECT_EQ(model.inLengths[0], c.sent) << c.length;
        EXPECT_EQ(model.inBuffers[0] == data.data(), c.direct) << c.length;
        for (size_t i = 0; i < model.inData.size(); ++i) {
            ASSERT_EQ(model.inData[i], i < c.length ? 0xAB : 0x00) << c.length << " byte " << i;
        }
    }
    // No length can be rounded to blocks of 0, so the call answers with a code.
    EXPECT_EQ(dev.writePipe(0x80, data.data(), 100, 0), OKFP_BAD_BLOCK_SIZE);
    dev.close();
}

TEST_F(FPDevTest, ReadPipeRoundsAndCopiesTheRequestedLength)
{
    auto board = addBoard(spec("B1"));
    auto& model = board->modelAs<RecordingModel>();
    std::vector<uint8_t> out(1024);
    // 7 is odd, so the pattern repeats after 256 bytes and not sooner, and a shifted copy would
    // show: byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 7);
    model.pushOutput(out.data(), out.size());
    FPDev dev;
    ASSERT_EQ(dev.open("B1", nullptr), 0);

    std::vector<unsigned char> buf(200, 0xEE);
    // The result is the requested 100, not the 1024 fetched; writePipe in contrast returns the
    // rounded length.
    EXPECT_EQ(dev.readPipe(0xA0, buf.data(), 100, 1024), 100);
    ASSERT_EQ(model.outLengths.size(), 1u);
    EXPECT_EQ(model.outLengths[0], 1024u);
    // The part block went through a temporary buffer, so the caller's 200 bytes were never offered
    // to the kit for 1024.
    EXPECT_NE(model.outBuffers[0], buf.data());
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, out.begin()));
    EXPECT_EQ(buf[100], 0xEE) << "nothing is written past the requested length";

    // The first read took the whole block and dropped the 924 bytes beyond the request. If they
    // were still waiting, the comparison of the next read would start at the wrong byte.
    model.pushOutput(out.data(), out.size());
    std::vector<unsigned char> whole(1024);
    EXPECT_EQ(dev.readPipe(0xA0, whole.data(), 1024, 1024), 1024);
    // Whole blocks are read straight into the caller's buffer.
    EXPECT_EQ(model.outBuffers.back(), whole.data());
    EXPECT_EQ(whole, std::vector<unsigned char>(out.begin(), out.end()));

    // Nothing waiting: the board times out.
    EXPECT_EQ(dev.readPipe(0xA0, buf.data(), 100, 1024), OKFP_TIMEOUT);
    dev.close();
}

// A count other than the whole blocks through the temporary buffer is a failure (-1, without
// closing); a direct transfer hands the kit's count to the caller, who judges it.
TEST_F(FPDevTest, ShortPipeCounts)
{
    okfpsim::BoardSpec s = spec("B1");
    // Two reads are cut to 512 bytes, one for each of the reads below; the write fault strikes
    // once.
    Fault shortRead{FaultKind::ReadPipe};
    shortRead.count = 512;
    shortRead.times = 2;
    s.faults.push_back(shortRead);
    Fault zeroWrite{FaultKind::WritePipe};
    zeroWrite.count = 0;
    s.faults.push_back(zeroWrite);
    addBoard(s);
    FPDev dev;
    dev.mCloseOnError = true;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    std::vector<unsigned char> buf(2048);
    // 100 bytes are fetched as one block of 1024. The 512 that arrive would cover the request, yet
    // the read fails because the block is incomplete.
    EXPECT_EQ(dev.readPipe(0xA0, buf.data(), 100, 1024), -1);
    EXPECT_EQ(dev.mLastError, "Pipe transfer moved 512 of 1024 bytes");
    // This -1 is made by FPDev and does not come from the kit, so the close-on-error flag has no
    // effect on it.
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(dev.readPipe(0xA0, buf.data(), 2048, 1024), 512);
    // A padded write returns the kit's count as it is: 0 here, not -1. The caller must compare it
    // with the rounded length to notice a short write.
    EXPECT_EQ(dev.writePipe(0x80, buf.data(), 100, 1024), 0);
    dev.close();
}

TEST_F(FPDevTest, StallEndsInTheTimeoutCode)
{
    okfpsim::BoardSpec s = spec("B1");
    Fault stall{FaultKind::ReadRegister};
    // 5000 ms is far beyond the 20 ms set below, so the time-out and not the end of the stall
    // decides the result.
    stall.stallMs = 5000;
    s.faults.push_back(stall);
    addBoard(s);
    FPDev dev;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    dev.setTimeout(20);   // the stall ends with the handle's time-out
    EXPECT_EQ(dev.readRegister(0x02000001), OKFP_TIMEOUT);
    // The stall is used up by the first read, and a register that was not set reads as 0.
    EXPECT_EQ(dev.readRegister(0x02000001), 0);
    dev.close();
}

TEST_F(FPDevTest, VanishingBoard)
{
    okfpsim::BoardSpec s = spec("B1");
    Fault gone{FaultKind::WriteRegister};
    gone.vanish = true;
    // One write passes; the second takes the board off the bus.
    gone.after = 1;
    s.faults.push_back(gone);
    addBoard(s);
    addBoard(spec("B2"));
    FPDev dev;
    dev.mCloseOnError = true;
    ASSERT_EQ(dev.open("B1", nullptr), 0);
    EXPECT_EQ(dev.writeRegister(0x10, 1), 0);
    EXPECT_EQ(dev.writeRegister(0x10, 2), -1);
    EXPECT_EQ(dev.readRegister(0x10), -105) << "closed by the failed transfer";
    EXPECT_EQ(FPDev::listDevices(), std::vector<std::string>{"B2"});
    EXPECT_EQ(dev.open("B1", nullptr), -102);

    // Without close-on-error the handle stays but every call fails.
    FPDev other;
    ASSERT_EQ(other.open("B2", nullptr), 0);
    Registry::instance().removeBoard("B2");
    // isOpen is false although the handle is still held, so it tells whether the board is there
    // and not merely whether a handle exists.
    EXPECT_FALSE(other.isOpen());
    EXPECT_EQ(other.readRegister(0x10), -1);
    // The same -1 again: a closed handle would have turned the second read into -105.
    EXPECT_EQ(other.readRegister(0x10), -1);
    other.close();
}

TEST_F(FPDevTest, ListingCutsAndBoundsTexts)
{
    EXPECT_TRUE(FPDev::listDevices().empty());
    EXPECT_TRUE(FPDev::listDevicesInfo().empty());

    addBoard(spec("B2", "Daskor T2W: 1"));
    okfpsim::BoardSpec closed = spec("B3", "Daskor M3W: 2");
    // listDevices names a board that cannot be opened, so B3 stays in it; listDevicesInfo has to
    // open a board for its entry and leaves B3 out.
    closed.openable = false;
    addBoard(closed);
    addBoard(spec("0123456789ABCD", "Elvask TPW: 3"));
    std::string longId(40, 'D');
    addBoard(spec("B4", longId));

    // Serials come in the order of adding, cut to 10 characters: 0123456789ABCD loses its last
    // four.
    EXPECT_EQ(FPDev::listDevices(), (std::vector<std::string>{"B2", "B3", "0123456789", "B4"}));
    std::vector<FPDevInfo> info = FPDev::listDevicesInfo();
    // B3 does not open; the long serial is cut, so the kit does not find that board either.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].serial, "B2");
    EXPECT_EQ(info[0].deviceID, "Daskor T2W: 1");
    EXPECT_EQ(info[1].serial, "B4");
    EXPECT_EQ(info[1].deviceID, longId.substr(0, OKFP_DEVICE_ID_BUFFER)) << "an unterminated text stays in its field";

    EXPECT_EQ(FPDev::deviceID("B2"), "Daskor T2W: 1");
    // An empty text covers both a board that does not open and an unknown serial; the result does
    // not tell them apart.
    EXPECT_EQ(FPDev::deviceID("B3"), "");
    EXPECT_EQ(FPDev::deviceID("nothing"), "");

    FPDev dev;
    ASSERT_EQ(dev.open("B4", nullptr), 0);
    EXPECT_EQ(dev.mDeviceId.size(), size_t(OKFP_DEVICE_ID_BUFFER));
    EXPECT_EQ(dev.getDeviceID().size(), size_t(OKFP_DEVICE_ID_BUFFER));
    // A board open elsewhere is not opened for the listing.
    EXPECT_EQ(FPDev::listDevicesInfo().size(), 1u);
    dev.close();

    // The serial field of the information record is bounded too.
    FPDev longSerial;
    // open gets the full serial and finds the board, while the record keeps 11 characters of it,
    // one more than the listing.
    ASSERT_EQ(longSerial.open("0123456789ABCD", nullptr), 0);
    EXPECT_EQ(longSerial.mSerial, "0123456789A");
    longSerial.close();
}

// A kit that reports nonsense counts: nothing listed for 0 or less, at most kMaxListed walked.
TEST_F(FPDevTest, ListingWithNonsenseCounts)
{
    addBoard(spec("B1"));
    for (int count : {0, -1, INT_MIN}) {
        Registry::instance().setDeviceCountOverride(count);
        EXPECT_TRUE(FPDev::listDevices().empty()) << count;
        EXPECT_TRUE(FPDev::listDevicesInfo().empty()) << count;
    }
    Registry::instance().setDeviceCountOverride(INT_MAX);
    std::vector<std::string> serials = FPDev::listDevices();
    // An unbounded walk would try to collect INT_MAX entries. The size is asserted first because
    // the next lines index the list.
    ASSERT_EQ(serials.size(), size_t(FPDev::kMaxListed));
    EXPECT_EQ(serials[0], "B1");
    EXPECT_EQ(serials[1], "") << "the kit gives no serial past its boards";
    std::vector<FPDevInfo> info = FPDev::listDevicesInfo();
    // Entries with no board behind them add nothing, so B1 appears once.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].serial, "B1");
}

TEST_F(FPDevTest, DestroyingAnOpenObjectReleasesTheBoard)
{
    addBoard(spec("B1"));
    {
        // There is no close() here: leaving the scope runs the destructor, which must free B1 for
        // the open below.
        FPDev dev;
        ASSERT_EQ(dev.open("B1", nullptr), 0);
    }
    FPDev again;
    EXPECT_EQ(again.open("B1", nullptr), 0);
    again.close();
}

} // namespace
