// The flasher's worker against a Medipix3 device of the core's interfaces and, for the FPGA
// procedure, the board controller's fake board on the loopback address; the window with
// QTest on the offscreen platform.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "coretestmain.h"
#include "fakeboard.h"
#include "flashdev.h"
#include "mainwindow.h"
#include "romwriter.h"
#include "romwriterplugin.h"
#include "startclickguard.h"

using namespace PluginRomwriter;
using romtest::FlashDev;

namespace {

class QuickWriter : public RomWriter {
public:
    using RomWriter::RomWriter;
    std::atomic<int> pauses{0};

protected:
    void pauseMs(int) override { ++pauses; }
};

std::filesystem::path testDir()
{
    auto dir = std::filesystem::temp_directory_path() /
               ("romwriter_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
}

std::string writeFile(const std::filesystem::path& path, size_t size)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + 5) & 0xFF);
    std::ofstream(path, std::ios::binary).write(bytes.data(), long(bytes.size()));
    return path.string();
}

std::string runText(RomWriter& w)
{
    try {
        w.run();
    } catch (const std::string& text) {
        return text;
    }
    return "";
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testDir();
        dev.params.createString("IpAdress", "", "127.0.0.1", nullptr, 0, 0);
        dev.params.createU32("ControlPort", "", board.port(), nullptr, 0, 0);
        writer.device = &dev;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    fake::Board board;
    FlashDev dev{20};
    QuickWriter writer{nullptr};
    std::filesystem::path dir;
};

} // namespace

TEST(RomWriterFiles, ExtensionsAndLoading)
{
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"fw.bin", true}, {"/a/b/fw.bit", true}, {"dir.x/fw.bin", true}, {"FW.BIN", false},
                 {"fw.Bin", false}, {"firmware", false}, {"/a.bin/firmware", false}, {"fw.bin.txt", false},
                 {"fw.", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(RomWriter::checkFileType(c.path), c.ok) << c.path;

    const auto dir = testDir();
    std::vector<uint8_t> data{1, 2, 3};
    const std::string path = writeFile(dir / "fw.bin", 300);
    RomWriter::loadFwFromFile(path, data);
    ASSERT_EQ(data.size(), 300u);
    EXPECT_EQ(data[1], 18);
    const std::string empty = writeFile(dir / "empty.bin", 0);
    RomWriter::loadFwFromFile(empty, data);
    EXPECT_TRUE(data.empty());
    const std::string missing = (dir / "missing.bin").string();
    try {
        RomWriter::loadFwFromFile(missing, data);
        ADD_FAILURE();
    } catch (const std::string& text) {
        EXPECT_EQ(text, "loadFwFromFile: could not open firmware file: " + missing);
    }
    try {
        RomWriter::loadFwFromFile(dir.string(), data);
        ADD_FAILURE();
    } catch (const std::string& text) {
        EXPECT_EQ(text.rfind("loadFwFromFile: could not", 0), 0u) << text;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(WorkerTest, RunRefusesBeforeTheProgressMoves)
{
    struct Case {
        bool device;
        const char* path;
        HwFlashType type;
        int hwType;
        const char* text;
    } cases[] = {
        {false, "fw.bit", HW_FLASH_FPGA, 20, "RomWriter::run - device is not given"},
        {true, "", HW_FLASH_FPGA, 20, "RomWriter::run - path to FW file was not given"},
        {true, "fw.bit", HW_FLASH_NONE, 20, "RomWriter::run - no HW type given (FPGA or CPU)"},
        {true, "fw.bin", HW_FLASH_CPU, 20, "RomWriter::run - device type does not match the firmware kind"},
        {true, "fw.bit", HW_FLASH_FPGA, 21, "RomWriter::run - device type does not match the firmware kind"},
        {true, "fw.bin", HW_FLASH_CPU, 21, "RomWriter::run - device type does not match the firmware kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writer.setProgress(0);
        writer.device = c.device ? &dev : nullptr;
        writer.fwFilePath = c.path;
        writer.hwFlashType = c.type;
        dev.hwType = c.hwType;
        EXPECT_EQ(runText(writer), c.text);
        EXPECT_TRUE(dev.commandsCopy().empty());
    }
    // The procedures alone do nothing on a device of another type.
    dev.hwType = 21;
    writer.flashFpga(&dev, "fw.bit");
    dev.hwType = 20;
    writer.flashCpu(&dev, "fw.bin");
    EXPECT_TRUE(dev.commandsCopy().empty());
}

// Both board generations take the image: the window exists only for type 23, so that is
// where a user flashes one.
TEST_F(WorkerTest, FpgaFlashErasesWritesAndVerifies)
{
    dev.hwType = 23;
    const std::string path = writeFile(dir / "fw.bit", 65536);
    writer.fwFilePath = path;
    writer.hwFlashType = HW_FLASH_FPGA;
    ASSERT_EQ(runText(writer), "");
    EXPECT_EQ(writer.progress(), 1.0);
    EXPECT_EQ(writer.progressMessage(), "Reconnecting to device.");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2, 1}));
    std::vector<uint8_t> image;
    RomWriter::loadFwFromFile(path, image);
    std::lock_guard<std::mutex> hold(board.mu);
    EXPECT_EQ(board.erasedSectors, (std::vector<uint32_t>{0, 65536, 131072}));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 65432, board.flash.begin()));
    EXPECT_EQ(board.flash[65432], 0xFF); // the file's last 104 bytes stay out
    EXPECT_EQ(writer.pauses.load(), 3);
}

