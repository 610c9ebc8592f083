/*
 * Follows a matrix through QMpxFramePanel, from setData to the bounds that reach the edits, the
 * frame's image and the listeners of rangeChanged. The tests read and set the panel's own fields
 * and call its slots directly, so they depend little on real mouse input. On a fresh panel the
 * first setData records the statistics but leaves the range alone; a later one applies the
 * automatic mode. showAndApply therefore hands the matrix over twice, while tests of the
 * statistics stop after one call. Saving goes through dialogs, which a scripted user from guitest
 * answers.
 */
#include "guitest.h"
#include "qmpxframepanel.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Records each rangeChanged pair in the order it was emitted, so a test can check both how often
// the signal came and what it carried.
struct Emitted {
    explicit Emitted(QMpxFramePanel& panel)
    {
        // The lambda holds this and the connection has no context object, so it lasts as long as
        // the panel does. An Emitted must therefore stay where it was built, and the panel must
        // not emit after it is gone.
        QObject::connect(&panel, &QMpxFramePanel::rangeChanged, [this](double a, double b) {
            pairs.push_back({a, b});
        });
    }
    std::vector<std::pair<double, double>> pairs;
};

// Shows the matrix twice (the first only takes the data) with the whole matrix as the
// selection, so the region does not depend on what the offscreen view reports.
template <typename T>
void showAndApply(QMpxFramePanel& panel, std::vector<T>& m, unsigned w, unsigned h, int mode)
{
    // The flag goes first, because onFrameSelectionRectsChanged ignores the rectangles for the
    // range while it is false.
    panel.mRangeFromSelection = true;
    panel.onFrameSelectionRectsChanged({QRect(0, 0, int(w), int(h))});
    panel.setAutoRange(mode);
    panel.setData(m.data(), w, h);
    panel.setData(m.data(), w, h);
}

} // namespace

TEST(FramePanel, ConstructionStateAndToolbarTexts)
{
    QMpxFramePanel panel;
    EXPECT_EQ(panel.mMinEdit->text(), "0");
    EXPECT_EQ(panel.mMaxEdit->text(), "1");
    EXPECT_EQ(panel.mAcSave->text(), "Save...");
    EXPECT_EQ(panel.mAcGrid->text(), "Show Grid");
    EXPECT_TRUE(panel.mAcGrid->isCheckable());
    EXPECT_EQ(panel.mAcRotate->text(), "Rotate clockwise");
    EXPECT_EQ(panel.mAcUnderWarn->text(), "Under warning");
    EXPECT_EQ(panel.mAcOverWarn->text(), "Over warning");
    EXPECT_EQ(panel.mAcKeepAspectRatio->text(), "Keep Aspect Ratio");
    EXPECT_FALSE(panel.mAcKeepAspectRatio->isChecked());
    ASSERT_EQ(panel.mAutoRangeActions.size(), 9);
    const char* modes[] = {"None", "Min-Max", "Min-Max Non Zero", "Min-Max Non Zero Margin",
                           "0.001 - 0.999 Fractile", "0.005 - 0.995 Fractile", "0.01 - 0.99 Fractile",
                           "0.05 - 0.95 Fractile", "Smart"};
    // The position in the list is the mode number that setAutoRange takes, and the other tests
    // rely on it: 1 is Min-Max, 2 and 3 are the non-zero modes, 4 to 7 the fractiles, 8 is Smart.
    // Inserting a mode in the middle would shift them all.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(panel.mAutoRangeActions[i]->text(), modes[i]);
        EXPECT_EQ(panel.mAutoRangeActions[i]->data().toInt(), i);
    }
    EXPECT_TRUE(panel.mAutoRangeActions[0]->isChecked());
    QList<QAction*> cm = panel.mBtColorMap->menu()->actions();
    const char* maps[] = {"Gray", "Jet", "Jet White", "Hot", "Cool", "HSL", "Cool Warm", "Inverted Gray"};
    ASSERT_EQ(cm.size(), 8);
    // As with the modes, the data is the position; the colour map test picks Hot as entry 3 of
    // this menu.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cm[i]->text(), maps[i]);
        EXPECT_EQ(cm[i]->data().toInt(), i);
    }
    EXPECT_TRUE(cm[0]->isChecked());
    EXPECT_EQ(panel.sizeHint(), QSize(400, 400));
    EXPECT_FALSE(panel.mHasData);
    EXPECT_TRUE(panel.mZoomRect.isNull());
    EXPECT_TRUE(panel.mFrame->xAxis.isHidden());
    EXPECT_TRUE(panel.mFrame->yAxis.isHidden());
}

