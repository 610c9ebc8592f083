// The "Timepix3 Data" window of the plug-in loaded by the core: its menu item, conversions
// started from its buttons with a temporary folder, the file dialog answered by a bounded
// scripted user, the "Error" boxes and the abort of a running file.
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include "guitest.h"
#include "mainwindow.h"
#include "startclickguard.h"
#include "t3host.h"
#include "zv/IMenuItem.h"
#include "zv/containers.h"

using namespace t3test;

namespace {

const std::string kT3paHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

// The window under test: one made by the test from the same sources as the plug-in's (whose
// own window, in the loaded library, is looked at through QWidget only).
PluginT3feed::MainWindow* gWin = nullptr;

PluginT3feed::MainWindow* window() { return gWin; }

QWidget* pluginWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != gWin && std::string(w->metaObject()->className()) == "PluginT3feed::MainWindow")
            return w;
    return nullptr;
}

template <typename T>
T* child(const char* name)
{
    return window() ? window()->findChild<T*>(name) : nullptr;
}

Bytes rawFile(int packets, uint32_t seed)
{
    Bytes b = header(2);
    for (int i = 0; i < packets; ++i) {
        const Bytes p = pixelPacket(uint32_t(i + seed) % 256, uint32_t(i / 256) % 256, toaCode(uint32_t(i) & 0x3FFF), totCode(3), 1);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Clicks the button as a click of its own: past the hold in which a second click on the
// same button would count as a double click's second half.
void clickAlone(QPushButton* button)
{
    QThread::msleep(StartClickGuard::kHoldMs + 30);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Presses Convert and serves events until the job has ended (Convert enabled again).
bool convert()
{
    QPushButton* button = child<QPushButton>("btConvertFile");
    if (!button || !button->isEnabled())
        return false;
    clickAlone(button);
    return waitUntil([&] { return !window()->isJobRunning() && button->isEnabled(); }, 20000);
}

// Presses the input "..." and answers its dialog with names (one, or several in quotes) in
// folder; check, when given, looks at the dialog first.
::testing::AssertionResult chooseInputs(const std::string& folder, const QString& names,
                                        const std::function<void(QFileDialog*)>& check = {})
{
    guitest::ScriptedUser user;
    user.then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        if (check)
            check(dialog);
        dialog->setNameFilter("*");
        dialog->setDirectory(QString::fromStdString(folder));
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(names);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(child<QPushButton>("btBrowseInput"), Qt::LeftButton);
    if (!waitUntil([&] { return user.finished(); }, 5000))
        return ::testing::AssertionFailure() << "the input dialog did not end";
    if (user.failed())
        return ::testing::AssertionFailure() << "the input dialog was not the one expected";
    return ::testing::AssertionSuccess();
}

size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

class T3feedWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = freshDir();
        gWin = new PluginT3feed::MainWindow(core());
        gWin->show();
    }
    void TearDown() override
    {
        guitest::closeModalWindows();
        // The window stops a running job and waits for it.
        delete gWin;
        gWin = nullptr;
    }
    std::string dir;
};

} // namespace

TEST_F(T3feedWindow, MenuItemShowsTheHiddenWindow)
{
    QWidget* w = pluginWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "Timepix3 Data");
    EXPECT_EQ(w->size(), QSize(392, 285));
    auto* button = w->findChild<QPushButton*>("btConvertFile");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Convert");
    ASSERT_NE(w->findChild<QProgressBar*>("progressBar"), nullptr);
    EXPECT_EQ(w->findChild<QProgressBar*>("progressBar")->maximum(), 100);
    for (const char* name : {"groupBox", "label", "edInputFile", "btBrowseInput", "label_2", "edOutputFile",
                             "btBrowseOutput", "btAbort"})
        EXPECT_NE(w->findChild<QWidget*>(name), nullptr) << name;
    zv::PtrList<const zv::IMenuItem*> items;
    core()->zarvoMenu()->children(&items);
    const zv::IMenuItem* item = nullptr;
    for (uint32_t i = 0; i < items.size(); ++i)
        if (std::string(items.get(i)->name()) == "Timepix3 Data")
            item = items.get(i);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->module(), "t3feed");
    EXPECT_FALSE(w->isVisible());  // made hidden at the start
    item->callFunc();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(pluginWindow(), w);  // the same window again
    w->hide();
}