TEST_F(WorkerTest, FpgaFailuresBeforeTheDeviceIsClosed)
{
    const std::string shortFile = writeFile(dir / "short.bit", 104);
    const std::string good = writeFile(dir / "fw.bit", 1000);
    const std::string missing = (dir / "none.bit").string();
    struct Case {
        std::string path;
        bool dropPort;
        std::string text;
    } cases[] = {
        {shortFile, false, "flashFpgaMarloBrnMpx3: firmware file too short"},
        {missing, false,
         "flashFpgaMarloBrnMpx3: failed to load data from file - loadFwFromFile: could not open firmware file: " + missing},
        {good, true, "flashFpgaMarloBrnMpx3: dev missing IP address or control port params"},
    };
    writer.hwFlashType = HW_FLASH_FPGA;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.dropPort)
            dev.params.remove(dev.params.get("ControlPort"));
        writer.fwFilePath = c.path;
        EXPECT_EQ(runText(writer), c.text);
        EXPECT_TRUE(dev.commandsCopy().empty()); // still in service
    }
    dev.withParams = false;
    EXPECT_EQ(runText(writer), "flashFpgaMarloBrnMpx3: dev missing IP address or control port params");
    EXPECT_EQ(board.connections(), 0);
}

TEST_F(WorkerTest, FpgaFailuresAfterTheCloseReinitialise)
{
    writer.fwFilePath = writeFile(dir / "fw.bit", 70000);
    writer.hwFlashType = HW_FLASH_FPGA;
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.busyAfterErases = 2;
    }
    EXPECT_EQ(runText(writer), "flashFpgaMarloBrnMpx3: failed to erase memory before write with rc = -106");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2, 1}));
    {
        std::lock_guard<std::mutex> hold(board.mu);
        EXPECT_EQ(board.erasedSectors.size(), 2u);
        board.alwaysBusy = false;
        board.busyAfterErases = -1;
    }

    // The device cannot be taken back: the init failure is what the run reports.
    dev.commands.clear();
    dev.results[1] = {-1030};
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.mode = fake::Mode::Silent;
    }
    const std::string text = runText(writer);
    EXPECT_EQ(text, "initDevice: init of device failed with rc = -1030");
    dev.results[1] = {0};
    {
        std::lock_guard<std::mutex> hold(board.mu);
        board.mode = fake::Mode::Normal;
    }

    // A board that is gone.
    dev.commands.clear();
    dev.params.get("ControlPort")->setU32(1);
    EXPECT_EQ(runText(writer), "flashFpgaMarloBrnMpx3: failed to open the marlo device with rc = -100");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2, 1}));

    // A close the device refuses stops the run before the board is touched.
    dev.commands.clear();
    dev.results[2] = {-5};
    EXPECT_EQ(runText(writer), "closeDevice: close of device failed with rc = -5");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2}));
}

