// Timepix3 time slices (list, loader, selector) and cluster-log frames on the core of the
// test program.
#include "slideviewhost.h"
#include "t3fixtures.h"
#include "t3parows.h"
#include "t3slices.h"
#include "../common/t3pafixtures.h"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

using namespace t3fix;
using Slideview::T3Loader;
using Slideview::T3Mode;
using Slideview::T3Params;
using slideviewtest::core;

namespace {

// Wraps the three slice settings in the QVariant form that the loader factories and the models'
// index() take. The start is a percentage of the file and the duration is in seconds.
QVariant slice(int start, double duration, T3Mode mode)
{
    return QVariant::fromValue(T3Params{start, duration, mode});
}

// The slice values of a t3p file of these events, or empty when there is no slice.
std::vector<double> sliceOf(const QTemporaryDir& dir, const std::vector<Event>& events, T3Mode mode,
                            double seconds = 0.1, int start = 0)
{
    // Each call in a test writes to this one name, so a slice describes only the events passed to
    // that call.
    const QString name = dir.filePath("s.t3p");
    if (!writeFile(name, t3pRecords(events)))
        return {};
    std::unique_ptr<Slideview::FrameLoader> loader(
        T3Loader::createT3P(core()->dataMgr(), name, slice(start, seconds, mode)));
    if (!loader)
        return {};
    std::vector<double> values;
    // The factory returns the base type, while buildSlice belongs to T3Loader, hence the cast.
    // Calling it directly gives the raw pixel values without going through a frame.
    static_cast<T3Loader*>(loader.get())->buildSlice(values);
    return values;
}

} // namespace