TEST(FramePanel, IconBundleIsRegisteredWithoutExtensions)
{
    const char* names[] = {"save", "grid", "rotdata", "underwarn", "overwarn", "cm_color", "cm_gray",
                           "cm_jet", "cm_hot", "cm_cool", "cm_hsl", "cm_invgray", "magnet", "open"};
    for (const char* name : names) {
        // The resource names carry no suffix to tell the format from, so it is passed explicitly.
        QImage image(QString(":/qmpxframepanel/") + name, "PNG");
        EXPECT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(16, 16)) << name;
    }
    EXPECT_FALSE(QFile::exists(":/qmpxframepanel/save.png"));
    EXPECT_TRUE(QFile::exists(":/qmpxframepanel/save"));
}

// The automatic modes, each on a matrix that shows the rule.
TEST(FramePanel, AutomaticRangeTable)
{
    struct Case {
        const char* name;
        std::vector<double> values;
        unsigned w, h;
        int mode;
        double lo, hi;
    };
    // One zero, then 10 and 266, then 100 in the other 253 cells. Non-zero mode is expected to
    // give 9 to 266: the lower bound sits 1 below the smallest non-zero value, the upper one on
    // the largest. The margin mode would reach lower still, but stops at 0.
    std::vector<double> gap(256, 0.0);
    gap[1] = 10;
    gap[2] = 266;
    for (size_t i = 3; i < gap.size(); ++i)
        gap[i] = 100;
    // A single 42 among 99 zeros: Smart must still reach up to it instead of treating it as an
    // outlier. For a matrix of zeros alone, Smart falls back to 0 to 1, while the non-zero mode
    // gives the empty range 0 to 0.
    std::vector<double> single(100, 0.0);
    single[37] = 42;
    const std::vector<Case> cases = {
        {"all fives, min-max", std::vector<double>(16, 5.0), 4, 4, 1, 5, 5},
        {"0/10/266 non zero", gap, 16, 16, 2, 9, 266},
        {"0/10/266 margin clamps at 0", gap, 16, 16, 3, 0, 266},
        {"zeros non zero", std::vector<double>(64, 0.0), 8, 8, 2, 0, 0},
        {"zeros smart", std::vector<double>(64, 0.0), 8, 8, 8, 0, 1},
        {"one non-zero smart", single, 10, 10, 8, 0, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel for each case, so no range or statistics carry over from the one before.
        QMpxFramePanel panel;
        // The cases are const and showAndApply takes a non-const reference, hence the copy.
        std::vector<double> m = c.values;
        showAndApply(panel, m, c.w, c.h, c.mode);
        EXPECT_DOUBLE_EQ(panel.mMin, c.lo);
        EXPECT_DOUBLE_EQ(panel.mMax, c.hi);
        // The image must get the same bounds as the panel. This includes equal ones such as 5 and
        // 5, which are handed on as they are; only a minimum above the maximum is corrected.
        EXPECT_DOUBLE_EQ(panel.mFrame->image->minimum, c.lo);
        EXPECT_DOUBLE_EQ(panel.mFrame->image->maximum, c.hi);
        EXPECT_EQ(panel.mMinEdit->text().toStdString(), QMpxFramePanel::doubleToStringNice(c.lo));
    }
}

TEST(FramePanel, FirstMatrixKeepsTheRangeSecondAppliesTheMode)
{
    QMpxFramePanel panel;
    panel.setAutoRange(1);
    std::vector<short> m = {3, 7, 9, 12};
    panel.setData(m.data(), 2, 2);
    // Mode 1 is already set, yet the edits keep their initial 0 and 1 although the statistics
    // below already hold 3 and 12.
    EXPECT_EQ(panel.mMinEdit->text(), "0");
    EXPECT_EQ(panel.mMaxEdit->text(), "1");
    EXPECT_TRUE(panel.mHasData);
    EXPECT_EQ(panel.mDataMin, 3);
    EXPECT_EQ(panel.mDataMax, 12);
    // Written straight to the field, not through the slot, so that only the second setData can be
    // what changes the range.
    panel.mSelectionRects = {QRect(0, 0, 2, 2)};
    panel.setData(m.data(), 2, 2);
    EXPECT_EQ(panel.mMinEdit->text(), "3");
    EXPECT_EQ(panel.mMaxEdit->text(), "12");
    EXPECT_EQ(panel.mMaxEdit->toolTip(), "12");
}

TEST(FramePanel, RangeEditsCorrectWhatIsHandedOn)
{
    QMpxFramePanel panel;
    panel.setMinMax(0, 5, false);
    Emitted emitted(panel);
    // setText makes the line edit emit textChanged at once, so the panel has reacted by the next
    // line without the event loop turning.
    panel.mMinEdit->setText("7");
    ASSERT_EQ(emitted.pairs.size(), 1u);
    // A minimum of 7 over a maximum of 5 is handed on as maximum and maximum plus one, (5, 6). The
    // panel's own mMin keeps the 7 that was typed, so only listeners and the image see the
    // corrected pair.
    EXPECT_EQ(emitted.pairs[0], std::make_pair(5.0, 6.0));
    EXPECT_EQ(panel.mMin, 7);
    EXPECT_EQ(panel.mFrame->image->minimum, 5);
    EXPECT_EQ(panel.mFrame->image->maximum, 6);
    // Text that is not a number emits nothing and leaves the last valid bounds in place.
    panel.mMinEdit->setText("abc");
    panel.mMaxEdit->setText("x1");
    EXPECT_EQ(emitted.pairs.size(), 1u);
    EXPECT_EQ(panel.mMin, 7);
    EXPECT_EQ(panel.mMax, 5);
    panel.mMaxEdit->setText("3");
    ASSERT_EQ(emitted.pairs.size(), 2u);
    // The minimum is still 7, so the new maximum 3 is again the smaller one and gives (3, 4).
    EXPECT_EQ(emitted.pairs[1], std::make_pair(3.0, 4.0));
    // updateRange emits even when nothing has changed; equal pairs are not suppressed.
    panel.updateRange();
    ASSERT_EQ(emitted.pairs.size(), 3u);
    EXPECT_EQ(emitted.pairs[2], std::make_pair(3.0, 4.0));
}

TEST(FramePanel, SetMinMaxWithoutSignalOnlyWritesTheEdits)
{
    QMpxFramePanel panel;
    Emitted emitted(panel);
    // With false as the last argument even a reversed pair is stored and shown as given, with no
    // correction and no signal.
    panel.setMinMax(1e300, -1e300, false);
    EXPECT_EQ(panel.mMinEdit->text(), "1e+300");
    EXPECT_EQ(panel.mMaxEdit->text(), "-1e+300");
    EXPECT_TRUE(emitted.pairs.empty());
    EXPECT_EQ(panel.mMin, 1e300);
    // Five significant digits are kept: 123456 needs six before the point and turns to exponent
    // form, while 12345.6 rounds to 12346 and stays plain.
    EXPECT_EQ(QMpxFramePanel::doubleToStringNice(123456), "1.2346e+05");
    EXPECT_EQ(QMpxFramePanel::doubleToStringNice(12345.6), "12346");
    EXPECT_EQ(QMpxFramePanel::doubleToStringNice(0.5), "0.5");
}

TEST(FramePanel, RotationCyclesAndCtrlBKeepsItsOwnState)
{
    QMpxFramePanel panel;
    std::vector<double> m(16, 1.0);
    panel.setData(m.data(), 4, 4);
    std::vector<int> handed;
    for (int i = 0; i < 4; ++i) {
        panel.mAcRotate->trigger();
        handed.push_back(panel.mRotation);
    }
    // Each trigger adds 90 degrees, and the fourth wraps from 270 to 0 rather than reaching 360.
    EXPECT_EQ(handed, (std::vector<int>{90, 180, 270, 0}));

    // The shortcut flips the frame's flag but leaves the toolbar action unchecked, so the two can
    // differ. keepAspectRatio, called further down, sets both.
    QTest::keyClick(&panel, Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(panel.mFrame->keepAspect);
    EXPECT_FALSE(panel.mAcKeepAspectRatio->isChecked());
    QTest::keyClick(&panel, Qt::Key_B, Qt::ControlModifier);
    EXPECT_FALSE(panel.mFrame->keepAspect);
    EXPECT_FALSE(panel.mAcKeepAspectRatio->isChecked());
    panel.keepAspectRatio(true);
    EXPECT_TRUE(panel.mAcKeepAspectRatio->isChecked());
    EXPECT_TRUE(panel.mFrame->keepAspect);
}

TEST(FramePanel, ToolbarFlagsAndColourMaps)
{
    QMpxFramePanel panel;
    panel.mAcGrid->trigger();
    EXPECT_TRUE(panel.mFrame->image->showGrid);
    panel.mAcUnderWarn->trigger();
    EXPECT_TRUE(panel.mFrame->image->showUnderRange);
    panel.mAcOverWarn->trigger();
    EXPECT_TRUE(panel.mFrame->image->showOverRange);
    panel.mAcOverWarn->trigger();
    EXPECT_FALSE(panel.mFrame->image->showOverRange);
    QAction* hot = panel.mBtColorMap->menu()->actions()[3];
    hot->trigger();
    EXPECT_EQ(panel.mFrame->image->colorMap->getDefaultColorMap(), ColorMap::Hot);
}

TEST(FramePanel, BadModesRegionsAndNullMatrices)
{
    QMpxFramePanel panel;
    panel.setAutoRange(1);
    // Valid modes run from 0 to 8. The numbers just past the end and below zero are ignored, so
    // mode 1 and its check mark both stay.
    panel.setAutoRange(9);
    panel.setAutoRange(-2);
    EXPECT_EQ(panel.mAutoRangeMode, 1);
    EXPECT_TRUE(panel.mAutoRangeActions[1]->isChecked());

    // No matrix yet: nothing is read, the modes do nothing.
    panel.setData(static_cast<double*>(nullptr), 1000, 1000);
    EXPECT_EQ(panel.mMin, 0);
    double lower = 0, upper = 1;
    QRect any(0, 0, 10, 10);
    panel.calculateSmartRange(0.01, 0.99, any, &lower, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 1);

    // A region reaching past the matrix reads only what lies inside it.
    std::vector<double> m = {1, 2, 3, 4};
    panel.setData(m.data(), 2, 2);
    double lo, hi, nz;
    // The matrix is stored row by row, 1 2 over 3 4. Clipped to it, this rectangle leaves only
    // column 1 of row 1, the value 4.
    panel.getMinMaxInRect(QRect(1, 1, 500, 500), lo, hi, nz);
    EXPECT_EQ(lo, 4);
    EXPECT_EQ(hi, 4);
    // Starting at -5 with a size of 6, the rectangle ends at column 0 and row 0, so only the value
    // 1 remains.
    panel.getMinMaxInRect(QRect(-5, -5, 6, 6), lo, hi, nz);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);
    QRect far(100, 100, 50, 50);
    // This region misses the matrix altogether, yet the bounds come out as 1 and 3, values found
    // in the matrix. They held 0 and 1 before the call, so they were really written.
    panel.calculateSmartRange(0.01, 0.99, far, &lower, &upper);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 3);
    // 4000 samples are asked for, but the clipped region has only four cells, and each is taken
    // once.
    panel.calculateFractileData(4000, QRect(-3, 0, 100, 100));
    EXPECT_EQ(panel.mFractileData.size(), 4);
    EXPECT_EQ(panel.fractile(0.999, QRect(0, 0, 2000, 2000)), 4);
}