TEST_F(WorkerTest, CpuFlashFollowsTheDeviceProgressAndKeepsTheLock)
{
    dev.hwType = 23;
    writer.fwFilePath = "/fw/cpu.bin";
    writer.hwFlashType = HW_FLASH_CPU;
    ASSERT_EQ(runText(writer), "");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{6, 2}));
    EXPECT_EQ(dev.cpuPaths, (std::vector<std::string>{"/fw/cpu.bin"}));
    EXPECT_EQ(dev.locked.load(), 1);
    EXPECT_EQ(dev.listenerCount(), 0u);
    EXPECT_EQ(writer.progress(), 1.0);

    // The listener: the fraction, unless value or worker is missing.
    double fraction = 0.3;
    clbOnFlashCpuProgress(reinterpret_cast<long>(&fraction), reinterpret_cast<long>(&writer));
    EXPECT_EQ(writer.progress(), 0.3);
    clbOnFlashCpuProgress(0, reinterpret_cast<long>(&writer));
    fraction = 0.9;
    clbOnFlashCpuProgress(reinterpret_cast<long>(&fraction), 0);
    EXPECT_EQ(writer.progress(), 0.3);

    // A close that fails repeats the whole flash.
    dev.commands.clear();
    dev.locked = 0;
    dev.results[2] = {-3, 0};
    ASSERT_EQ(runText(writer), "");
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{6, 2, 6, 2}));
    EXPECT_EQ(dev.locked.load(), 1);
}

TEST_F(WorkerTest, CpuFlashFailuresAreCollected)
{
    dev.hwType = 23;
    writer.fwFilePath = "cpu.bin";
    writer.hwFlashType = HW_FLASH_CPU;
    dev.results[6] = {-1};
    const std::string rc = "failed to execute cmd flash cpu with rc  = -1;";
    EXPECT_EQ(runText(writer), "flashCpuMarloBrnMpx3 - failed to flash CPU, msgs:" + rc + rc + rc);
    EXPECT_EQ(dev.locked.load(), 0); // released after the last attempt
    EXPECT_EQ(dev.listenerCount(), 0u);
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{6, 6, 6}));

    // A lock that never comes: all attempts share ten seconds of polls.
    dev.commands.clear();
    dev.refuseLock = true;
    EXPECT_EQ(runText(writer), "flashCpuMarloBrnMpx3 - failed to flash CPU, msgs:can not lock device;can not lock "
                               "device;can not lock device;");
    EXPECT_GE(writer.pauses.load(), 100);
    EXPECT_LE(writer.pauses.load(), 101 + 2);
    EXPECT_TRUE(dev.commandsCopy().empty());
}

TEST_F(WorkerTest, RestartWaitAndReversion)
{
    writer.waitForDeviceRestart(&dev, true);
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2}));
    EXPECT_EQ(dev.lockCalls.load(), 0);
    writer.waitForDeviceRestart(&dev, false);
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{2, 2}));
    dev.refuseLock = true;
    try {
        writer.waitForDeviceRestart(&dev, false);
        ADD_FAILURE();
    } catch (const std::string& text) {
        EXPECT_EQ(text, "waitForDeviceRestart - can not lock device");
    }
    EXPECT_FALSE(writer.isReverted(&dev));
    dev.reverted = true;
    EXPECT_TRUE(writer.isReverted(&dev));
    writer.confirmReversion(&dev, true);
    EXPECT_EQ(dev.confirmations, (std::vector<bool>{true}));
    try {
        writer.closeDevice(nullptr);
        ADD_FAILURE();
    } catch (const std::string& text) {
        EXPECT_EQ(text, "closeDevice: no dev given");
    }
    try {
        writer.initDevice(nullptr);
        ADD_FAILURE();
    } catch (const std::string& text) {
        EXPECT_EQ(text, "init device: no dev given");
    }
}

// ---- the window ----------------------------------------------------------------------------

namespace {

// Answers the next modal message box with the button and keeps its text; gives up after 10 s.
// Deleting the timer it returns gives up at once.
QTimer* answerBox(QMessageBox::StandardButton button, QString* text = nullptr, QObject* owner = nullptr)
{
    auto* timer = new QTimer(owner);
    // Shared with the timer's slot, so it goes with the timer also when the test ends first.
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box || ++*ticks > 1000) {
            timer->stop();
            timer->deleteLater();
            if (box) {
                if (text)
                    *text = box->text();
                box->button(button)->click();
            }
        }
    });
    timer->start(10);
    return timer;
}

