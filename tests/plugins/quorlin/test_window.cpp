// The plug-in object on the test core (window, menu item, filter, offsets in "quorlin.ini"),
// the window's table and preview, and the converter on temporary folders.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QPixmap>
#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

#include <QSignalBlocker>
#include <QStatusBar>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "guitest.h"
#include "mainwindow.h"
#include "qhost.h"
#include "qrlfilter.h"
#include "quorlin.h"
#include "ui_mainwindow.h"
#include "zv/IDataMgr.h"
#include "zv/IMenuItem.h"
#include "zv/IMpxFrame.h"

using namespace PluginQuorlin;
using qtest::core;
using qtest::freshDir;
using qtest::patternFrame;
using qtest::pixel;
using guitest::waitFor;

namespace {

struct FrameDeleter {
    void operator()(zv::IMpxFrame* f) const
    {
        if (f)
            f->destroy();
    }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, FrameDeleter>;

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string iniPath() { return qtest::configsDir() + "/quorlin.ini"; }

// Saves count pattern frames (value + k in frame k) into path with the file type.
void saveFrames(const std::string& path, uint32_t fileType, int count)
{
    for (int k = 0; k < count; ++k) {
        FramePtr f(patternFrame(ZV_FRAMETYPE_U32));
        f->dataU32()[0] = uint32_t(1000 + k);
        ASSERT_EQ(f->save(path.c_str(), fileType, 0), 0) << path;
    }
}

uint32_t framesIn(const std::string& path) { return core()->dataMgr()->frameCountInFile(path.c_str()); }

QStringList entries(const std::string& dir)
{
    QStringList list = QDir(q(dir)).entryList(QDir::Files);
    list.sort();
    return list;
}

class QuorlinWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        offsets = std::make_shared<ChipOffsets>();
        win = std::make_unique<MainWindow>(core(), offsets);
        win->show();
        ui = win->ui();
    }
    void TearDown() override
    {
        if (win && win->isConverting()) {
            ui->btConvert->click();
            waitFor([&] { return !win->isConverting(); });
        }
        win.reset();
    }
    // Starts a conversion and serves events until it has finished.
    bool convert(const std::string& input, const std::string& output, int type)
    {
        ui->edFileIn->setText(q(input));
        ui->edFileOut->setText(q(output));
        ui->cmbType->setCurrentIndex(type);
        QTest::mouseClick(ui->btConvert, Qt::LeftButton);
        return waitFor([&] { return !win->isConverting(); });
    }
    QString cell(int row, int column) { return ui->twTable->item(row, column)->text(); }

    std::shared_ptr<ChipOffsets> offsets;
    std::unique_ptr<MainWindow> win;
    Ui_MainWindow* ui = nullptr;
};

} // namespace