TEST(FramePanel, NaNNeverBecomesABound)
{
    QMpxFramePanel panel;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN in front matters most: a minimum that starts from the first value would stay NaN,
    // since every comparison with it is false. The zero separates the plain minimum 0 from the
    // non-zero minimum 1.
    std::vector<double> m = {nan, 2, 0, 8, nan, 4, 6, nan, 1};
    for (int mode : {1, 2, 4, 8}) {
        SCOPED_TRACE(mode);
        showAndApply(panel, m, 3, 3, mode);
        EXPECT_FALSE(std::isnan(panel.mMin));
        EXPECT_FALSE(std::isnan(panel.mMax));
    }
    EXPECT_EQ(panel.mDataMin, 0);
    EXPECT_EQ(panel.mDataMax, 8);
    EXPECT_EQ(panel.mDataMinNonZero, 1);
}

TEST(FramePanel, FractileSamplingOfARegion)
{
    QMpxFramePanel panel;
    std::vector<unsigned int> m(512 * 512);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = unsigned(i % 1000);
    panel.setData(m.data(), 512, 512);
    panel.calculateFractileData(4000, QRect(0, 0, 256, 256));
    // The region has 65536 cells, but the request for 4000 yields 256 samples: the number passed
    // in is not the number returned.
    EXPECT_EQ(panel.mFractileData.size(), 256);
    EXPECT_TRUE(std::is_sorted(panel.mFractileData.begin(), panel.mFractileData.end()));
}