TEST_F(T3feedWindow, ThreeFilesFromTheDialogIntoOneTextFile)
{
    for (int k = 0; k < 3; ++k)
        writeFile(dir + "/f" + std::to_string(k) + ".t3r", rawFile(100 + k, uint32_t(k)));
    ASSERT_TRUE(chooseInputs(dir, "\"f0.t3r\" \"f1.t3r\" \"f2.t3r\"", [](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(dialog->nameFilters(), QStringList{"Timepix3 Raw Data (*.t3r)"});
    }));
    EXPECT_EQ(child<QLineEdit>("edInputFile")->text().toStdString(), dir + "/f0.t3r");
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/all.t3pa"));
    ASSERT_TRUE(convert());
    const std::string text = readFile(dir + "/all.t3pa");
    ASSERT_EQ(text.find(kT3paHeader), 0u);
    EXPECT_EQ(text.find(kT3paHeader, 1), std::string::npos);
    EXPECT_EQ(lineCount(text), 1u + 100 + 101 + 102);
    EXPECT_NE(text.find("\n302\t"), std::string::npos);
    EXPECT_EQ(text.find("\n303\t"), std::string::npos);
    EXPECT_EQ(child<QProgressBar>("progressBar")->value(), 100);
    // A picture of the window after the conversion for a person to look at (run under an X
    // server with T3FEED_SHOT naming the PNG).
    if (const char* shot = getenv("T3FEED_SHOT")) {
        QTest::qWait(200);
        EXPECT_TRUE(window()->grab().save(shot));
    }

    // Several inputs and a raw output: refused with a box, nothing written.
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/clean.t3r"));
    guitest::ScriptedUser refusal;
    QString shown;
    refusal.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(box->windowTitle(), "Error");
        shown = box->text();
        guitest::clickButton(box, "OK");
    });
    clickAlone(child<QPushButton>("btConvertFile"));
    ASSERT_TRUE(waitUntil([&] { return refusal.finished(); }, 5000));
    EXPECT_EQ(shown, "Filtering takes one input file.");
    EXPECT_FALSE(window()->isJobRunning());
    EXPECT_FALSE(std::ifstream(dir + "/clean.t3r").good());
}

TEST_F(T3feedWindow, EditedNameIsConvertedAndRawOutputIsFiltered)
{
    writeFile(dir + "/chosen.t3r", rawFile(5, 0));
    const Bytes wide = cat({header(1), {0xFF, 0xFF, 0x12, 0xFF}, widePacket(pixelPacket(1, 1, 1, totCode(1), 1), 2)});
    writeFile(dir + "/edited.t3r", wide);
    ASSERT_TRUE(chooseInputs(dir, "chosen.t3r"));
    child<QLineEdit>("edInputFile")->setText(QString::fromStdString(dir + "/edited.t3r"));
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/out.t3pa"));
    ASSERT_TRUE(convert());
    EXPECT_EQ(readFile(dir + "/out.t3pa"), kT3paHeader + "0\t257\t32769\t1\t1\t0\n");

    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/clean.t3r"));
    ASSERT_TRUE(convert());
    const Bytes want = cat({header(1), widePacket(pixelPacket(1, 1, 1, totCode(1), 1), 2)});
    EXPECT_EQ(readFile(dir + "/clean.t3r"), std::string(want.begin(), want.end()));
}

