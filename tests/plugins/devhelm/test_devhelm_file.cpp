// The file-replay tab: the replay controller and its measurement panel, the smart value range,
// the image-properties, image-information, histogram and filters panels, with the core's file
// device replaying frames written by the core's data manager.
#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBlock>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "devctrlfile.h"
#include "devhelmhost.h"
#include "modalscript.h"
#include "devviewfile.h"
#include "qfancystatusbar.h"
#include "msgpanel.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurementfile.h"
#include "qmpxframe.h"
#include "qplot.h"
#include "ui_dlgfiltergroup.h"
#include "ui_msgpanel.h"
#include "ui_pnlfilters.h"
#include "ui_pnlimageprops.h"
#include "ui_pnlmeasurementfile.h"
#include "zv/IDataFilter.h"
#include "zverrors.h"

using namespace devhelmtest;
using namespace PluginDevhelm;
namespace fs = std::filesystem;

// The file device's code when its files hold no further frame.
constexpr int kNoMoreData = -1032;

namespace {

// A frame of width x height whose pixel (x, y) is value(x, y).
template <typename F>
zv::IMpxFrame* frameOf(uint32_t w, uint32_t h, uint8_t type, F value)
{
    zv::IMpxFrame* f = makeFrame(w, h, type, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double v = value(x, y);
            switch (type) {
            case ZV_FRAMETYPE_U32: f->dataU32()[y * w + x] = uint32_t(v); break;
            case ZV_FRAMETYPE_I16: f->dataI16()[y * w + x] = int16_t(v); break;
            case ZV_FRAMETYPE_DOUBLE: f->dataDouble()[y * w + x] = v; break;
            default: break;
            }
        }
    return f;
}

// count frames saved by the data manager as dir/frame_<i>.txt with every pixel i + 1.
void writeSeries(const fs::path& dir, int count, uint32_t flags = 0)
{
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        zv::IMpxFrame* f = makeFrame(16, 16, ZV_FRAMETYPE_U32, i + 1);
        const std::string path = (dir / ("frame_" + std::to_string(i) + ".txt")).string();
        ASSERT_EQ(core()->dataMgr()->saveData(f, path.c_str(), flags), 0) << path;
        f->decRefCount();
    }
}