// "Save..." through the scripted user: ASCII by default, upper-case PNG as text, a file that
// cannot be opened warns with its name.
TEST(FramePanel, SaveAsciiMatrixAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QMpxFramePanel panel;
    std::vector<double> m = {1, 2, 3, 4};
    panel.setData(m.data(), 2, 2);
    // Turned by 90 degrees before saving, to show that the text file keeps the matrix in its own
    // row order.
    panel.mAcRotate->trigger();

    // Builds one step for the scripted user. The path is captured by value because the step runs
    // after answer has returned. An ASSERT inside leaves only the step, not the test, so the
    // callers also check user.failed().
    auto answer = [](QString path) {
        return [path](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr) << guitest::describeWindow(w);
            EXPECT_EQ(dialog->windowTitle(), "Save Image");
            EXPECT_EQ(dialog->nameFilters(), (QStringList{"ASCII Matrix (*.txt)", "PNG Image (*.png)"}));
            // This is the object name of the line edit in Qt's own file dialog; a native dialog
            // would have no such child.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            edit->setText(path);
            // QFileDialog declares accept as protected, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        };
    };
    for (const char* name : {"m.txt", "x.PNG"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(name);
        guitest::ScriptedUser user;
        // The answer is queued before the action is triggered, so that it is ready when the dialog
        // opens.
        user.then(answer(path));
        panel.mAcSave->trigger();
        ASSERT_TRUE(guitest::waitFor([&] { return user.finished(); }, 10000));
        EXPECT_FALSE(user.failed());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Every value is followed by a space, the last of a row included.
        EXPECT_EQ(f.readAll(), QByteArray("1 2 \n3 4 \n"));
    }

    const QString png = dir.filePath("pic.png");
    {
        guitest::ScriptedUser user;
        user.then(answer(png));
        panel.mAcSave->trigger();
        ASSERT_TRUE(guitest::waitFor([&] { return user.finished(); }, 10000));
        QImage image(png);
        // The picture is 4 by 4 for a 2 by 2 matrix, so its size is not one pixel per value.
        EXPECT_EQ(image.size(), QSize(4, 4));
    }

    // Neither the text nor the picture branch fails silently.
    for (const char* name : {"no/such/dir/m.txt", "no/such/dir/p.png"}) {
        SCOPED_TRACE(name);
        const QString missing = dir.filePath(name);
        guitest::ScriptedUser user;
        QString warning;
        // The second step meets the warning that follows the file dialog. It keeps the text for
        // the check below and closes the box.
        user.then(answer(missing)).then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr) << guitest::describeWindow(w);
            warning = box->text();
            box->accept();
        });
        panel.mAcSave->trigger();
        ASSERT_TRUE(guitest::waitFor([&] { return user.finished(); }, 10000));
        EXPECT_FALSE(user.failed());
        EXPECT_TRUE(warning.contains(missing)) << warning.toStdString();
    }
}