TEST(QuorlinPlugin, WindowMenuFilterAndTheOffsetsStoredAtClose)
{
    {
        std::ofstream ini(iniPath(), std::ios::trunc);
        ini << "[Chip1]\nX = -2\nY = 1\n[Chip2]\nX = 99999\n[Chip4]\nY = 7\n";
    }
    Quorlin& plugin = quorlin;
    ASSERT_EQ(plugin.initialize(core()), 0);
    EXPECT_STREQ(plugin.name(), "quorlin");
    EXPECT_STREQ(plugin.description(), "Processing Data from Elvask 2x2");
    MainWindow* w = plugin.window();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Elvask 2x2 Data");
    EXPECT_EQ(w->objectName(), "PluginQuorlin__MainWindow");
    // A stored value beyond the limits is not taken.
    EXPECT_EQ(plugin.offsets()->get(), (Offsets{-2, 1, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(w->ui()->twTable->item(2, 0)->text(), "-2"); // the row labelled "Chip3" shows Chip1
    EXPECT_EQ(w->ui()->twTable->item(1, 1)->text(), "7");  // the row labelled "Chip2" shows Chip4

    ASSERT_NE(core()->zarvoMenu(), nullptr);
    EXPECT_TRUE(core()->zarvoMenu()->hasChild("Elvask 2x2 Data"));
    ASSERT_NE(plugin.filter(), nullptr);
    EXPECT_EQ(core()->filterMgr()->filterByName("Quorlin"), static_cast<zv::IDataFilter*>(plugin.filter()));

    // Before any frame the window opens without a preview; afterwards it previews the last one.
    plugin.filter()->showConfigGUI();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->currentFrame(), nullptr);
    EXPECT_FALSE(w->ui()->mpxFrame->mHasData);
    FramePtr source(patternFrame(ZV_FRAMETYPE_I16));
    zv::IData* out = plugin.filter()->applyFilter(source.get(), 0);
    ASSERT_NE(out, nullptr);
    out->destroy();
    plugin.filter()->showConfigGUI();
    EXPECT_EQ(w->currentFrame(), source.get());
    EXPECT_TRUE(w->ui()->mpxFrame->mHasData);
    EXPECT_EQ(w->ui()->mpxFrame->mFrame->image->dataWidth, 514u);

    // An edit in the table, then the window goes: the offsets are in the file.
    w->ui()->twTable->item(3, 0)->setText("5"); // Chip2 X
    w->ui()->btSet->click();
    ASSERT_EQ(plugin.onClose(), 0);
    EXPECT_EQ(plugin.window(), nullptr);
    QSettings stored(q(iniPath()), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Chip1/X").toInt(), 0); // normalised by the preview
    EXPECT_EQ(stored.value("Chip1/Y").toInt(), 1);
    EXPECT_EQ(stored.value("Chip2/X").toInt(), 7);
    EXPECT_EQ(stored.value("Chip2/Y").toInt(), 0);
    EXPECT_EQ(stored.value("Chip3/X").toInt(), 2);
    EXPECT_EQ(stored.value("Chip3/Y").toInt(), 0);
    EXPECT_EQ(stored.value("Chip4/X").toInt(), 2);
    EXPECT_EQ(stored.value("Chip4/Y").toInt(), 7);

    // The filter goes on working with the same offsets after the window has gone.
    zv::IData* after = plugin.filter()->applyFilter(source.get(), 0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->asIMpxFrame(0)->width(), 519u);
    after->destroy();
    // The menu item makes the window again, from the stored offsets.
    Quorlin::onMenuItem(reinterpret_cast<unsigned long long>(&plugin));
    ASSERT_NE(plugin.window(), nullptr);
    EXPECT_TRUE(plugin.window()->isVisible());
    EXPECT_EQ(plugin.window()->ui()->twTable->item(3, 0)->text(), "7");
    plugin.onClose();
}

TEST_F(QuorlinWindow, TableRowsShowTheChipsAndBadCellsKeepTheirOffset)
{
    offsets->set({1, 2, 3, 4, 5, 6, 7, 8});
    win->setToGui();
    const QString expected[4][2] = {{"5", "6"}, {"7", "8"}, {"1", "2"}, {"3", "4"}};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column)
            EXPECT_EQ(cell(row, column), expected[row][column]) << row << "," << column;
    EXPECT_EQ(ui->twTable->verticalHeaderItem(0)->text(), "Chip1");
    EXPECT_EQ(ui->twTable->horizontalHeaderItem(1)->text(), "Offset Y");

    // Cell texts: not numbers, beyond 32 bits, empty, beyond the limit are refused at once: the
    // cell shows the offset in force again and the status bar says why; numbers within the
    // limit stay for "Set".
    const char* texts[4][2] = {{"abc", "99999999999"}, {"", "4097"}, {"-4096", " 12 "}, {"4096", "-4097"}};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column)
            ui->twTable->item(row, column)->setText(texts[row][column]);
    EXPECT_EQ(win->statusBar()->currentMessage(),
              "Chip4 Offset Y: \"-4097\" is not a number from -4096 to 4096; the offset stays 4");
    ui->btSet->click();
    EXPECT_EQ(offsets->get(), (Offsets{-4096, 12, 4096, 4, 5, 6, 7, 8}));
    const QString shown[4][2] = {{"5", "6"}, {"7", "8"}, {"-4096", "12"}, {"4096", "4"}};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column)
            EXPECT_EQ(cell(row, column), shown[row][column]) << row << "," << column;
    EXPECT_EQ(win->statusBar()->currentMessage(), "");

    // Each kind of text the offsets cannot use, in the cell the user sees as Chip1 Offset X.
    const struct {
        const char* text;
        const char* why;
    } refused[] = {
        {"nan", "\"nan\" is not a number from -4096 to 4096"},
        {"1e308", "\"1e308\" is not a number from -4096 to 4096"},
        {"inf", "\"inf\" is not a number from -4096 to 4096"},
        {"text", "\"text\" is not a number from -4096 to 4096"},
        {"4097", "\"4097\" is not a number from -4096 to 4096"},
        {"2.5", "\"2.5\" is not a whole number of pixels"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        ui->twTable->item(0, 0)->setText(r.text);
        EXPECT_EQ(cell(0, 0), "5");
        EXPECT_EQ(win->statusBar()->currentMessage(), QString("Chip1 Offset X: %1; the offset stays 5").arg(r.why));
    }
    // A text set while the table's signals are off (as no user can) is caught by "Set".
    {
        const QSignalBlocker block(ui->twTable);
        ui->twTable->item(1, 0)->setText("nan");
    }
    ui->btSet->click();
    EXPECT_EQ(cell(1, 0), "7");
    EXPECT_EQ(win->statusBar()->currentMessage(), "Chip2 Offset X: \"nan\" is not a number from -4096 to 4096; the offset stays 7");
    EXPECT_EQ(offsets->get(), (Offsets{-4096, 12, 4096, 4, 5, 6, 7, 8}));
    EXPECT_EQ(toIntDef("0x10", 3), 3);
    EXPECT_EQ(toIntDef("-0", 3), 0);
}

TEST_F(QuorlinWindow, PreviewOfOtherTypesAndFramesLoadedFromFiles)
{
    offsets->set({0, 0, 3, 0, 0, 3, 3, 3});
    // A u32 frame with values beyond 16 bits: the preview shows a saturated copy.
    FramePtr source(patternFrame(ZV_FRAMETYPE_U32));
    source->dataU32()[0] = 100000;
    win->setFrame(source.get());
    EXPECT_EQ(win->currentFrame(), source.get());
    EXPECT_TRUE(ui->mpxFrame->mHasData);
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataWidth, 515u);
    EXPECT_EQ(ui->mpxFrame->mDataMax, 32767);
    // The range follows the frame, the first one after the panel was made included.
    EXPECT_EQ(ui->mpxFrame->mMax, 32767);
    EXPECT_EQ(ui->mpxFrame->mMin, 0);

    const std::string dir = freshDir();
    saveFrames(dir + "/three.zmf", ZV_FTYPE_MULTI_FRAME, 3);
    EXPECT_TRUE(win->loadFrameFromFile(q(dir + "/three.zmf"), 2));
    ASSERT_NE(win->currentFrame(), nullptr);
    EXPECT_EQ(win->currentFrame()->dataU32()[0], 1002u);
    EXPECT_FALSE(win->loadFrameFromFile(q(dir + "/three.zmf"), 3));
    EXPECT_EQ(win->currentFrame(), nullptr);
    win->setFrame(nullptr);
    EXPECT_EQ(win->currentFrame(), nullptr);
}