struct FileTab {
    FileTab() : view(nullptr, core(), fileDevice())
    {
        view.resize(1000, 760);
        view.show();
    }
    Ui_PnlMeasurementFile* m() { return view.measurementPanel()->form(); }
    bool idle() { return !m()->btStartStop->property("on").toBool() && !view.controller()->isAcqRunning(); }
    void replay(const QString& path, int count, const QString& time)
    {
        m()->rbFiles->click();
        m()->edFile->setText(path);
        m()->sbCount->setValue(count);
        m()->edTime->setText(time);
        m()->btStartStop->click();
    }
    DevViewFile view;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Smart range

TEST(SmartRange, StridedSampleOfNonZeroPixels)
{
    // 256 x 256 with x + y: step ceil(65536 / 1000) = 66 over the row-major indices.
    std::vector<uint32_t> data(256 * 256);
    for (int i = 0; i < 256 * 256; ++i)
        data[i] = uint32_t(i % 256 + i / 256);
    std::vector<double> expect;
    for (int i = 0; i < 65536; i += 66)
        if (data[i] != 0)
            expect.push_back(data[i]);
    std::sort(expect.begin(), expect.end());
    std::vector<double> samples(1100);
    double low = -5, high = -5;
    calculateSmartRangeT(data.data(), samples.data(), 256, 256, 0.01, 0.99, 1000, nullptr, &low, &high);
    const int k = int(expect.size());
    EXPECT_EQ(k, 992); // 993 positions, index 0 holds the one zero
    EXPECT_EQ(low, expect[int(0.01 * (k - 1))]);
    EXPECT_EQ(high, expect[int(0.99 * (k - 1))]);
}

TEST(SmartRange, RegionsAndEdges)
{
    std::vector<double> samples(1100);
    struct Case {
        const char* name;
        int w, h;
        std::vector<double> values; // empty: value 1 + x everywhere
        zv::Region region;
        bool useRegion;
        double low, high;
    };
    std::vector<double> oneHot(100 * 100, 0.0);
    oneHot[4320] = 7; // on the stride of 10
    std::vector<double> withNan(10 * 10, std::numeric_limits<double>::quiet_NaN());
    withNan[3] = 2;
    withNan[5] = 4;
    const Case cases[] = {
        {"no non-zero pixel gives 0 and 1", 100, 100, std::vector<double>(100 * 100, 0.0), {}, false, 0, 1},
        {"one non-zero pixel gives 0 and it", 100, 100, oneHot, {}, false, 0, 7},
        {"NaN is left out", 10, 10, withNan, {}, false, 2, 2},
        {"region of height 0", 100, 100, {}, {0, 0, 10, 0}, true, 0, 1},
        {"region wholly outside", 100, 100, {}, {200, 200, 10, 10}, true, 0, 1},
        // Area 5000, step 5: columns 90 and 95 lie inside, values 91 and 96.
        {"region partly outside is clipped", 100, 100, {}, {90, 0, 50, 100}, true, 91, 96},
        // 100 x 100 region, step 10: columns 0, 10, ... 90 of every row -> 1, 11, ... 91.
        {"region step along the rows", 100, 100, {}, {0, 0, 100, 100}, true, 1, 91},
    };
    for (const Case& c : cases) {
        std::vector<double> values = c.values;
        if (values.empty())
            for (int i = 0; i < c.w * c.h; ++i)
                values.push_back(1 + i % c.w);
        double low = -5, high = -5;
        calculateSmartRangeT(values.data(), samples.data(), c.w, c.h, 0.01, 0.99, 1000,
                             c.useRegion ? &c.region : nullptr, &low, &high);
        EXPECT_EQ(low, c.low) << c.name;
        EXPECT_EQ(high, c.high) << c.name;
    }
}

TEST(SmartRange, PanelReadsSignedFrames)
{
    QWidget host;
    PnlImageProps panel(&host, nullptr, nullptr);
    zv::IMpxFrame* f = frameOf(8, 8, ZV_FRAMETYPE_I16, [](uint32_t x, uint32_t) { return double(x) - 3; });
    double low = 0, high = 1;
    panel.calculateSmartRange(f, 0.0, 1.0, 1000, nullptr, &low, &high);
    EXPECT_EQ(low, -3);
    EXPECT_EQ(high, 4);
    f->decRefCount();
}

// ---------------------------------------------------------------------------------------
// Image properties, image information, histogram

TEST(ImageProps, AutoRangeModesOnAFrameOfXPlusY)
{
    QWidget host;
    TestCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    PnlImageProps panel(&host, nullptr, &ctrl);
    zv::IMpxFrame* f = frameOf(256, 256, ZV_FRAMETYPE_U32, [](uint32_t x, uint32_t y) { return double(x + y); });
    auto* ui = panel.form();

    // Auto range off: only the slider limits follow the frame.
    panel.setRange(3, 9);
    panel.onFrameChanged(f, nullptr);
    EXPECT_EQ(panel.min(), 3);
    EXPECT_EQ(panel.max(), 9);

    ui->chbAutoRange->setChecked(true);
    struct Case {
        int mode;
        double low, high;
    } cases[] = {
        {0, 0, 510},
        // n = 1, x = 510: 1 - 509 / 256 < 0, raised to 0 as no pixel is negative.
        {1, 0, 510},
        {2, 0, 510},
    };
    for (const Case& c : cases) {
        ui->cmAutorange->setCurrentIndex(c.mode);
        panel.setAutoRange(f, nullptr);
        EXPECT_DOUBLE_EQ(panel.min(), c.low) << c.mode;
        EXPECT_DOUBLE_EQ(panel.max(), c.high) << c.mode;
    }
    // Smart: samples of the non-zero values at indices 66 k.
    std::vector<double> expect;
    for (int i = 0; i < 65536; i += 66)
        if (i % 256 + i / 256)
            expect.push_back(i % 256 + i / 256);
    std::sort(expect.begin(), expect.end());
    ui->cmAutorange->setCurrentIndex(7);
    EXPECT_EQ(panel.min(), expect[9]);
    EXPECT_EQ(panel.max(), expect[int(0.99 * (expect.size() - 1))]);

    // In a region 10 .. 19 x 20 .. 29: values 30 .. 48; Min-Max Non Zero gives 30 - 18/256.
    zv::Region region{10, 20, 10, 10};
    ui->cmAutorange->setCurrentIndex(1);
    panel.onFrameChanged(f, &region);
    EXPECT_DOUBLE_EQ(panel.min(), 30 - 18.0 / 256);
    EXPECT_DOUBLE_EQ(panel.max(), 48);

    // Values 0 and 10 only: low 10 = high, shown as 10 to 11.
    zv::IMpxFrame* g = frameOf(4, 4, ZV_FRAMETYPE_U32, [](uint32_t x, uint32_t) { return x ? 10.0 : 0.0; });
    std::pair<double, double> shown;
    QObject::connect(&panel, &PnlImageProps::rangeChanged, [&](double a, double b) { shown = {a, b}; });
    panel.onFrameChanged(g, nullptr);
    EXPECT_EQ(shown, std::make_pair(10.0, 11.0));

    // Focusing an edit switches auto range off.
    panel.onMinFocused(true);
    EXPECT_FALSE(ui->chbAutoRange->isChecked());
    panel.onFrameChanged(nullptr, nullptr);
    f->decRefCount();
    g->decRefCount();
}

TEST(ImageInfo, RowsForTheFrameAndTheCursor)
{
    PnlImageInfo info(nullptr);
    zv::IMpxFrame* f = frameOf(256, 256, ZV_FRAMETYPE_U32, [](uint32_t x, uint32_t y) { return double(x + y); });
    auto cell = [&](int row) { return info.imageInfo()->item(row, 1)->text(); };
    info.updateStatistics(f, nullptr); // hidden: untouched
    EXPECT_EQ(cell(3), "0");
    info.show();
    info.updateStatistics(f, nullptr);
    // sum of x + y over 256 x 256 = 2 * 256 * (255 * 256 / 2) = 16711680; mean 255.
    EXPECT_EQ(cell(2), "0");
    EXPECT_EQ(cell(3), "510");
    EXPECT_EQ(cell(4), "65535");
    EXPECT_EQ(cell(5), "1.67117e+07");
    EXPECT_EQ(cell(6), "255");
    zv::Region region{10, 20, 10, 10};
    info.updateStatistics(f, &region);
    EXPECT_EQ(cell(2), "30");
    EXPECT_EQ(cell(3), "48");
    EXPECT_EQ(cell(4), "100");
    EXPECT_EQ(cell(5), "3900");
    EXPECT_EQ(cell(6), "39");
    info.updateCoordinates(12, 34, 46);
    EXPECT_EQ(info.imageInfo()->item(0, 1)->text(), "[12, 34]");
    EXPECT_EQ(cell(1), "46");
    info.onMpxFrameMouseLeave();
    EXPECT_EQ(info.imageInfo()->item(0, 1)->text(), "[-, -]");
    EXPECT_EQ(cell(1), "0");
    // A frame of zeros counts no pixel.
    zv::IMpxFrame* z = makeFrame(8, 8, ZV_FRAMETYPE_U32, 0);
    info.updateStatistics(z, nullptr);
    EXPECT_EQ(cell(4), "0");
    z->decRefCount();
    f->decRefCount();
}

TEST(Histogram, BinsOverTheRangeAndNothingWhileHidden)
{
    PnlHistogram panel(nullptr);
    zv::IMpxFrame* f = frameOf(16, 16, ZV_FRAMETYPE_U32, [](uint32_t x, uint32_t) { return double(x); });
    panel.updateHistogram(f, nullptr, 0, 15);
    EXPECT_TRUE(panel.plot()->layers.isEmpty() || panel.plot()->layers[0]->lines.isEmpty());
    panel.show();
    panel.updateHistogram(f, nullptr, 0, 15);
    ASSERT_EQ(panel.plot()->layers.size(), 1);
    ASSERT_EQ(panel.plot()->layers[0]->lines.size(), 1);
    const QPlotLine* line = panel.plot()->layers[0]->lines[0];
    ASSERT_EQ(line->points.size(), size_t(PnlHistogram::kBins));
    double total = 0;
    for (const QPlotPoint& p : line->points)
        total += p.y;
    EXPECT_EQ(total, 256);
    EXPECT_EQ(line->points[0].y, 16);
    EXPECT_EQ(panel.plot()->xMin, 0);
    EXPECT_EQ(panel.plot()->xMax, 15);
    // Equal ends: the range becomes min .. min + 1, the old line goes.
    panel.updateHistogram(f, nullptr, 4, 4);
    ASSERT_EQ(panel.plot()->layers[0]->lines.size(), 1);
    EXPECT_EQ(panel.plot()->xMax, 5);
    f->decRefCount();
}

// ---------------------------------------------------------------------------------------
// Filters

TEST(Filters, GroupsAddedAndRemoved)
{
    TestCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    PnlFilters panel(nullptr, &ctrl);
    auto* ui = panel.form();
    const size_t before = panel.filterList().size();
    EXPECT_EQ(ui->cmbFilter->count(), int(before));

    // An empty name adds nothing.
    QTimer::singleShot(50, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
                d->reject();
    });
    panel.on_btFilterGroupAdd_clicked();
    EXPECT_EQ(panel.filterList().size(), before);