TEST(FramePanel, SelectionStaysTheRegionUntilANewListArrives)
{
    QMpxFramePanel panel;
    std::vector<double> m(64);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = double(i);
    panel.mRangeFromSelection = true;
    panel.setAutoRange(1);
    panel.setData(m.data(), 8, 8);
    // The value of a cell is 8 * row + column. A QRect built from two points includes both, so
    // this one covers 9, 10, 17 and 18. The slot applies the range at once, with no further
    // setData.
    panel.onFrameSelectionRectsChanged({QRect(QPoint(1, 1), QPoint(2, 2))});
    EXPECT_EQ(panel.mMin, 9);
    EXPECT_EQ(panel.mMax, 18);
    // Zooming out to the whole matrix must not replace the selection as the region.
    panel.onFrameZoomRectChanged(QRect(QPoint(0, 0), QPoint(7, 7)));
    EXPECT_EQ(panel.mMin, 9);
    EXPECT_EQ(panel.mMax, 18);
    // An empty list drops the selection, and the range returns to the whole view, 0 to 63.
    panel.onFrameSelectionRectsChanged({});
    EXPECT_EQ(panel.mMin, 0);
    EXPECT_EQ(panel.mMax, 63);
    panel.mRangeFromSelection = false;
    // With the flag off the same selection is ignored; otherwise the maximum would fall to 18.
    panel.onFrameSelectionRectsChanged({QRect(QPoint(1, 1), QPoint(2, 2))});
    EXPECT_EQ(panel.mMax, 63);
}

