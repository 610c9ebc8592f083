// The transport against the real libftdi1 on a machine without FTDI devices: listing gives 0
// or its error code and nothing else happens, opening fails with libftdi's text.
#include <gtest/gtest.h>

#include "ftdidev.h"

TEST(FtdiRealLibrary, ListingWithoutDevicesGivesZeroOrItsError)
{
    std::vector<FtdiDevInfo> devices;
    const char* names[] = {"ZarvoNoSuchDevice"};
    const int byName = FtdiDev::listDevicesByName(names, 1, &devices, true, true);
    EXPECT_TRUE(byName == 0 || byName == -1 || byName == -2) << byName;
    EXPECT_TRUE(devices.empty());
    const uint64_t vidPids[] = {0x0403FFFFu};
    const int byVidPid = FtdiDev::listDevicesByVidpid(vidPids, 1, &devices, false);
    EXPECT_TRUE(byVidPid == 0 || byVidPid == -1 || byVidPid == -2) << byVidPid;
    EXPECT_TRUE(devices.empty());
}

TEST(FtdiRealLibrary, OpeningAnAbsentDeviceFailsWithLibftdisText)
{
    FtdiDev dev("ZarvoNoSuchDevice", false);
    EXPECT_EQ(dev.openDevice(false, 0x0403FFFFu), -1);
    EXPECT_FALSE(dev.lastError().empty());
    EXPECT_FALSE(dev.isConnected());
    EXPECT_EQ(dev.closeDevice(), 0);
    unsigned char buffer[4];
    EXPECT_LT(dev.receive(buffer, sizeof buffer, sizeof buffer, 0.01, false), 0);
}