TEST_F(T3feedWindow, InvalidInputShowsErrorBoxAndKeepsProgress)
{
    writeFile(dir + "/good.t3r", rawFile(10, 0));
    child<QLineEdit>("edInputFile")->setText(QString::fromStdString(dir + "/good.t3r"));
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/o.t3p"));
    ASSERT_TRUE(convert());
    ASSERT_EQ(child<QProgressBar>("progressBar")->value(), 100);

    writeFile(dir + "/text.t3r", {'h', 'e', 'l', 'l', 'o'});
    child<QLineEdit>("edInputFile")->setText(QString::fromStdString(dir + "/text.t3r"));
    guitest::ScriptedUser user;
    QString shown;
    user.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(box->windowTitle(), "Error");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        shown = box->text();
        guitest::clickButton(box, "OK");
    });
    clickAlone(child<QPushButton>("btConvertFile"));
    ASSERT_TRUE(waitUntil([&] { return user.finished() && !window()->isJobRunning(); }, 10000));
    EXPECT_FALSE(user.failed());
    EXPECT_EQ(shown, "Invalid file");
    EXPECT_EQ(child<QProgressBar>("progressBar")->value(), 100);
    EXPECT_EQ(readFile(dir + "/o.t3p").size(), 160u);  // the output was left alone
}

// Presses Convert and answers the one "Error" box that comes; its text ("" when none came).
QString convertExpectingError(const char* shot = nullptr)
{
    guitest::ScriptedUser user;
    QString shown;
    user.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
        EXPECT_EQ(box->windowTitle(), "Error");
        shown = box->text();
        if (shot) {
            EXPECT_TRUE(box->grab().save(shot));
        }
        guitest::clickButton(box, "OK");
    });
    clickAlone(window()->findChild<QPushButton*>("btConvertFile"));
    EXPECT_TRUE(waitUntil([&] { return user.finished() && !window()->isJobRunning(); }, 10000));
    EXPECT_FALSE(user.failed());
    return shown;
}

TEST_F(T3feedWindow, OutputThatIsTheInputIsNamedSo)
{
    // A valid 6-byte-packet raw file (which cannot be filtered) and an 8-byte one, each
    // converted onto itself: by a ".t3r" output (filtering) and by a pixel-file conversion.
    const Bytes six = rawFile(10, 0);
    const Bytes eight = cat({header(1), widePacket(pixelPacket(1, 1, 1, totCode(1), 1), 2)});
    writeFile(dir + "/six.t3r", six);
    writeFile(dir + "/eight.t3r", eight);
    writeFile(dir + "/six.t3pa", six);
    const char* shot = getenv("T3FEED_SELF_SHOT");
    for (const std::string name : {"six.t3r", "eight.t3r", "six.t3pa"}) {
        SCOPED_TRACE(name);
        const QString path = QString::fromStdString(dir + "/" + name);
        child<QLineEdit>("edInputFile")->setText(path);
        // The output named another way still names the input.
        child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/./" + name));
        EXPECT_EQ(convertExpectingError(name == "six.t3r" ? shot : nullptr),
                  QString::fromStdString("The output file " + dir + "/./" + name + " is the input file"));
    }
    EXPECT_EQ(readFile(dir + "/six.t3r"), std::string(six.begin(), six.end()));
    EXPECT_EQ(readFile(dir + "/eight.t3r"), std::string(eight.begin(), eight.end()));

    // Several inputs, the output one of the later ones: refused before the first is converted,
    // which would empty it.
    writeFile(dir + "/b.t3p", six);
    ASSERT_TRUE(chooseInputs(dir, "\"six.t3r\" \"b.t3p\""));
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/b.t3p"));
    EXPECT_EQ(convertExpectingError(),
              QString::fromStdString("The output file " + dir + "/b.t3p is one of the input files"));
    EXPECT_EQ(readFile(dir + "/b.t3p"), std::string(six.begin(), six.end()));
}