    zv::IDataFilterGroup* group = core()->filterMgr()->createFilterGroup("dhGroup");
    ASSERT_NE(group, nullptr);
    panel.onFiltersChanged();
    ASSERT_EQ(panel.filterList().size(), before + 1);
    ui->cmbFilter->setCurrentIndex(int(before));
    EXPECT_EQ(panel.currentFilter(), group);
    EXPECT_TRUE(ui->btFilterGroupRemove->isEnabled());

    // The device keeps no filters of its own, yet the group goes: groups belong to no device.
    panel.on_btFilterGroupRemove_clicked();
    EXPECT_EQ(panel.filterList().size(), before);
    EXPECT_EQ(core()->filterMgr()->filterByName("dhGroup"), nullptr);
    EXPECT_EQ(ui->cmbFilter->currentIndex(), before == 0 ? -1 : 0);

    // A group added with "+" is removed with "-".
    {
        ModalScript script;
        script.then(onWindow<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("dhAdded");
            d->accept();
        }));
        panel.on_btFilterGroupAdd_clicked();
    }
    ASSERT_EQ(panel.filterList().size(), before + 1);
    ASSERT_NE(core()->filterMgr()->filterByName("dhAdded"), nullptr);
    ui->cmbFilter->setCurrentIndex(int(before));
    EXPECT_EQ(panel.currentFilter()->filterName(), "dhAdded");
    panel.on_btFilterGroupRemove_clicked();
    EXPECT_EQ(panel.filterList().size(), before);
    EXPECT_EQ(core()->filterMgr()->filterByName("dhAdded"), nullptr);

    // Removed elsewhere: the refresh drops it.
    group = core()->filterMgr()->createFilterGroup("dhGroup");
    panel.onFiltersChanged();
    ASSERT_EQ(panel.filterList().size(), before + 1);
    ASSERT_EQ(core()->filterMgr()->removeFilter(group), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.filterList().size(), before);
    EXPECT_EQ(ui->cmbFilter->count(), int(before));
    if (before == 0) {
        EXPECT_EQ(panel.currentFilter(), nullptr);
        EXPECT_FALSE(ui->btFilterStg->isEnabled());
    }
}