// The number of rows grows with the file size: none for an empty file, one up to at least 100000
// bytes, steps of 25 % at 500000 and steps of 10 % at 5000000.
TEST(T3Slices, ListRowsFollowTheFileSize)
{
    QTemporaryDir dir;
    struct Case {
        qint64 size;
        QStringList rows;
    };
    const Case cases[] = {
        {0, {}},
        {50000, {"Start of file"}},
        {100000, {"Start of file"}},
        {500000, {"Start of file", "25 %", "50 %", "75 %"}},
        {5000000, {"Start of file", "10 %", "20 %", "30 %", "40 %", "50 %", "60 %", "70 %", "80 %", "90 %"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The size is part of the name because the checks after the loop open f0, f50000, f500000
        // and f5000000 again.
        const QString name = dir.filePath(QString("f%1.t3p").arg(c.size));
        ASSERT_TRUE(sizedFile(name, c.size));
        Slideview::T3FramesModel model(core());
        model.setFileName(name);
        QStringList rows;
        for (int r = 0; r < model.rowCount(); ++r) {
            const QModelIndex index = model.index(r, 0);
            rows << model.data(index).toString();
            EXPECT_EQ(model.data(index, Qt::UserRole + 1).toInt(), 1);
            T3Params p;
            ASSERT_TRUE(Slideview::t3ParamsOf(model.data(index, Qt::UserRole + 2), p));
            // The internal id of an index is its start percentage, not its row number: row 1 of
            // the four-row list has id 25.
            EXPECT_EQ(p.start, int(index.internalId()));
            EXPECT_EQ(p.duration, 0.1);
            EXPECT_EQ(p.mode, Slideview::T3ModeCount);
            EXPECT_FALSE(model.data(index, Qt::DecorationRole).isNull());
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(model.firstFrame().isValid(), !c.rows.isEmpty());
        // The list is flat, so a row has no children. Tree views ask for this through the parent
        // index.
        EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
    }

    Slideview::T3FramesModel four(core());
    four.setFileName(dir.filePath("f500000.t3p"));
    // The lookup goes by start alone. The rows themselves carry mode Count, yet a ToT slice at 37
    // %, between the rows of 25 % and 50 %, lands on row 1.
    EXPECT_EQ(four.index(slice(37, 0.1, Slideview::T3ModeToT)).row(), 1);
    EXPECT_EQ(four.index(slice(37, 0.1, Slideview::T3ModeToT)).internalId(), 25u);
    // A variant that holds no T3Params, whether a plain number or nothing, gives an invalid index
    // and not the first row.
    EXPECT_FALSE(four.index(QVariant(3)).isValid());
    EXPECT_FALSE(four.index(QVariant()).isValid());
    Slideview::T3FramesModel ten(core());
    ten.setFileName(dir.filePath("f5000000.t3p"));
    // 95 % lies past the last listed start, so it belongs to the last row, 90 %.
    EXPECT_EQ(ten.index(slice(95, 0.1, Slideview::T3ModeToT)).row(), 9);
    EXPECT_EQ(ten.index(slice(95, 0.1, Slideview::T3ModeToT)).internalId(), 90u);

    // A file gone since it was listed offers nothing, and no loader is made for it.
    Slideview::T3FramesModel gone(core());
    gone.setFileName(dir.filePath("gone.t3p"));
    EXPECT_EQ(gone.rowCount(), 0);
    EXPECT_FALSE(gone.firstFrame().isValid());
    EXPECT_EQ(T3Loader::createT3P(core()->dataMgr(), dir.filePath("gone.t3p"), slice(0, 0.1, Slideview::T3ModeCount)),
              nullptr);
    EXPECT_EQ(T3Loader::createT3P(core()->dataMgr(), dir.filePath("f0.t3p"), slice(0, 0.1, Slideview::T3ModeCount)),
              nullptr);
    // Here the file is usable and the variant is not: a slice that is no T3Params also yields no
    // loader.
    EXPECT_EQ(T3Loader::createT3P(core()->dataMgr(), dir.filePath("f50000.t3p"), QVariant(4)), nullptr);
}

// In the event lists the first value is the pixel index, the second the ToA in ticks, the fourth
// the FToA and the last the ToT. The modes are compared on the same three events, so each expected
// value can be worked out from that one list.
TEST(T3Slices, ModesPaintCountToTSumAndFirstTime)
{
    QTemporaryDir dir;
    // Two events of pixel 10, one of pixel 20; ToA in 25 ns ticks.
    const std::vector<Event> events{{10, 1000, 0, 0, 5}, {20, 1004, 0, 0, 7}, {10, 1008, 0, 0, 9}};
    std::vector<double> v = sliceOf(dir, events, Slideview::T3ModeCount);
    // 65536 is 256 x 256, one value per pixel. The assertion also stops the test before the
    // indexing below if no slice was built.
    ASSERT_EQ(v.size(), 65536u);
    EXPECT_EQ(v[10], 2);
    EXPECT_EQ(v[20], 1);
    v = sliceOf(dir, events, Slideview::T3ModeToT);
    // Pixel 10 has ToT 5 and then 9. This mode shows 9, whereas the sum mode below shows 5 + 9 =
    // 14.
    EXPECT_EQ(v[10], 9);
    EXPECT_EQ(v[20], 7);
    v = sliceOf(dir, events, Slideview::T3ModeSumToT);
    EXPECT_EQ(v[10], 14);
    EXPECT_EQ(v[20], 7);
    v = sliceOf(dir, events, Slideview::T3ModeToA);
    EXPECT_EQ(v[10], 0);    // the first event, and it keeps its first time
    EXPECT_EQ(v[20], 100);  // 4 ticks later
    EXPECT_EQ(v[11], 0);    // no event
    v = sliceOf(dir, events, Slideview::T3ModeNone);
    EXPECT_EQ(v[10], 0);

    // FToA steps are subtracted; a record of ToT 0 at index 0 is skipped entirely.
    v = sliceOf(dir, {{10, 1000, 0, 0, 5}, {0, 1, 0, 0, 0}, {20, 1004, 0, 4, 7}}, Slideview::T3ModeToA);
    // One FToA step is 1.5625 ns, a sixteenth of a 25 ns tick, so the result is 100 - 6.25 =
    // 93.75. This also proves the skip: had the zero record been painted at tick 1, it would have
    // become the earliest time and shifted this value.
    EXPECT_EQ(v[20], 100 - 4 * 1.5625);
    EXPECT_EQ(v[0], 0);

    // The first event outside the matrix: the earliest painted time becomes 0.
    v = sliceOf(dir, {{70000, 1000, 0, 0, 5}, {20, 1004, 0, 0, 7}, {30, 1010, 0, 0, 7}}, Slideview::T3ModeToA);
    // Times count from the first event, tick 1000, although it is not painted: pixel 20 is at 100
    // ns and pixel 30 at 250 ns. The earliest painted time, 100, is then taken off both, which
    // leaves 0 and 150.
    EXPECT_EQ(v[20], 0);
    EXPECT_EQ(v[30], 150);
}

TEST(T3Slices, TheSliceEndsBeforeTheEventAtItsEnd)
{
    QTemporaryDir dir;
    // 1 us = 40 ticks: the event at exactly t0 + 1 us is out, the one a tick before is in.
    const double us = 1e-6;
    // The slice runs from tick 4000 up to, but not including, 4040. The last event, at 4001, lies
    // inside that span in time but follows the event that ended the slice in the file, so it must
    // not be counted.
    std::vector<double> v =
        sliceOf(dir, {{1, 4000, 0, 0, 1}, {2, 4039, 0, 0, 1}, {3, 4040, 0, 0, 1}, {4, 4001, 0, 0, 1}},
                Slideview::T3ModeCount, us);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[3], 0);
    EXPECT_EQ(v[4], 0); // the slice has ended
    // 0.1 s spans 10^8 ns.
    v = sliceOf(dir, {{1, 0, 0, 0, 1}, {2, 3999999, 0, 0, 1}, {3, 4000000, 0, 0, 1}}, Slideview::T3ModeCount);
    // 10^8 ns are 4000000 ticks of 25 ns, so tick 3999999 is the last one inside.
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[3], 0);
}

TEST(T3Slices, WrappedRawTimesAreUnwrapped)
{
    QTemporaryDir dir;
    // The raw ToA has 30 bits and starts again at 0 after 2^30 - 1. This value is 100 ticks before
    // that point.
    const uint64_t top = (1ull << 30) - 100;
    // A fall of more than 65536 ticks is a wrap: the later event is 100 + 50 ticks on.
    std::vector<double> v = sliceOf(dir, {{1, top, 0, 0, 1}, {2, 50, 0, 0, 1}}, Slideview::T3ModeToA);
    EXPECT_EQ(v[2], 150 * 25.0);
    // A fall of exactly 65536 is no wrap: the event lies before t0 and is painted there.
    v = sliceOf(dir, {{1, 70000, 0, 0, 1}, {2, 70000 - 65536, 0, 0, 1}}, Slideview::T3ModeToA);
    // The second event is at tick 4464, which is 65536 ticks before the first. Its negative time
    // is the earliest, so it is shifted to 0 and the first event moves up by the same 65536 ticks.
    EXPECT_EQ(v[1], 65536 * 25.0);
    EXPECT_EQ(v[2], 0);
    // An event outside the matrix is not painted but still moves the previous ToA: without
    // it the fall from 70000 to 4000 would read as a wrap.
    v = sliceOf(dir, {{1, 70000, 0, 0, 1}, {65536, 10000, 0, 0, 1}, {2, 4000, 0, 0, 1}}, Slideview::T3ModeCount,
                100);
    EXPECT_EQ(v[2], 1);
    // The long duration is needed here: the wrap puts the second event about 26.8 s after the
    // first, where a slice of 0.1 s would already have ended.
    v = sliceOf(dir, {{1, 70000, 0, 0, 1}, {2, 4000, 0, 0, 1}}, Slideview::T3ModeToA, 100);
    EXPECT_EQ(v[2], (4000 + 1073741824.0 - 70000) * 25.0); // the wrap, for comparison
}

TEST(T3Slices, LoadersOfTheThreeFormsGiveOneFrame)
{
    QTemporaryDir dir;
    const std::vector<Event> events{{0x0102, 1000, 0, 0, 5}, {0x0304, 1001, 0, 0, 6}};
    ASSERT_TRUE(writeFile(dir.filePath("a.t3p"), t3pRecords(events)));
    ASSERT_TRUE(writeFile(dir.filePath("a.t3pa"), t3paRows(events)));
    // The raw packets name column and row where the other two forms hold the pixel index. Column 2
    // in row 1 is 1 * 256 + 2 = 0x0102, and column 4 in row 3 is 0x0304, so the same two pixels
    // are hit.
    ASSERT_TRUE(writeFile(dir.filePath("a.t3r"),
                          t3rHeader(0) + t3rPacket(2, 1, 1000, 0x3FE, 0) + t3rPacket(4, 3, 1001, 0x3FC, 0)));
    zv::IDataMgr* mgr = core()->dataMgr();
    using Factory = Slideview::FrameLoader* (*)(zv::IDataMgr*, const QString&, const QVariant&);
    // The three factories share one signature, so the loop can put every form through identical
    // checks.
    const std::pair<const char*, Factory> forms[] = {
        {"a.t3p", &T3Loader::createT3P}, {"a.t3pa", &T3Loader::createT3PA}, {"a.t3r", &T3Loader::createT3R}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<Slideview::FrameLoader> loader(
            form.second(mgr, dir.filePath(form.first), slice(0, 0.1, Slideview::T3ModeCount)));
        ASSERT_NE(loader, nullptr);
        zv::IMpxFrame* frame = loader->loadFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width(), 256u);
        EXPECT_EQ(frame->height(), 256u);
        EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
        EXPECT_EQ(frame->dataDouble()[0x0102], 1);
        EXPECT_EQ(frame->dataDouble()[0x0304], 1);
        EXPECT_EQ(frame->sum(), 2);
        // A frame returned by loadFrame belongs to the caller and is released with destroy(), not
        // delete.
        frame->destroy();
        // Start 100 %: no event after the position, no frame.
        std::unique_ptr<Slideview::FrameLoader> end(
            form.second(mgr, dir.filePath(form.first), slice(100, 0.1, Slideview::T3ModeCount)));
        // A start at the very end is still a valid request, so the loader exists and it is only
        // loadFrame that comes back empty.
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->loadFrame(), nullptr);
    }
}

