// Every window the program's menus open, on the screen the test is registered for (an
// 800x600 logical screen: 1600x1200 at a scale factor of 2): the program runs with the
// simulated devices of one family and all the plug-ins of a first run, a user beside it
// (windowtour.cpp) opens each entry of the device window's Tools menu and of the core menu in
// turn, and no window, as shown and at the size of the screen's available area, may lie off
// the screen, hold a control below its least height or cut by what holds it, or put a status
// or tool bar off the screen or scrolled away with its content. Each family names the windows
// it must show.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <iostream>

namespace {

// The plug-ins of a first run's "zarvo.ini" (scripts/run.sh).
const char* const kPlugins[] = {"libdevhelm.so",     "libsieveworks.so", "libequalization.so", "libt3feed.so",
                                "libchronicle.so",   "libslideview.so",  "libclustering.so",   "libbiassweep.so",
                                "libhuescan.so",     "libassaykit.so",   "libslowbeam.so",     "librateboard.so",
                                "libtutorlens.so",   "libhealthwatch.so", "libbeamcab.so",     "libquorlin.so",
                                "libromwriter.so"};

struct Tour {
    QStringList windows; // "path|title|class"
    QStringList failures;
    QStringList empty;   // entries that opened nothing
    bool done = false;
    bool ended = false; // the program quit by itself with 0
    QString output;
};

// Installs the tour beside the core in a folder of its own and runs it to its end (at most
// 300 s, within the ctest timeout).
Tour runTour(const QString& devices, bool fileDevice, bool coreMenu, bool deviceWindowOnly,
             const std::vector<const char*>& morePlugins, const char* lastEntry)
{
    Tour tour;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        ADD_FAILURE() << "no temporary folder: " << dir.errorString().toStdString();
        return tour;
    }
    const QString program = dir.filePath("zv_window_tour");
    if (!QFile::copy(ZV_WINDOW_TOUR, program) ||
        !QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        ADD_FAILURE() << "cannot place " << ZV_WINDOW_TOUR << " in " << dir.path().toStdString();
        return tour;
    }
    QFile::link(ZV_CORE_LIBRARY, dir.filePath("zvcore.so"));
    QFile::link(ZV_OUTPUT_DIR "/samples", dir.filePath("samples"));
    {
        QFile ini(dir.filePath("zarvo.ini"));
        if (!ini.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "cannot write " << ini.fileName().toStdString();
            return tour;
        }
        QTextStream out(&ini);
        out << "[Settings]\nFileDevice = " << (fileDevice ? "true" : "false") << "\nSplash = false\n"
            << "LogsDir = " << dir.filePath("logs") << "\nConfigsDir = " << dir.filePath("configs") << "\n"
            << "[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY << "\n[Plugins]\n";
        for (const char* plugin : kPlugins)
            out << "Plugins = " << ZV_OUTPUT_DIR << "/" << plugin << "\n";
        for (const char* plugin : morePlugins)
            out << "Plugins = " << ZV_OUTPUT_DIR << "/" << plugin << "\n";
    }
    const QString report = dir.filePath("tour.txt");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZVSIMHW_DEVICES", devices);
    environment.insert("ZVTOUR_REPORT", report);
    environment.insert("ZVTOUR_LOCK_FILE", dir.filePath("zarvo.lock"));
    if (coreMenu)
        environment.insert("ZVTOUR_CORE_MENU", "1");
    if (deviceWindowOnly)
        environment.insert("ZVTOUR_DEVICE_WINDOW_ONLY", "1");
    if (lastEntry)
        environment.insert("ZVTOUR_LAST_ENTRY", lastEntry);
    // The windows the plug-ins make from their menus live to the end of the process, and
    // the leak check at its end would fail every run of this test, which is about their
    // layouts; the plug-ins' own tests check what they free.
    if (environment.contains("ASAN_OPTIONS"))
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    environment.insert("HOME", dir.path());
    environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    environment.insert("XDG_DATA_HOME", dir.filePath("data"));
    environment.insert("XDG_CACHE_HOME", dir.filePath("cache"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {});
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "the tour did not start: " << process.errorString().toStdString();
        return tour;
    }
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished(10000);
        ADD_FAILURE() << "the tour did not end within 300 s";
    }
    tour.output = QString::fromUtf8(process.readAll());
    tour.ended = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    QFile file(report);
    if (file.open(QIODevice::ReadOnly)) {
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith("window "))
                tour.windows << line.mid(7);
            else if (line.startsWith("fail "))
                tour.failures << line.mid(5);
            else if (line.startsWith("nowindow "))
                tour.empty << line.mid(9);
            else if (line.startsWith("done "))
                tour.done = true;
        }
    }
    return tour;
}