TEST(Filters, ControllerDropsAFilterTheManagerNoLongerLists)
{
    TestCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    zv::IDataFilterGroup* group = core()->filterMgr()->createFilterGroup("dhGone");
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(ctrl.isFilterListed(group));
    core()->filterMgr()->removeFilter(group);
    EXPECT_FALSE(ctrl.isFilterListed(group));
}

// ---------------------------------------------------------------------------------------
// Replay

TEST(FileTab, ReplaysASeriesUntilTheDataRunOut)
{
    const fs::path dir = fs::path(appDir()) / "replay7";
    writeSeries(dir, 7);
    FileTab tab;
    std::vector<long> values;
    QObject::connect(tab.view.controller(), &DevCtrlMpx::progress, [&](double, unsigned n) { values.push_back(n); });
    tab.replay(QString::fromStdString(dir.string()), 3, "0.01");
    EXPECT_EQ(tab.m()->btStartStop->text(), "Stop");
    ASSERT_TRUE(waitUntil([&] { return tab.idle(); }));
    EXPECT_EQ(tab.view.controller()->lastAcqResult(), kNoMoreData);
    EXPECT_EQ(tab.m()->btStartStop->text(), "Start");
    // Running out of data is a failed end of the run for the progress bar. The panel can be
    // idle before the view has taken in the run's end (a queued signal on a loaded machine).
    auto* bar = tab.view.findChild<QFancyProgressBar*>("pbProgress");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(waitUntil([&] { return bar->failed; }));
    EXPECT_TRUE(tab.m()->edFile->isEnabled());
    EXPECT_FALSE(tab.m()->cmbSamples->isEnabled());
    EXPECT_EQ(values, (std::vector<long>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(tab.view.controller()->acqParams().count, 3u);
    // The last replayed frame is shown.
    zv::IMpxFrame* shown = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (shown = tab.view.controller()->currentFrame()) != nullptr; }));
    EXPECT_GE(shown->max(), 1);
    shown->decRefCount();

    QTextEdit* log = tab.view.messagePanel()->ui->txtLog;
    bool redNoMoreData = false;
    for (QTextBlock b = log->document()->begin(); b.isValid(); b = b.next())
        if (b.text().contains("No more data") && b.begin().fragment().charFormat().foreground().color() == QColor(Qt::red))
            redNoMoreData = true;
    EXPECT_TRUE(redNoMoreData) << log->toPlainText().toStdString();
}