TEST_F(QuorlinWindow, FolderWithCompanionsAndAFileWithoutADot)
{
    const std::string in = freshDir(), out = freshDir();
    saveFrames(in + "/a.txt", ZV_FTYPE_ASCII_FRAME, 1);
    saveFrames(in + "/b.zmf", ZV_FTYPE_MULTI_FRAME, 2);
    std::ofstream(in + "/nodot") << "not listed\n";
    // The companions the core writes beside the frame files.
    ASSERT_EQ(entries(in), (QStringList{"a.txt", "a.txt.dsc", "b.zmf", "b.zmf.dsc", "b.zmf.idx", "nodot"}));
    offsets->set({0, 0, 3, 0, 0, 3, 3, 3});
    ASSERT_TRUE(convert(in, out, 0));
    // Five listed (not the dot-less file), three companions passed over.
    EXPECT_EQ(ui->pbProgress->maximum(), 5);
    EXPECT_EQ(ui->pbProgress->value(), 5);
    EXPECT_EQ(ui->lStatus->text(), "Finished.");
    EXPECT_EQ(ui->btConvert->text(), "Convert");
    EXPECT_EQ(entries(out), (QStringList{"a.txt", "a.txt.dsc", "b_000.txt", "b_000.txt.dsc", "b_001.txt",
                                         "b_001.txt.dsc"}));
    FramePtr converted(core()->dataMgr()->loadFrame((out + "/b_001.txt").c_str(), 0));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->width(), 515u);
    EXPECT_EQ(pixel(converted.get(), 514, 514), qtest::pattern(511, 511));
    EXPECT_EQ(pixel(converted.get(), 257, 100), 0);
    // The converter used a copy of the offsets: they are not normalised by it.
    EXPECT_EQ(offsets->get(), (Offsets{0, 0, 3, 0, 0, 3, 3, 3}));
}