// Picks the file in the next file dialog, again on every tick until that dialog has gone (a
// later dialog is left to its own answer); closes it after 10 s, so a test fails instead of
// waiting in it for ever.
void answerFileDialog(const QString& path, QObject* owner = nullptr)
{
    auto* timer = new QTimer(owner);
    // Shared with the timer's slot, so it goes with the timer also when the test ends first.
    auto ticks = std::make_shared<int>(0);
    auto answered = std::make_shared<QPointer<QFileDialog>>();
    auto seen = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (*seen && dialog != answered->data())
            dialog = nullptr;
        if (dialog) {
            *seen = true;
            *answered = dialog;
            dialog->selectNameFilter(QStringLiteral("All Files (*)"));
            dialog->setDirectory(QFileInfo(path).absolutePath());
            dialog->selectFile(path);
            // The dialog sometimes keeps an empty selection while it reads its folder: the
            // name typed into its name field is the selection as well.
            if (dialog->selectedFiles() != QStringList{path})
                if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    edit->setText(QFileInfo(path).fileName());
            // Done as accepted without the dialog's own checks, which may wait for its folder,
            // once it names the file.
            QDialog* plain = dialog;
            if (dialog->selectedFiles() == QStringList{path})
                QMetaObject::invokeMethod(plain, [plain] { plain->done(QDialog::Accepted); }, Qt::QueuedConnection);
        }
        if ((*seen && !dialog) || ++*ticks > 1000) {
            if (dialog)
                dialog->reject();
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testDir();
        dev.params.createString("FirmwareCpu", "", "CPU 1.7", nullptr, 0, 0);
        dev.params.createString("Firmware", "", "Firmware v 1.2", nullptr, 0, 0);
    }
    void TearDown() override
    {
        window.reset();
        std::filesystem::remove_all(dir);
    }
    MainWindow* make()
    {
        window = std::make_unique<MainWindow>(nullptr, nullptr, &dev, nullptr);
        window->show();
        return window.get();
    }
    bool waitIdle()
    {
        return QTest::qWaitFor([&] { return !window->procThread->isRunning() && window->cpuFileButton->isEnabled(); },
                               10000);
    }

    FlashDev dev{23};
    std::unique_ptr<MainWindow> window;
    std::filesystem::path dir;
};

} // namespace

TEST_F(WindowTest, LayoutAndFileChoice)
{
    make();
    EXPECT_EQ(window->windowTitle(), "Firmware Flasher");
    EXPECT_FALSE(window->cpuFlashButton->isEnabled());
    EXPECT_FALSE(window->fpgaFlashButton->isEnabled());
    EXPECT_TRUE(window->cpuFileButton->isEnabled());
    EXPECT_EQ(window->progressBar->maximum(), 100);

    // A bit file is accepted for the CPU.
    const QString bit = QString::fromStdString(writeFile(dir / "cpu & <fw>.bit", 200));
    answerFileDialog(bit, window.get());
    window->openFWFile(HW_FLASH_CPU);
    EXPECT_EQ(window->cpuFile, bit);
    EXPECT_TRUE(window->cpuFlashButton->isEnabled());
    EXPECT_TRUE(window->cpuLog->toPlainText().contains("Using file:" + bit));
    EXPECT_TRUE(window->cpuLog->toHtml().contains("cpu &amp; &lt;fw&gt;.bit"));
    EXPECT_TRUE(window->fpgaLog->toPlainText().isEmpty());

    // A name in capitals is refused with a warning and changes nothing.
    const QString caps = QString::fromStdString(writeFile(dir / "FW.BIN", 200));
    QString text;
    answerBox(QMessageBox::Ok, &text, window.get());
    answerFileDialog(caps, window.get());
    window->openFWFile(HW_FLASH_FPGA);
    EXPECT_EQ(text, "The given file is of invalid format. Check the name and suffix.");
    EXPECT_TRUE(window->fpgaFile.isEmpty());
    EXPECT_FALSE(window->fpgaFlashButton->isEnabled());
}