// A new tab shows the range kept in the settings (0 to 1 without any) with auto range off,
// also after its first frame: the display range is the user's until auto range is chosen.
TEST(FileTab, NewTabKeepsTheStoredRangeWithAutoRangeOff)
{
    const fs::path dir = fs::path(appDir()) / "replayrange";
    writeSeries(dir, 2);
    FileTab tab;
    auto* props = tab.view.imagePropsPanel();
    EXPECT_FALSE(props->autoRangeCheckBox()->isChecked());
    EXPECT_EQ(props->autoRangeCombo()->currentIndex(), 0);
    EXPECT_EQ(props->min(), 0);
    EXPECT_EQ(props->max(), 1);
    tab.replay(QString::fromStdString(dir.string()), 1, "0.01");
    ASSERT_TRUE(waitUntil([&] { return tab.idle(); }));
    zv::IMpxFrame* shown = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (shown = tab.view.controller()->currentFrame()) != nullptr; }));
    EXPECT_GT(shown->max(), 1);
    shown->decRefCount();
    EXPECT_EQ(props->min(), 0);
    EXPECT_EQ(props->max(), 1);
}

TEST(FileTab, EmptyOrMissingSourceEndsAtOnce)
{
    const fs::path empty = fs::path(appDir()) / "emptydir";
    fs::create_directories(empty);
    for (const QString& path : {QString::fromStdString(empty.string()), QString("/nonexistent/none")}) {
        FileTab tab;
        tab.replay(path, 3, "0.01");
        ASSERT_TRUE(waitUntil([&] { return tab.idle(); }, 3000)) << path.toStdString();
        EXPECT_EQ(tab.view.controller()->lastAcqResult(), kNoMoreData) << path.toStdString();
    }
}

