// The acquisition preview on the simulated devices of the test core (frames every 50 ms, a
// Timepix3 data-driven run) and the frame chooser over multi-frame files of the core's data
// manager. Every wait is bounded.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "huescanhost.h"
#include "qdevacqpreviewmgr.h"
#include "qdlgchooseframefromfile.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "ui_qdlgchooseframefromfile.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"

using namespace hstest;

namespace {

// Runs count acquisitions of seconds each on the device on a thread of its own while the GUI
// thread handles events; the acquisition's result, or a failure note when it did not end.
int acquire(zv::IDevMpx* device, uint32_t count, double seconds, uint32_t type = ZV_ACQTYPE_FRAMES)
{
    std::atomic<int> result{-99999};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = device->doAdvancedAcquisition(count, seconds, type, 0, ZV_FTYPE_AUTODETECT, 0, "");
        done = true;
    });
    const bool ended = waitUntil([&] { return done.load(); }, 30000);
    if (!ended)
        device->abortOperation();
    worker.join();
    spin(50);
    return ended ? result.load() : -99998;
}

struct Counter {
    std::atomic<int> finished{0};
    explicit Counter(QDevAcqPreviewMgr& mgr)
    {
        QObject::connect(&mgr, &QDevAcqPreviewMgr::sigAcqFinished, &mgr, [this] { ++finished; },
                         Qt::DirectConnection);
    }
};

// Every taken update, and the finished frames among them.
struct Updates {
    std::atomic<int> all{0};
    std::atomic<int> finished{0};
    explicit Updates(QDevAcqPreviewMgr& mgr)
    {
        QObject::connect(&mgr, &QDevAcqPreviewMgr::_sigAcqFinished, &mgr, [this] { ++all; }, Qt::DirectConnection);
        QObject::connect(&mgr, &QDevAcqPreviewMgr::sigAcqFinished, &mgr, [this] { ++finished; },
                         Qt::DirectConnection);
    }
    int fromNewData() const { return all.load() - finished.load(); }
};

zv::IDevMpx* mpx(int type) { return dynamic_cast<zv::IDevMpx*>(deviceOfType(type)); }

} // namespace

TEST(AcqPreview, ThrottledFramesShowOneInFourAndTheFirstAlways)
{
    zv::IDevMpx* device = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    QMpxFramePanel panel;
    {
        QDevAcqPreviewMgr mgr;
        mgr.initialize(nullptr, &panel, device, false);
        mgr.minUpdateInterval = 0.2;
        Counter count(mgr);
        ASSERT_EQ(acquire(device, 20, 0.05), 0);
        // 20 frames over about a second: the first, then about one every fourth.
        EXPECT_GE(count.finished.load(), 3);
        EXPECT_LE(count.finished.load(), 8);
        ASSERT_TRUE(waitUntil([&] { return panel.mHasData; }));
        EXPECT_EQ(mgr.shownWidth(), device->width());
        EXPECT_EQ(mgr.shownHeight(), device->height());
        EXPECT_EQ(panel.mFrame->image->dataWidth, device->width());
    }
    // The very first event passes whatever the interval.
    QMpxFrame frame;
    QDevAcqPreviewMgr mgr;
    mgr.initialize(&frame, nullptr, device, false);
    mgr.minUpdateInterval = 100;
    Counter count(mgr);
    ASSERT_EQ(acquire(device, 3, 0.02), 0);
    EXPECT_EQ(count.finished.load(), 1);
    ASSERT_FALSE(mgr.shownValues().empty());
    // The frame widget shows the first frame: every pixel 1.
    EXPECT_EQ(mgr.shownValues().front(), 1.0);
    EXPECT_EQ(frame.image->dataWidth, device->width());
}

TEST(AcqPreview, DisabledPreviewIgnoresEveryEventAndKeepsThePicture)
{
    zv::IDevMpx* device = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    QMpxFramePanel panel;
    QDevAcqPreviewMgr mgr;
    mgr.initialize(nullptr, &panel, device, false);
    Counter count(mgr);
    ASSERT_EQ(acquire(device, 2, 0.02), 0);
    ASSERT_TRUE(waitUntil([&] { return panel.mHasData; }));
    const int taken = count.finished.load();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(mgr.shownValues().front(), 2.0);
    mgr.previewDisabled = true;
    ASSERT_EQ(acquire(device, 3, 0.02), 0);
    EXPECT_EQ(count.finished.load(), taken);
    EXPECT_EQ(mgr.shownValues().front(), 2.0);
    EXPECT_EQ(panel.mFrame->image->data[0], 2.0);
}