TEST_F(WindowTest, CancelAndUnknownVersion)
{
    dev.withParams = false;
    make();
    window->cpuFile = "/fw/cpu.bin";
    QString text;
    answerBox(QMessageBox::Cancel, &text, window.get());
    window->cpuFlashButton->setEnabled(true);
    QTest::mouseClick(window->cpuFlashButton, Qt::LeftButton);
    EXPECT_TRUE(text.startsWith("Flashing FW from UKNOWN to /fw/cpu.bin.")) << text.toStdString();
    const QString html = window->cpuLog->toHtml();
    EXPECT_TRUE(window->cpuLog->toPlainText().contains("Cancel of flashing"));
    EXPECT_TRUE(html.contains("#ffa500", Qt::CaseInsensitive)) << html.toStdString();
    EXPECT_TRUE(html.contains("font-weight:700") || html.contains("font-weight:600") || html.contains("bold"));
    for (QPushButton* b : {window->cpuFileButton, window->cpuFlashButton, window->fpgaFlashButton, window->fpgaFileButton})
        EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(dev.commandsCopy().empty());

    // An empty CPU version stops before the question.
    dev.withParams = true;
    ASSERT_EQ(dev.params.get("FirmwareCpu")->setString(""), 0);
    QThread::msleep(StartClickGuard::kHoldMs + 30); // a click of its own, not a double click's half
    QTest::mouseClick(window->cpuFlashButton, Qt::LeftButton);
    EXPECT_TRUE(window->cpuLog->toPlainText().contains("Can not detect CPU - power cycle device."));
    EXPECT_FALSE(window->cpuFileButton->isEnabled());
}

// As the window system sends a double click: a click, then the second press as a double
// click and its release. The first click's question has been answered (and, answered Cancel,
// Flash is enabled again) before the second half comes: that half must not ask again.
TEST_F(WindowTest, ADoubleClickOnFlashAsksAndFlashesOnce)
{
    make();
    window->cpuFile = "/fw/cpu.bin";
    window->fpgaFile = QString::fromStdString(writeFile(dir / "fw.bit", 500));
    const struct {
        const char* name;
        QPushButton* button;
        QTextEdit* log;
        QMessageBox::StandardButton answer;
        int flashes;
    } cases[] = {
        {"cpu, cancelled", window->cpuFlashButton, window->cpuLog, QMessageBox::Cancel, 0},
        {"fpga, cancelled", window->fpgaFlashButton, window->fpgaLog, QMessageBox::Cancel, 0},
        {"fpga, flashed", window->fpgaFlashButton, window->fpgaLog, QMessageBox::Ok, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QThread::msleep(StartClickGuard::kHoldMs + 30);
        ASSERT_TRUE(waitIdle());
        c.button->setEnabled(true);
        const int startsBefore = c.log->toPlainText().count("Start of flashing");
        const int cancelsBefore = c.log->toPlainText().count("Cancel of flashing");
        QString question, again;
        answerBox(c.answer, &question, window.get());
        QTest::mouseClick(c.button, Qt::LeftButton);
        ASSERT_TRUE(question.startsWith("Flashing FW from ")) << question.toStdString();
        // Should the second half ask again, that question is answered and seen.
        QPointer<QTimer> watch = answerBox(QMessageBox::Cancel, &again, window.get());
        QCoreApplication::processEvents();
        QTest::mouseDClick(c.button, Qt::LeftButton);
        QTest::mouseRelease(c.button, Qt::LeftButton);
        QTest::qWait(100);
        EXPECT_TRUE(again.isEmpty()) << again.toStdString();
        delete watch.data();
        ASSERT_TRUE(waitIdle());
        const QString log = c.log->toPlainText();
        EXPECT_EQ(log.count("Start of flashing") - startsBefore, c.flashes);
        EXPECT_EQ(log.count("Cancel of flashing") - cancelsBefore, 1 - c.flashes);
    }
}

TEST_F(WindowTest, FailureStaysInItsSectionAndProgressShows)
{
    make();
    window->fpgaFile = QString::fromStdString(writeFile(dir / "fw.bit", 500));
    window->fpgaFlashButton->setEnabled(true);
    answerBox(QMessageBox::Ok, nullptr, window.get());
    QTest::mouseClick(window->fpgaFlashButton, Qt::LeftButton);
    ASSERT_TRUE(waitIdle());
    const QString fpga = window->fpgaLog->toPlainText();
    EXPECT_TRUE(fpga.contains("Start of flashing. Do not unplug the device and do not close the Zarvo."));
    EXPECT_TRUE(fpga.contains("Failed to flash: flashFpgaMarloBrnMpx3: dev missing IP address or control port params"));
    EXPECT_TRUE(window->fpgaLog->toHtml().contains("#ff0000", Qt::CaseInsensitive));
    EXPECT_TRUE(window->cpuLog->toPlainText().isEmpty());

    struct Case {
        double progress;
        int bar;
    } cases[] = {{0.565, 56}, {-1, 0}, {0.0, 0}, {1.0, 100}, {0.011, 1}};
    for (const Case& c : cases) {
        window->onProgressUpdated(c.progress);
        EXPECT_EQ(window->progressBar->value(), c.bar) << c.progress;
    }
}

TEST_F(WindowTest, SuccessfulCpuFlash)
{
    make();
    answerFileDialog(QString::fromStdString(writeFile(dir / "cpu.bin", 64)), window.get());
    window->openFWFile(HW_FLASH_CPU);
    ASSERT_TRUE(window->cpuFlashButton->isEnabled());
    QString question, restart;
    answerBox(QMessageBox::Ok, &question, window.get());
    QTest::mouseClick(window->cpuFlashButton, Qt::LeftButton);
    EXPECT_TRUE(question.startsWith("Flashing FW from CPU 1.7 to "));
    answerBox(QMessageBox::Ok, &restart, window.get());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(restart, "<b><span style='color: green;'>Flashing was successful.</span></b><br><b>Close the Zarvo "
                       "and power cycle the device.</b>");
    const QString log = window->cpuLog->toPlainText();
    EXPECT_TRUE(log.contains("Flashing was successful."));
    EXPECT_TRUE(log.contains("Device has to be restarted after successful flashing"));
    EXPECT_TRUE(window->cpuLog->toHtml().contains("#008000", Qt::CaseInsensitive));
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{6, 2}));
    QTest::qWait(250); // the watcher's last tick
    EXPECT_EQ(window->progressBar->value(), 100);
    if (const char* shot = getenv("ROMWRITER_SHOT"))
        window->grab().save(QString::fromUtf8(shot));
}