TEST(T3Slices, ATextSliceEndsAtADamagedRowWithWhatCameBefore)
{
    QTemporaryDir dir;
    const QString name = dir.filePath("d.t3pa");
    // The failure texts contain the file path, so the expected texts are built from the same path
    // in UTF-8. The array must outlive the lambda, which captures it by reference.
    const QByteArray file = name.toUtf8();
    const auto badRow = [&](uint64_t row) { return QString::fromStdString(tpx3::t3paBadRowText(row, file.constData())); };
    // Six whole rows are followed by a seventh that stops after two characters of its second
    // column. Rows are counted from 1 in the failure text, hence row 7 below.
    const std::string cut = t3pafix::clusterRows(6) + "6\t12";
    // From the middle byte on, the rows after the one holding it until the damaged row 2500.
    const std::string middle = t3pafix::clusterRows(3000, 2500);
    // Let k be the newlines in the first half. One ends the header, so k - 1 rows are complete and
    // the middle byte lies in row k. Reading starts at row k + 1 and ends at row 2499, which makes
    // 2499 - k events.
    const double afterMiddle =
        2499 - double(std::count(middle.begin(), middle.begin() + int64_t(middle.size()) * 50 / 100, '\n'));
    struct Case {
        const char* name;
        std::string text;
        int start;
        double events;  // in the frame; below 0 for none
        QString reason;
    };
    // A failure reason does not rule out a frame: when rows were read before the damage, both are
    // expected. Without a single good row there is only the reason, and an undamaged file leaves
    // the reason empty.
    const Case cases[] = {
        {"damaged row in the middle", t3pafix::clusterRows(30, 16), 0, 15, badRow(16)},
        {"from the middle of the file", middle, 50, afterMiddle, badRow(2500)},
        {"last row cut short", cut, 0, 6, badRow(7)},
        {"whole rows", t3pafix::clusterRows(30), 0, 30, {}},
        {"random bytes", "Index\n" + t3pafix::randomBytes(5000), 0, -1, badRow(1)},
        {"header only", t3pafix::header(), 0, -1, QString::fromStdString(tpx3::t3paNoRowsText(file.constData()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(name, QByteArray::fromStdString(c.text)));
        std::unique_ptr<Slideview::FrameLoader> loader(
            T3Loader::createT3PA(core()->dataMgr(), name, slice(c.start, 0.1, Slideview::T3ModeCount)));
        ASSERT_NE(loader, nullptr);
        zv::IMpxFrame* frame = loader->loadFrame();
        // Checked before the branch on the frame, so that the cases without a frame have their
        // reason compared too.
        EXPECT_EQ(loader->mFailure, c.reason);
        if (c.events < 0) {
            EXPECT_EQ(frame, nullptr);
            continue;
        }
        ASSERT_NE(frame, nullptr);
        // In mode Count each event adds 1, so the sum of the frame is the number of rows that were
        // read.
        EXPECT_EQ(frame->sum(), c.events);
        frame->destroy();
    }
}

TEST(T3Selector, SettersEmitNothingAndUserChangesEmitOnce)
{
    Slideview::QTpx3Selector selector;
    QSignalSpy spy(&selector, &Slideview::QTpx3Selector::frameChanged);
    EXPECT_EQ(selector.start(), 0);
    EXPECT_EQ(selector.mode(), Slideview::T3ModeCount);
    EXPECT_DOUBLE_EQ(selector.duration(), 0.0000001);
    EXPECT_EQ(selector.mPositionIndicator->text(), "0 %");
    EXPECT_EQ(selector.mModeSelector->count(), 4);
    EXPECT_EQ(selector.mModeSelector->tabText(3), "ToA");
    EXPECT_EQ(selector.mModeSelector->shape(), QTabBar::RoundedSouth);
    EXPECT_EQ(selector.mDurationSelector->suffix(), " s");
    EXPECT_EQ(selector.mDurationLabel->text(), "Duration (in seconds)");

    selector.setStart(30);
    selector.setDuration(0.5);
    selector.setMode(Slideview::T3ModeSumToT);
    selector.setMode(T3Mode(7)); // outside 1-4: nothing changes
    EXPECT_EQ(selector.mPositionIndicator->text(), "30 %");
    EXPECT_EQ(selector.mode(), Slideview::T3ModeSumToT);
    // Longer than the 500 ms report delay, so a report that a setter had merely postponed would
    // show up as well.
    QTest::qWait(600);
    EXPECT_EQ(spy.count(), 0);

    // A tab click reports at once.
    selector.mModeSelector->setCurrentIndex(3);
    // No event loop has run since the tab changed, so the signal must have been emitted directly.
    // Tab index 3 is mode ToA, and the start and duration checked below come from the silent
    // setters, which proves that they did store their values.
    ASSERT_EQ(spy.count(), 1);
    T3Params p;
    ASSERT_TRUE(Slideview::t3ParamsOf(spy.at(0).at(0), p));
    EXPECT_EQ(p.start, 30);
    EXPECT_DOUBLE_EQ(p.duration, 0.5);
    EXPECT_EQ(p.mode, Slideview::T3ModeToA);

    // Slider steps and typing: one report 500 ms after the last change.
    spy.clear();
    // Five slider steps and one duration change all fall within one delay period, so they must
    // merge into a single report with the final values.
    for (int v = 31; v <= 35; ++v)
        selector.mPositionSlider->setValue(v);
    selector.mDurationSelector->setValue(0.25);
    EXPECT_EQ(spy.count(), 0);
    ASSERT_TRUE(spy.wait(2000));
    // The first report has arrived by now. Waiting for another full delay period catches a second
    // one that should not come.
    QTest::qWait(600);
    ASSERT_EQ(spy.count(), 1);
    ASSERT_TRUE(Slideview::t3ParamsOf(spy.at(0).at(0), p));
    EXPECT_EQ(p.start, 35);
    EXPECT_DOUBLE_EQ(p.duration, 0.25);
}

// ---- cluster-log frames

namespace {

// A group is [column, row, value], and the frame line holds the start time followed by the
// acquisition time. Pixel [3, 4] appears twice and column 300 lies beyond 256 on purpose.
const char* const kPlainLog = "Frame 1 (100.500000, 0.250000 s)\n[1, 2, 5] [3, 4, 7] \n[3, 4, 8] \n"
                              "\nFrame 2 (101.000000, 0.250000 s)\n[300, 10, 2] \n";
// A fourth number in each group, the ToA, is what makes this a Timepix3 log. The third is the ToT.
const char* const kTpx3Log = "Frame 1 (7.000000, 1.000000 s)\n[1, 2, 5, 0] [3, 4, 7, 12.5] \n";

QString logFile(const QTemporaryDir& dir, const char* name, const char* text)
{
    const QString path = dir.filePath(name);
    return writeFile(path, text) ? path : QString();
}

// Returns NaN when the entry is missing or is not the size of a double. NaN equals nothing, so the
// comparison in the test then fails instead of passing by accident.
double metaDouble(zv::IMpxFrame* frame, const char* name)
{
    zv::IMetaData* m = frame->metaData(name);
    if (!m || m->size() != sizeof(double))
        return NAN;
    double v = 0;
    std::memcpy(&v, m->data(), sizeof v);
    return v;
}

} // namespace

TEST(ClusterLogFrames, PlainLogFramesHoldTheirValues)
{
    QTemporaryDir dir;
    const QString path = logFile(dir, "plain.clog", kPlainLog);
    zv::IDataMgr* mgr = core()->dataMgr();
    std::unique_ptr<Slideview::FrameLoader> loader(Slideview::ClusterLogLoader::create(mgr, path, QVariant(0u)));
    ASSERT_NE(loader, nullptr);
    zv::IMpxFrame* frame = loader->loadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 256u);
    EXPECT_EQ(frame->height(), 256u);
    EXPECT_EQ(frame->subFrameCount(), 0u);
    EXPECT_EQ(frame->dataDouble()[2 * 256 + 1], 5);
    EXPECT_EQ(frame->dataDouble()[4 * 256 + 3], 8); // named twice: the last entry
    // 5 + 8: the repeated pixel is overwritten, not added up, which would have given 20.
    EXPECT_EQ(frame->sum(), 13);
    EXPECT_DOUBLE_EQ(metaDouble(frame, "Acq time"), 0.25);
    EXPECT_DOUBLE_EQ(metaDouble(frame, "Start time"), 100.5);
    frame->destroy();

    // The second frame names column 300: the frame grows to 512 columns.
    loader.reset(Slideview::ClusterLogLoader::create(mgr, path, QVariant(1)));
    // The frame id counts from 0 and may be a signed or an unsigned number, as this int 1 and the
    // 0u above show.
    ASSERT_NE(loader, nullptr);
    frame = loader->loadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 512u);
    // The row stride follows the grown width, so the pixel is found with 512 and not 256.
    EXPECT_EQ(frame->dataDouble()[10 * 512 + 300], 2);
    frame->destroy();

    // Past the last frame: none. Other files and ids: no loader.
    loader.reset(Slideview::ClusterLogLoader::create(mgr, path, QVariant(2u)));
    // The factory does not check the id against the number of frames in the log; that only comes
    // out in loadFrame.
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->loadFrame(), nullptr);
    EXPECT_EQ(Slideview::ClusterLogLoader::create(mgr, dir.filePath("a.txt"), QVariant(0u)), nullptr);
    EXPECT_EQ(Slideview::ClusterLogLoader::create(mgr, path, QVariant("x")), nullptr);
    EXPECT_EQ(Slideview::ClusterLogLoader::create(mgr, path, QVariant()), nullptr);
}