TEST(AcqPreview, WithoutDeviceNothingHappensAndAFrameDeviceIgnoresNewData)
{
    QMpxFramePanel panel;
    {
        QDevAcqPreviewMgr idle;
        idle.initialize(nullptr, &panel, nullptr, true);
        idle.onAcqFinished();
        idle.onAcqNewData();
        spin(20);
        EXPECT_FALSE(panel.mHasData);
    }
    zv::IDevMpx* device = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    auto mgr = std::make_unique<QDevAcqPreviewMgr>();
    mgr->initialize(nullptr, &panel, device, true);
    int updates = 0;
    QObject::connect(mgr.get(), &QDevAcqPreviewMgr::_sigAcqFinished, mgr.get(), [&] { ++updates; },
                     Qt::DirectConnection);
    // Registered, but the events of a device that is not a Timepix3 are not followed.
    mgr->onAcqNewData();
    spin(20);
    EXPECT_EQ(updates, 0);
    EXPECT_FALSE(panel.mHasData);
    // The manager's listeners go with it: a later run reaches nothing.
    mgr.reset();
    ASSERT_EQ(acquire(device, 1, 0.02), 0);
    EXPECT_EQ(device->unregisterEvent("AcqFinished", &QDevAcqPreviewMgr::onAcqFinishedW, 0), -1003);
}

TEST(AcqPreview, Timepix3DataDrivenRunShowsTheThirdSubFrame)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    auto* device = dynamic_cast<zv::IDevMpx*>(tpx3);
    ASSERT_NE(device, nullptr);
    const uint8_t mode = tpx3->operationMode();
    const bool convert = tpx3->isConvertToaTimeEnabled();
    // ToA only, converted to time: the preview holds "ToA" and "Event" only, nothing is shown.
    ASSERT_EQ(tpx3->setOperationMode(ZV_TPX3_OPM_TOA), 0);
    tpx3->setConvertToaTime(true);
    {
        QMpxFramePanel panel;
        QDevAcqPreviewMgr mgr;
        mgr.initialize(nullptr, &panel, device, true);
        Updates updates(mgr);
        acquire(device, 1, 0.1, ZV_ACQTYPE_DATADRIVEN);
        EXPECT_EQ(updates.fromNewData(), 0);
    }
    // ToA and ToT, the ToA in ticks: the third sub-frame is the fine ToA.
    ASSERT_EQ(tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT), 0);
    tpx3->setConvertToaTime(false);
    QMpxFramePanel panel;
    QDevAcqPreviewMgr mgr;
    mgr.initialize(nullptr, &panel, device, true);
    Updates updates(mgr);
    acquire(device, 1, 0.1, ZV_ACQTYPE_DATADRIVEN);
    EXPECT_GT(updates.fromNewData(), 0);
    // The run's end shows its finished frame; the pixel events are shown again on request.
    mgr.onAcqNewData();
    ASSERT_TRUE(waitUntil([&] { return panel.mHasData; }));
    spin(20);

    // What the run left: its preview's third sub-frame is what the panel shows.
    zv::ITpx3Pixels* pixels = tpx3->lastAcqPixelsRefInc();
    ASSERT_NE(pixels, nullptr);
    zv::IMpxFrame* preview = pixels->previewMpxFrame();
    ASSERT_NE(preview, nullptr);
    const std::vector<zv::IMpxFrame*> subs = preview->subFrames();
    ASSERT_GT(subs.size(), 2u);
    EXPECT_EQ(subs[2]->frameName(), "FTOA");
    ASSERT_EQ(mgr.shownValues().size(), size_t(subs[2]->width()) * subs[2]->height());
    ASSERT_EQ(subs[2]->frameType(), ZV_FRAMETYPE_I16);
    size_t differing = 0, nonZero = 0;
    for (size_t i = 0; i < mgr.shownValues().size(); ++i) {
        differing += mgr.shownValues()[i] != double(subs[2]->dataI16()[i]) ? 1 : 0;
        nonZero += subs[2]->dataI16()[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(nonZero, 0u);
    preview->destroy();
    pixels->decRefCount();
    tpx3->setOperationMode(mode);
    tpx3->setConvertToaTime(convert);
}

// ---- Frame chooser -------------------------------------------------------------------------

namespace {

// A multi-frame file of frames 4 x 3 whose pixels all hold the frame's number (1, 2, ...).
std::string multiFrameFile(const std::string& name, int frames)
{
    const std::string path = freshDir() + "/" + name;
    for (int k = 0; k < frames; ++k) {
        zv::IMpxFrame* frame = core()->dataMgr()->createFrame(4, 3, ZV_FRAMETYPE_U32);
        for (uint32_t i = 0; i < 12; ++i)
            frame->dataU32()[i] = uint32_t(k + 1);
        EXPECT_EQ(frame->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        frame->destroy();
    }
    return path;
}

// Runs step on the chooser once it is on screen (bounded).
void whenShown(const std::function<void(QDlgChooseFrameFromFile*)>& step)
{
    auto* poll = new QTimer;
    auto* started = new QElapsedTimer;
    started->start();
    QObject::connect(poll, &QTimer::timeout, [poll, started, step] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDlgChooseFrameFromFile*>(w);
            if (dialog && dialog->isVisible()) {
                poll->stop();
                poll->deleteLater();
                delete started;
                step(dialog);
                return;
            }
        }
        if (started->elapsed() > 10000) {
            poll->stop();
            poll->deleteLater();
            delete started;
            ADD_FAILURE() << "the chooser did not show";
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(w))
                    d->reject();
        }
    });
    poll->start(10);
}

} // namespace