TEST_F(QuorlinWindow, NumberingOfAsciiOutputsAndAppendingMultiFrameOutputs)
{
    const std::string in = freshDir(), out = freshDir();
    saveFrames(in + "/three.zmf", ZV_FTYPE_MULTI_FRAME, 3);
    saveFrames(in + "/one.zmf", ZV_FTYPE_MULTI_FRAME, 1);
    ASSERT_TRUE(convert(in + "/three.zmf", out, 0));
    ASSERT_TRUE(convert(in + "/one.zmf", out, 0));
    EXPECT_EQ(entries(out), (QStringList{"one.txt", "one.txt.dsc", "three_000.txt", "three_000.txt.dsc",
                                         "three_001.txt", "three_001.txt.dsc", "three_002.txt", "three_002.txt.dsc"}));
    FramePtr second(core()->dataMgr()->loadFrame((out + "/three_001.txt").c_str(), 0));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dataU32()[0], 1001u);

    const std::string zmfOut = freshDir();
    ASSERT_TRUE(convert(in + "/three.zmf", zmfOut, 1));
    EXPECT_EQ(framesIn(zmfOut + "/three.zmf"), 3u);
    ASSERT_TRUE(convert(in + "/three.zmf", zmfOut, 1));
    EXPECT_EQ(framesIn(zmfOut + "/three.zmf"), 6u);
    EXPECT_EQ(ui->lStatus->text(), "Finished.");
}

TEST_F(QuorlinWindow, MissingInputShowsTheErrorBoxAndStartsNothing)
{
    const std::string missing = freshDir() + "/gone";
    guitest::ScriptedUser user;
    QString text, title;
    user.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        text = box->text();
        title = box->windowTitle();
        guitest::clickButton(box, "OK");
    });
    ui->edFileIn->setText(q(missing));
    ui->btConvert->click();
    EXPECT_TRUE(waitFor([&] { return user.finished(); }, 10000));
    EXPECT_FALSE(user.failed());
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "File/Direcotry " + q(missing) + " does not exist.");
    EXPECT_FALSE(win->isConverting());
    EXPECT_EQ(ui->btConvert->text(), "Convert");
    EXPECT_EQ(ui->lStatus->text(), "-");
}

TEST_F(QuorlinWindow, AbortStopsAfterTheFileInHandAndConvertWaitsForIt)
{
    const std::string in = freshDir(), out = freshDir();
    for (int i = 0; i < 60; ++i)
        saveFrames(in + "/f" + std::to_string(i) + ".zmf", ZV_FTYPE_MULTI_FRAME, 1);
    ui->edFileIn->setText(q(in));
    ui->edFileOut->setText(q(out));
    ui->btConvert->click();
    ASSERT_TRUE(win->isConverting());
    EXPECT_EQ(ui->btConvert->text(), "Abort");
    ui->btConvert->click();
    // Stopping: the button reads "Abort" and takes no click until the worker is done.
    EXPECT_FALSE(ui->btConvert->isEnabled());
    EXPECT_EQ(ui->btConvert->text(), "Abort");
    ASSERT_TRUE(waitFor([&] { return !win->isConverting(); }));
    EXPECT_EQ(ui->lStatus->text(), "Finished.");
    EXPECT_EQ(ui->btConvert->text(), "Convert");
    EXPECT_TRUE(ui->btConvert->isEnabled());
    // 60 frame files and their 60 descriptors are listed; few of them were reached.
    EXPECT_EQ(ui->pbProgress->maximum(), 120);
    EXPECT_LT(ui->pbProgress->value(), 120);
    const QStringList written = entries(out);
    EXPECT_LE(written.size(), 2 * ui->pbProgress->value());
    // Every file begun was finished: each matrix has its descriptor.
    EXPECT_EQ(written.filter(".dsc").size() * 2, written.size());
}