TEST(ClusterLogFrames, Timepix3LogsGiveToTAndToASubFrames)
{
    QTemporaryDir dir;
    const QString path = logFile(dir, "tpx3.clog", kTpx3Log);
    std::unique_ptr<Slideview::FrameLoader> loader(
        Slideview::ClusterLogLoader::create(core()->dataMgr(), path, QVariant(0u)));
    ASSERT_NE(loader, nullptr);
    zv::IMpxFrame* frame = loader->loadFrame();
    ASSERT_NE(frame, nullptr);
    // The values of a Timepix3 log live in the two sub-frames, ToT first and ToA second, and the
    // parent's own pixels stay 0.
    EXPECT_EQ(frame->sum(), 0); // the frame's own pixels
    ASSERT_EQ(frame->subFrameCount(), 2u);
    zv::PtrList<zv::IMpxFrame*> subs;
    frame->subFrameList(&subs);
    zv::IMpxFrame* tot = subs.vect()[0];
    zv::IMpxFrame* toa = subs.vect()[1];
    zv::String name;
    tot->frameNameStr(&name);
    EXPECT_STREQ(name.get(), "ToT");
    toa->frameNameStr(&name);
    EXPECT_STREQ(name.get(), "ToA");
    EXPECT_EQ(tot->dataDouble()[2 * 256 + 1], 5);
    EXPECT_EQ(tot->dataDouble()[4 * 256 + 3], 7);
    EXPECT_EQ(toa->dataDouble()[2 * 256 + 1], 1);    // time 0 shows as 1
    // Every ToA is stored with 1 added, so that a pixel hit at time 0 differs from one that was
    // never named. 12.5 becomes 13.5, and the sum below is 1 + 13.5.
    EXPECT_EQ(toa->dataDouble()[4 * 256 + 3], 13.5);
    EXPECT_EQ(toa->dataDouble()[0], 0);              // not named
    EXPECT_EQ(toa->sum(), 14.5);
    EXPECT_DOUBLE_EQ(metaDouble(frame, "Start time"), 7);
    frame->destroy();

    // Frame 5 of a log with five frames is not there.
    std::string five;
    // Frames are separated by an empty line, which the first one must not have in front of it.
    for (int i = 1; i <= 5; ++i)
        five += (i > 1 ? "\n" : "") + std::string("Frame ") + std::to_string(i) + " (1.0, 1.0 s)\n[1, 1, 1, 1] \n";
    const QString fivePath = logFile(dir, "five.clog", five.c_str());
    // Id 4 is the fifth and last frame; id 5 below is the first one past the end.
    loader.reset(Slideview::ClusterLogLoader::create(core()->dataMgr(), fivePath, QVariant(4u)));
    frame = loader->loadFrame();
    ASSERT_NE(frame, nullptr);
    frame->destroy();
    loader.reset(Slideview::ClusterLogLoader::create(core()->dataMgr(), fivePath, QVariant(5u)));
    EXPECT_EQ(loader->loadFrame(), nullptr);
}