// Each new matrix is ranged once, from its own values, and the frame shows that range.
TEST(FramePanel, EachMatrixIsRangedOnceFromItsOwnValues)
{
    QMpxFramePanel panel;
    panel.resize(300, 300);
    panel.setAutoRange(4);
    // The values of a lie in 0 to 99 and those of b in 1000 to 1099. The two never overlap, so any
    // bound taken from the wrong matrix shows.
    std::vector<double> a(64 * 64, 0.0), b(64 * 64, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = double(i % 100);
        b[i] = 1000.0 + double(i % 100);
    }
    panel.setData(a.data(), 64, 64);
    // Connected only after the first matrix, so every recorded pair belongs to b. An intermediate
    // range still computed from a would fail the loop below.
    Emitted emitted(panel);
    panel.setData(b.data(), 64, 64);
    ASSERT_FALSE(emitted.pairs.empty());
    for (const auto& p : emitted.pairs)
        EXPECT_GE(p.first, 1000.0);
    EXPECT_GE(panel.mFrame->image->minimum, 1000.0);
    EXPECT_GE(panel.mFrame->colorBar.minimum, 1000.0);
    panel.setData(a.data(), 64, 64);
    EXPECT_LT(panel.mFrame->image->maximum, 100.0);
    EXPECT_LT(panel.mMax, 100.0);
}

// The statistics of double matrices, wherever a NaN or a zero sits among the lanes.
TEST(FramePanel, DoubleStatisticsSkipNaNAtEveryPosition)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The lengths mix even and odd, so values left over after pairwise or wider steps are covered
    // too, with the NaN tried at each place.
    for (size_t n : {1u, 2u, 3u, 5u, 8u}) {
        for (size_t at = 0; at < n; ++at) {
            SCOPED_TRACE(testing::Message() << n << " values, NaN at " << at);
            std::vector<double> m(n, 0.0);
            for (size_t i = 0; i < n; ++i)
                m[i] = i % 2 ? -double(i) : double(i);
            // For five values with the NaN at 2 the row is 0, -1, NaN, -3, 4, giving -3 to 4. For
            // two values with the NaN at 1 only the zero remains, so the non-zero bounds keep
            // their start values.
            m[at] = nan;
            // The start values are reversed so that the first usable number replaces both. The
            // panel must report these same values when none is found, as the matrix of NaN alone
            // confirms at the end.
            double expect[4] = {1e300, -1e300, 1e300, -1e300};
            for (double v : m) {
                if (std::isnan(v))
                    continue;
                expect[0] = std::min(expect[0], v);
                expect[1] = std::max(expect[1], v);
                if (v != 0) {
                    expect[2] = std::min(expect[2], v);
                    expect[3] = std::max(expect[3], v);
                }
            }
            QMpxFramePanel panel;
            panel.setData(m.data(), unsigned(n), 1);
            EXPECT_EQ(panel.mDataMin, expect[0]);
            EXPECT_EQ(panel.mDataMax, expect[1]);
            EXPECT_EQ(panel.mDataMinNonZero, expect[2]);
            EXPECT_EQ(panel.mDataMaxNonZero, expect[3]);
        }
    }
    QMpxFramePanel panel;
    std::vector<double> allNan(6, nan);
    panel.setData(allNan.data(), 3, 2);
    EXPECT_EQ(panel.mDataMin, 1e300);
    EXPECT_EQ(panel.mDataMax, -1e300);
    EXPECT_EQ(panel.mDataMinNonZero, 1e300);
}