TEST_F(WindowTest, ReversionQuestionAndClosingMidFlash)
{
    dev.reverted = true;
    dev.refuseLock = true;
    QString text;
    answerBox(QMessageBox::No, &text);
    // The restart wait cannot lock: logged in red, the window stays.
    auto* w = make();
    EXPECT_TRUE(text.startsWith("Detector FW was temporary reverted during the boot process."));
    EXPECT_EQ(dev.confirmations, (std::vector<bool>{false}));
    EXPECT_TRUE(w->cpuLog->toPlainText().contains("waitForDeviceRestart - can not lock device"));
    dev.reverted = false;
    dev.refuseLock = false;

    // Closing the window while the CPU flash runs waits for its end.
    dev.cpuFlashMs = 400;
    w->cpuFile = "/fw/cpu.bin";
    w->cpuFlashButton->setEnabled(true);
    answerBox(QMessageBox::Ok, nullptr, window.get());
    QTest::mouseClick(w->cpuFlashButton, Qt::LeftButton);
    ASSERT_TRUE(w->procThread->isRunning());
    window.reset();
    EXPECT_EQ(dev.commandsCopy(), (std::vector<uint16_t>{6, 2}));
}

TEST(RomwriterPlugin, WindowsOnlyForTheCpuReadout)
{
    Romwriter plugin;
    EXPECT_STREQ(plugin.name(), "romwriter");
    EXPECT_STREQ(plugin.description(), "FW Flasher utilities");
    EXPECT_EQ(plugin.initialize(nullptr), 0);
    FlashDev other(20);
    EXPECT_EQ(plugin.createViewAndAdd(&other), nullptr);
    EXPECT_EQ(plugin.windowCount(), 0u);
}

int main(int argc, char** argv)
{
    // The file dialog keeps its last folder in the user's Qt settings: a home of our own.
    const auto home = std::filesystem::temp_directory_path() / ("romwriter_home_" + std::to_string(getpid()));
    auto makeHome = [&home] {
        std::filesystem::create_directories(home);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);
        qputenv("HOME", home.string().c_str());
        qputenv("XDG_CONFIG_HOME", (home / "config").string().c_str());
        qputenv("XDG_RUNTIME_DIR", home.string().c_str());
        return true;
    };
    return corehost::testMain(argc, argv, makeHome, [] {}, [&home] { std::filesystem::remove_all(home); });
}