TEST_F(QuorlinWindow, BadInputsAreSkippedOrCountedAsFailed)
{
    // A thousand files that are not frames: all passed over, nothing written.
    const std::string junk = freshDir(), out = freshDir();
    for (int i = 0; i < 1000; ++i)
        std::ofstream(junk + "/n" + std::to_string(i) + ".dat") << "no frame " << i << "\n";
    ASSERT_TRUE(convert(junk, out, 0));
    EXPECT_EQ(ui->pbProgress->value(), 1000);
    EXPECT_EQ(ui->lStatus->text(), "Finished.");
    EXPECT_TRUE(entries(out).isEmpty());

    // An output folder that cannot be written (it is a file): the saves fail and are counted.
    const std::string in = freshDir();
    saveFrames(in + "/a.zmf", ZV_FTYPE_MULTI_FRAME, 2);
    const std::string notAFolder = in + "/plain.file";
    std::ofstream(notAFolder) << "x";
    ASSERT_TRUE(convert(in + "/a.zmf", notAFolder, 0));
    EXPECT_EQ(ui->lStatus->text(), "Finished. (1 files failed)");

    // An output that would be its input: refused and counted, the input unchanged.
    saveFrames(in + "/single.txt", ZV_FTYPE_ASCII_FRAME, 1);
    const QByteArray before = [&] {
        QFile f(q(in + "/single.txt"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    ASSERT_TRUE(convert(in + "/single.txt", in, 0));
    EXPECT_EQ(ui->lStatus->text(), "Finished. (1 files failed)");
    QFile after(q(in + "/single.txt"));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);

    // Files that cannot be read as frame files are counted as failed; an empty one holds no
    // frames and is not.
    const std::string unread = freshDir(), unreadOut = freshDir();
    saveFrames(unread + "/good.zmf", ZV_FTYPE_MULTI_FRAME, 1);
    std::ofstream(unread + "/garbage.zmf") << "these bytes are no frame file\n";
    std::ofstream(unread + "/garbage.bmf") << "neither are these";
    std::ofstream(unread + "/empty.zmf");
    int expectedFailed = 2;
    if (::geteuid() != 0) {
        // Without read permission (a privileged user reads it anyway, so only then).
        saveFrames(unread + "/locked.txt", ZV_FTYPE_ASCII_FRAME, 1);
        std::filesystem::permissions(unread + "/locked.txt", std::filesystem::perms::none);
        ++expectedFailed;
    }
    ASSERT_TRUE(convert(unread, unreadOut, 0));
    EXPECT_EQ(ui->lStatus->text(), QString("Finished. (%1 files failed)").arg(expectedFailed)) << ui->lStatus->text().toStdString();
    EXPECT_TRUE(std::filesystem::exists(unreadOut + "/good.txt"));
    if (::geteuid() != 0)
        std::filesystem::permissions(unread + "/locked.txt", std::filesystem::perms::owner_all);

    // A truncated multi-frame file: frames that do not load are counted, the rest converted.
    const std::string cut = freshDir(), cutOut = freshDir();
    saveFrames(cut + "/cut.zmf", ZV_FTYPE_MULTI_FRAME, 3);
    const auto size = std::filesystem::file_size(cut + "/cut.zmf");
    std::filesystem::resize_file(cut + "/cut.zmf", size - size / 4);
    ASSERT_TRUE(convert(cut + "/cut.zmf", cutOut, 0));
    EXPECT_EQ(ui->lStatus->text(), "Finished. (1 files failed)");
    EXPECT_LE(entries(cutOut).size(), 4);
}

// The window with a preview, grabbed into QUORLIN_SCREENSHOT (a file of the test's own
// folder when unset) for a person to look at.
TEST_F(QuorlinWindow, ScreenshotWithAPreview)
{
    QString path = QString::fromLocal8Bit(qgetenv("QUORLIN_SCREENSHOT"));
    if (path.isEmpty())
        path = q(freshDir() + "/quorlin.png");
    offsets->set({0, 0, 6, 0, 0, 6, 6, 6});
    win->setToGui();
    FramePtr source(patternFrame(ZV_FRAMETYPE_U32));
    // Rings around the centre, so that the moved quadrants show.
    for (uint32_t r = 0; r < 512; ++r)
        for (uint32_t c = 0; c < 512; ++c) {
            const double d = std::hypot(double(r) - 255.5, double(c) - 255.5);
            source->dataU32()[r * 512 + c] = uint32_t(500 + 400 * std::cos(d / 12.0) + (r < 256 ? 0 : 200) + (c < 256 ? 0 : 100));
        }
    win->setFrame(source.get());
    // A folder with a frame file that cannot be read, and a refused cell.
    const std::string in = freshDir(), out = freshDir();
    saveFrames(in + "/run42.zmf", ZV_FTYPE_MULTI_FRAME, 1);
    std::ofstream(in + "/broken.zmf") << "no frames here\n";
    ASSERT_TRUE(convert(in, out, 0));
    EXPECT_EQ(ui->lStatus->text(), "Finished. (1 files failed)");
    ui->twTable->item(0, 0)->setText("1e308");
    EXPECT_EQ(cell(0, 0), "0");
    ui->edFileIn->setText("/data/quad/run42");
    ui->edFileOut->setText("/data/quad/corrected");
    win->resize(907, 690);
    QTest::qWait(300);
    const QPixmap shot = win->grab();
    EXPECT_EQ(shot.size(), QSize(907, 690));
    EXPECT_TRUE(shot.save(path));
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataWidth, 518u);
    EXPECT_EQ(ui->mpxFrame->mMax, 1199);
}
