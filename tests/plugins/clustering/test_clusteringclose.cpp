// The clustering plug-in closing with the core while a window replays a long file: the
// replay is stopped and its thread joined before the window and its manager go, so the core's
// exit returns soon and nothing is written afterwards. In a program of its own, as the core
// ends in it.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "eqhost.h"
#include "iclustering.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

TEST(ClusteringClose, ExitDuringAReplayStopsAndJoinsIt)
{
    ASSERT_NE(core(), nullptr);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    const zv::IMenuItem* item = menuEntry(device, "Clustering");
    ASSERT_NE(item, nullptr);
    item->callFunc();
    auto* c = static_cast<IClustering*>(core()->plugin("clustering")->privateInterface());
    const std::string folder = configsDir() + "/../close";
    std::filesystem::create_directories(folder);
    const std::string input = folder + "/long.t3pa", log = folder + "/all.clog";
    {
        std::ofstream rows(input);
        rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
        for (int i = 0; i < 2000000; ++i)
            rows << i << '\t' << (i * 37) % 65536 << '\t' << uint64_t(i) * 40 << "\t5\t0\t0\n";
    }
    ASSERT_EQ(c->setLogAllClusterLogFile(device, log.c_str()), 0);
    ASSERT_EQ(c->replayData(device, input.c_str()), 0);
    ASSERT_TRUE(c->isRunning(device));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(log) && std::filesystem::file_size(log) > 0; }, 20000));
    const bool replaying = c->isRunning(device);
    QElapsedTimer timer;
    timer.start();
    exitCore();
    EXPECT_TRUE(replaying) << "the replay was still running at the exit";
    EXPECT_LT(timer.elapsed(), 15000);
    const auto size = std::filesystem::file_size(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::filesystem::file_size(log), size) << "nothing is logged after the exit";
}