TEST(ClusterLogFrames, BrokenLogsGiveNoFrameOrWhatParses)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        const char* text;
        int frame; // 1 a frame, 0 none, -1 whatever the core's reader makes of it (never a crash)
    };
    const Case cases[] = {
        {"no frame line", "[1, 2, 3] \n", 0},
        {"empty", "", 0},
        {"garbage groups", "Frame 1 (1.0, 1.0 s)\n[a, b] [1, 2 \n[-5, 3, 4] [99999999999, 1, 1] \n", -1},
        {"cut group", "Frame 1 (1.0, 1.0 s)\n[1, 2, 3] [4, 5", -1},
        {"cut frame line", "Frame 1 (1.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = logFile(dir, "broken.clog", c.text);
        std::unique_ptr<Slideview::FrameLoader> loader(
            Slideview::ClusterLogLoader::create(core()->dataMgr(), path, QVariant(0u)));
        // A loader is expected for every broken text, since the damage is only met when the frame
        // is read.
        ASSERT_NE(loader, nullptr);
        zv::IMpxFrame* frame = loader->loadFrame();
        // With -1 either outcome is accepted, and the case only requires that reading returns. A
        // frame that does come back is still destroyed below.
        if (c.frame >= 0)
            EXPECT_EQ(frame != nullptr, c.frame == 1);
        if (frame)
            frame->destroy();
    }
    // A log that vanished after it was listed.
    std::unique_ptr<Slideview::FrameLoader> loader(
        Slideview::ClusterLogLoader::create(core()->dataMgr(), dir.filePath("gone.clog"), QVariant(0u)));
    // Unlike the time slice loader, which is refused for a missing file, a cluster log loader is
    // still created and fails in loadFrame.
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->loadFrame(), nullptr);
}