// The samples folder is the core's application directory's: only this test touches it.
TEST(FileTab, SamplesAreListedAndStopEndsWithinOneStep)
{
    const fs::path samples = fs::path(core()->appDir()) / "samples";
    std::error_code ignored;
    fs::remove_all(samples, ignored);
    {
        // Without entries the folder itself is handed over, which holds no frames.
        fs::create_directories(samples);
        FileTab tab;
        EXPECT_EQ(tab.m()->cmbSamples->count(), 0);
        tab.m()->btStartStop->click();
        ASSERT_TRUE(waitUntil([&] { return tab.idle(); }, 3000));
        EXPECT_EQ(tab.view.controller()->lastAcqResult(), kNoMoreData);
    }
    writeSeries(samples, 3, ZV_FRAMESAVE_NODSC);
    FileTab tab;
    EXPECT_EQ(tab.m()->cmbSamples->count(), 3);
    tab.m()->rbSamples->click();
    tab.m()->sbCount->setValue(5);
    tab.m()->edTime->setText("20");
    // Started with a double click: its second click, on Stop, does not end the run.
    // As the window system sends it: a click, then the second press as a double click and
    // its release.
    QTest::mouseClick(tab.m()->btStartStop, Qt::LeftButton);
    QTest::mouseDClick(tab.m()->btStartStop, Qt::LeftButton);
    QTest::mouseRelease(tab.m()->btStartStop, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return tab.view.controller()->curAcq() == 0 && tab.view.controller()->isAcqRunning(); }));
    EXPECT_EQ(tab.m()->btStartStop->text(), "Stop");
    EXPECT_TRUE(tab.m()->btStartStop->isEnabled());
    // Past the double-click hold of Start, so that the click is a Stop.
    QThread::msleep(StartClickGuard::kHoldMs + 100);
    QElapsedTimer t;
    t.start();
    tab.m()->btStartStop->click();
    EXPECT_FALSE(tab.m()->btStartStop->isEnabled());
    // Stop ends the 20 s step at once.
    ASSERT_TRUE(waitUntil([&] { return tab.idle(); }, 15000));
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_EQ(tab.view.controller()->lastAcqResult(), ZV_ERR_ABORTED);
    EXPECT_TRUE(tab.m()->btStartStop->isEnabled());
    EXPECT_TRUE(tab.m()->cmbSamples->isEnabled());
    fs::remove_all(samples);
}

// ---------------------------------------------------------------------------------------
// Filter group dialog, gamma

namespace {

// Runs step on the dialog once it is shown.
void whenDialogShown(const std::function<void(QDialog*)>& step)
{
    QTimer::singleShot(50, [step] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) {
                step(d);
                return;
            }
    });
}

} // namespace

TEST(FilterGroupDialog, OkWritesTheListInOrderAndCancelKeepsTheGroup)
{
    zv::IDataFilterGroup* inner = core()->filterMgr()->createFilterGroup("dhInner");
    zv::IDataFilterGroup* group = core()->filterMgr()->createFilterGroup("dhOuter");
    ASSERT_TRUE(inner && group);
    ASSERT_EQ(group->addFilter("dhInner"), 0);

    // Groups are not offered on the left; OK with an emptied right-hand list empties the group.
    {
        DlgFilterGroup dialog(nullptr);
        int offered = -1;
        whenDialogShown([&](QDialog* d) {
            auto* ui = static_cast<DlgFilterGroup*>(d)->form();
            offered = ui->lsAllFilters->count();
            ui->lsFilterInGroup->selectAll();
            ui->btRemove->click();
            ui->bbOkCancel->button(QDialogButtonBox::Ok)->click();
        });
        dialog.editFilterGroup(core(), simDevice(), group);
        EXPECT_EQ(offered, 0);
        EXPECT_TRUE(group->filters().empty());
    }
    // Cancel after changes leaves the group as it was.
    ASSERT_EQ(group->addFilter("dhInner"), 0);
    {
        DlgFilterGroup dialog(nullptr);
        whenDialogShown([&](QDialog* d) {
            auto* ui = static_cast<DlgFilterGroup*>(d)->form();
            ui->lsFilterInGroup->addItem("dhInner");
            ui->bbOkCancel->button(QDialogButtonBox::Cancel)->click();
        });
        dialog.editFilterGroup(core(), simDevice(), group);
        EXPECT_EQ(group->filters(), std::vector<std::string>{"dhInner"});
    }
    core()->filterMgr()->removeFilter(group);
    core()->filterMgr()->removeFilter(inner);
}

TEST(ImagePropsAdv, GammaRunsFromMinus19To20)
{
    QMpxFrame frame;
    PnlImagePropsAdv panel(nullptr, &frame, nullptr);
    auto* slider = panel.findChild<QSlider*>("slGamma");
    auto* label = panel.findChild<QLabel*>("lGamma");
    ASSERT_TRUE(slider && label);
    for (auto [position, shown] : {std::pair{0, -19}, std::pair{39, 20}, std::pair{19, 0}}) {
        slider->setValue(position);
        EXPECT_EQ(label->text(), QString::number(shown));
        EXPECT_EQ(frame.image->gamma, shown);
    }
}
