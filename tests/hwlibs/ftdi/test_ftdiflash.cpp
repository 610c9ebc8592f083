// The flash parameter block read through the command manager from the packet board's serial
// flash: a block with short and long values, an erased flash, transfers that fail or come
// back short, and the bounded wait while the flash is busy.
#include <gtest/gtest.h>

#include "brennorcmdmgr.h"
#include "flashimage.h"
#include "ftdisim.h"
#include "ibflashtmt.h"
#include "params/parammgr.h"
#include "typedvalues.h"

namespace {

using flashimage::block;
using flashimage::bytesOf;

class FtdiFlash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        FtdiDev::mNameToVidPid.clear();
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Tammet TSW");
        board = std::make_shared<ftdisim::PacketBoard>();
        chip->setHandler(board);
        ftdisim::plug(chip);
        ASSERT_EQ(dev.openDevice(false, 0), 0);
    }
    void TearDown() override
    {
        dev.closeDevice();
        ftdisim::reset();
    }

    std::shared_ptr<ftdisim::Chip> chip;
    std::shared_ptr<ftdisim::PacketBoard> board;
    FtdiDev dev{"Brennor Tammet TSW", false};
    BrennorCmdMgr mgr{&dev, nullptr};
    zv::ParamMgr params;
};

TEST_F(FtdiFlash, ReadsTheParameterBlockWithItsLongValues)
{
    std::vector<uint8_t> curve(3000);
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = uint8_t(i * 13);
    board->flash().load(0, block({{"BiasMax", DT_FLOAT, bytesOf(100.0f)},
                                  {"BiasVoltChannel", DT_BYTE, {14}},
                                  {"Curve", DT_BYTE, curve}}));
    IBFlashTmt<BrennorCmdMgr> flash(&mgr);
    ASSERT_EQ(flash.loadParameters(&params, true), 0);
    EXPECT_EQ(flash.version(), 1);
    EXPECT_FLOAT_EQ(params.get("BiasMax")->getFloat(), 100.0f);
    EXPECT_EQ(params.get("BiasVoltChannel")->getByte(), 14);
    const auto* raw = static_cast<const uint8_t*>(params.get("Curve")->getRaw());
    EXPECT_TRUE(std::equal(curve.begin(), curve.end(), raw));
    // Each read is one transfer of the whole sequence, the flash released after it.
    EXPECT_EQ(board->chipSelect(), 0);
    EXPECT_EQ(board->commands().back().peripheral, 1);
}

TEST_F(FtdiFlash, ErasedFlashFailedAndShortTransfersAreRefused)
{
    IBFlashTmt<BrennorCmdMgr> flash(&mgr, 0.05);
    EXPECT_EQ(flash.loadParameters(&params, false), IBFLASH_ERR_NO_BLOCK);
    EXPECT_EQ(params.count(), 0u);

    board->flash().load(0, block({{"BiasMax", DT_FLOAT, bytesOf(100.0f)}}));
    // The select fails: the transfer reports it, and the flash is still released.
    ftdisim::Faults failing;
    failing.writeError = -7;
    failing.writeErrorAfter = 1;
    failing.writeErrorCount = 1;
    chip->setFaults(failing);
    board->clearCommands();
    EXPECT_EQ(flash.loadParameters(&params, false), IBFLASH_ERR_READ);
    EXPECT_EQ(board->chipSelect(), 0);
    EXPECT_EQ(params.count(), 0u);

    // The reply comes back short: no block is built from missing bytes.
    ftdisim::Faults lossy;
    lossy.dropReplies = 1;
    chip->setFaults(lossy);
    EXPECT_EQ(flash.loadParameters(&params, false), IBFLASH_ERR_READ);
    EXPECT_EQ(mgr.lastError(), "SPI reply too short: 0 of 1024 bytes");
    EXPECT_EQ(params.count(), 0u);

    chip->setFaults(ftdisim::Faults());
    EXPECT_EQ(flash.loadParameters(&params, false), 0);
    EXPECT_EQ(params.count(), 1u);
}

TEST_F(FtdiFlash, WaitWhileBusyIsBounded)
{
    IBFlashTmt<BrennorCmdMgr> flash(&mgr);
    const unsigned char enable[1] = {0x06}, erase[1] = {0xC7};
    unsigned char in[1];
    uint32_t received = 0;
    board->flash().busyPolls = 3;
    ASSERT_EQ(flash.flashReadWrite(enable, in, 1, &received), 0);
    ASSERT_EQ(flash.flashReadWrite(erase, in, 1, &received), 0);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(flash.waitWhileBusy(1, 5.0), 0);

    board->flash().busyPolls = -1; // never finishes
    ASSERT_EQ(flash.flashReadWrite(enable, in, 1, &received), 0);
    ASSERT_EQ(flash.flashReadWrite(erase, in, 1, &received), 0);
    EXPECT_EQ(flash.waitWhileBusy(5, 0.1), IBFLASH_ERR_BUSY);
    EXPECT_EQ(mgr.lastError(), "Flash still busy after 0.1 s");

    ftdisim::unplug(chip);
    EXPECT_LT(flash.waitWhileBusy(5, 10.0), 0);
}

} // namespace