TEST_F(T3feedWindow, AbortStopsTheRunningFileAndTheJobGoesOn)
{
    writeFile(dir + "/big.t3r", rawFile(400000, 0));
    writeFile(dir + "/small.t3r", rawFile(7, 0));
    guitest::ScriptedUser user;
    user.then([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
        dialog->setDirectory(QString::fromStdString(dir));
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText("\"big.t3r\" \"small.t3r\"");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(child<QPushButton>("btBrowseInput"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return user.finished(); }, 5000));
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/o.t3p"));

    // The worker waits at the big file's first progress until Abort has been pressed.
    std::atomic<bool> held{false}, pressed{false};
    std::atomic<int> calls{0};
    QMetaObject::Connection hold = QObject::connect(
        window()->engine(), &PluginT3feed::DataMgr::sigProgress, window()->engine(),
        [&](double) {
            if (calls++ != 0)
                return;
            held = true;
            for (int i = 0; i < 500 && !pressed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        Qt::DirectConnection);
    QPushButton* button = child<QPushButton>("btConvertFile");
    clickAlone(button);
    EXPECT_FALSE(button->isEnabled());  // one job at a time
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, 10000));
    QTest::mouseClick(child<QPushButton>("btAbort"), Qt::LeftButton);
    pressed = true;
    ASSERT_TRUE(waitUntil([&] { return !window()->isJobRunning() && button->isEnabled(); }, 20000));
    QObject::disconnect(hold);
    const size_t bytes = readFile(dir + "/o.t3p").size();
    EXPECT_LT(bytes, 400000u * 16);
    EXPECT_EQ(bytes % 16, 0u);
    // The small file's records follow the big file's partial ones.
    const std::string all = readFile(dir + "/o.t3p");
    const std::string small = [&] {
        writeFile(dir + "/alone.t3r", rawFile(7, 0));
        PluginT3feed::DataMgr engine(core());
        unsigned index = 0;
        engine.convertTpx3RawFileToTpx3PixelFile((dir + "/alone.t3r").c_str(), (dir + "/alone.t3p").c_str(), index);
        return readFile(dir + "/alone.t3p");
    }();
    ASSERT_GT(all.size(), small.size());
    EXPECT_EQ(all.substr(all.size() - small.size()), small);
}

// The program's end (the plug-in's close, on every road out) ends a running conversion as the
// window's own end does: the file under way stops at a whole record and the next input is
// never begun; the job's thread has ended when the call returns.
TEST_F(T3feedWindow, EndingTheJobStopsAtAWholeRecordAndBeginsNoFurtherInput)
{
    writeFile(dir + "/big.t3r", rawFile(400000, 0));
    writeFile(dir + "/small.t3r", rawFile(7, 0));
    ASSERT_TRUE(chooseInputs(dir, "\"big.t3r\" \"small.t3r\""));
    child<QLineEdit>("edOutputFile")->setText(QString::fromStdString(dir + "/o.t3p"));

    // The worker waits at the big file's first progress until the end has been asked.
    std::atomic<bool> held{false}, asked{false};
    std::atomic<int> calls{0};
    QMetaObject::Connection hold = QObject::connect(
        window()->engine(), &PluginT3feed::DataMgr::sigProgress, window()->engine(),
        [&](double) {
            if (calls++ != 0)
                return;
            held = true;
            for (int i = 0; i < 500 && !asked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        Qt::DirectConnection);
    clickAlone(child<QPushButton>("btConvertFile"));
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, 10000));
    asked = true;
    window()->endJob();
    EXPECT_FALSE(window()->isJobRunning());
    QObject::disconnect(hold);
    const std::string all = readFile(dir + "/o.t3p");
    EXPECT_GT(all.size(), 0u);
    EXPECT_LT(all.size(), 400000u * 16);
    EXPECT_EQ(all.size() % 16, 0u);
    // Nothing of the small file follows.
    QThread::msleep(100);
    EXPECT_EQ(readFile(dir + "/o.t3p").size(), all.size());
}