TEST(FrameChooser, ThreeFramesChooseTheThirdOrCancel)
{
    const std::string path = multiFrameFile("three.zmf", 3);
    ASSERT_EQ(core()->dataMgr()->frameCountInFile(path.c_str()), 3u);
    {
        QDlgChooseFrameFromFile dialog;
        int minimum = 0, maximum = 0, start = 0;
        double firstShown = 0, thirdShown = 0;
        QString title;
        whenShown([&](QDlgChooseFrameFromFile* d) {
            minimum = d->ui->sbFrame->minimum();
            maximum = d->ui->sbFrame->maximum();
            start = d->ui->sbFrame->value();
            title = d->windowTitle();
            firstShown = d->ui->framePanel->mFrame->image->data[0];
            d->ui->sbFrame->setValue(3);
            thirdShown = d->ui->framePanel->mFrame->image->data[0];
            d->ui->bbOkCancel->button(QDialogButtonBox::Ok)->click();
        });
        EXPECT_EQ(dialog.chooseFrame(core(), QString::fromStdString(path)), 2);
        EXPECT_EQ(minimum, 1);
        EXPECT_EQ(maximum, 3);
        EXPECT_EQ(start, 1);
        EXPECT_EQ(title, "Choose Frame");
        EXPECT_EQ(firstShown, 1.0);
        EXPECT_EQ(thirdShown, 3.0);
    }
    QDlgChooseFrameFromFile dialog;
    whenShown([](QDlgChooseFrameFromFile* d) {
        d->ui->sbFrame->setValue(2);
        d->ui->bbOkCancel->button(QDialogButtonBox::Cancel)->click();
    });
    EXPECT_EQ(dialog.chooseFrame(core(), QString::fromStdString(path)), -1);
    // A frame that cannot be loaded leaves the preview as it was.
    EXPECT_FALSE(dialog.loadFrame(path.c_str(), 7));
    EXPECT_FALSE(dialog.loadFrame(nullptr, 0));
}

TEST(FrameChooser, OneFrameOrNoneIsAnsweredWithoutADialog)
{
    const std::string one = multiFrameFile("one.zmf", 1);
    const std::string dir = freshDir();
    std::ofstream(dir + "/junk.zmf") << "not a frame file";
    int shown = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDlgChooseFrameFromFile*>(w); d && d->isVisible()) {
                ++shown;
                d->reject();
            }
    });
    watch.start(5);
    QDlgChooseFrameFromFile dialog;
    EXPECT_EQ(dialog.chooseFrame(core(), QString::fromStdString(one)), 0);
    EXPECT_EQ(dialog.chooseFrame(core(), QString::fromStdString(dir + "/junk.zmf")), -1);
    EXPECT_EQ(dialog.chooseFrame(core(), QString::fromStdString(dir + "/missing.zmf")), -1);
    EXPECT_EQ(dialog.chooseFrame(nullptr, QString::fromStdString(one)), -1);
    spin(30);
    EXPECT_EQ(shown, 0);
}