struct Family {
    const char* name;
    const char* devices;
    bool fileDevice;
    bool coreMenu;
    // Windows that must be among those checked (a part of their menu path).
    std::vector<const char*> wanted;
    // The device window alone, none of its menus' windows.
    bool deviceWindowOnly = false;
    // Plug-ins beyond those of a first run, and the entry whose window ends the program when
    // closed (a program of its own), which the tour then chooses last.
    std::vector<const char*> morePlugins = {};
    const char* lastEntry = nullptr;
};

class WindowsOnScreen : public ::testing::TestWithParam<Family>
{
};

} // namespace

TEST_P(WindowsOnScreen, EveryMenuWindowHoldsItsControlsAtTheirSizeOnTheScreen)
{
    const QString screen = qEnvironmentVariable("ZV_TEST_SCREEN");
    if (screen.isEmpty())
        GTEST_SKIP() << "registered per screen (ZV_TEST_SCREEN)";
    const Family& family = GetParam();
    const Tour tour = runTour(family.devices, family.fileDevice, family.coreMenu, family.deviceWindowOnly,
                              family.morePlugins, family.lastEntry);
    ASSERT_TRUE(tour.done) << tour.output.right(4000).toStdString();
    std::cout << "windows checked:\n  " << tour.windows.join("\n  ").toStdString() << "\nentries that opened nothing:\n  "
              << tour.empty.join("\n  ").toStdString() << std::endl;
    EXPECT_TRUE(tour.failures.isEmpty()) << "on " << screen.toStdString() << ":\n  "
                                         << tour.failures.join("\n  ").toStdString();
    EXPECT_FALSE(tour.windows.isEmpty());
    EXPECT_TRUE(tour.ended) << "the program did not end cleanly after the tour:\n" << tour.output.right(4000).toStdString();
    for (const char* wanted : family.wanted) {
        bool seen = false;
        for (const QString& window : tour.windows)
            seen = seen || window.contains(QLatin1String(wanted));
        EXPECT_TRUE(seen) << wanted << " not among the windows checked:\n  " << tour.windows.join("\n  ").toStdString()
                          << "\nopened nothing:\n  " << tour.empty.join("\n  ").toStdString();
    }
}

// The windows each family must show, one per entry (a part of its menu path): the plug-ins'
// windows, the program's own and the device window.
const std::vector<const char*> kEveryDevice = {"Device window", "Device monitor", "Elvask 2x2 Data",
                                               "Frame Viewer", "Logs and Configs", "Tools > Measurement",
                                               "Send Log Files", "Trigger Measurement", "XRay Box", "Timepix3 Data",
                                               "Zarvo Basic"};

std::vector<const char*> with(std::vector<const char*> list, std::initializer_list<const char*> more)
{
    list.insert(list.end(), more);
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Families, WindowsOnScreen,
    ::testing::Values(
        Family{"file", "", true, true,
               with(kEveryDevice, {"Tools > Clustering", "Tools > Spectra Imaging", "btZarvoMenu > Frame Viewer", "btZarvoMenu > About",
                                   "btZarvoMenu > Add Plugin..."})},
        Family{"mpx2", "mpx2", false, false,
               with(kEveryDevice, {"Equalization", "Threshold Scan", "DAC Scans", "TDI", "Material Decomposition", "Tools > Clustering",
                                   "Tools > Spectra Imaging", "Cluster Count Rates", "Neutron Imaging"})},
        Family{"mpx3", "mpx3", false, false, with(kEveryDevice, {"Equalization", "Threshold Scan", "DAC Scans"})},
        Family{"tpx2", "tpx2", false, false,
               with(kEveryDevice, {"Equalization", "DAC Scans", "Tools > Clustering", "Tools > Spectra Imaging",
                                   "Spectra Imaging (Measurement)"})},
        Family{"tpx3", "tpx3", false, false,
               with(kEveryDevice, {"Equalization", "Threshold Scan", "DAC Scans", "Tools > Clustering", "Tools > Spectra Imaging",
                                   "Spectra Imaging (Measurement)", "Neutron Imaging", "Timepix3 Fast Measurement"})},
        Family{"edu", "edu", false, false, {"Device window", "Change Zarvo Pro password", "Scripting > Python Scripting"},
               false, {"libpyconsola.so"}},
        // The plug-ins a first run leaves out: the scripting and the measurement manager windows.
        Family{"more", "mpx2", false, false, {"Device window", "Tools > Python Scripting", "Measurement Manager"}, false,
               {"libpyconsola.so", "librunbook.so"}, "Measurement Manager"},
        // Every family in one device window, a tab each: a tab shown after the
        // first fits as the first did.
        Family{"all", "mpx2,tpx3,mpx3,tpx2", false, false, {"Device window > 4"}, true}),
    [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });
