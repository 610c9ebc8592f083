// The frame widget: orientation in user terms, axis labels, colour maps, masks, aspect ratio
// and saving pictures.
#include "qmpxframe.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <lodepng.h>

#include <vector>

namespace {

// Packs one grey level into an opaque ARGB value as QImage::pixel() returns it. The level must lie
// in 0-255, as a larger one would spill into the neighbouring channel; gray(153) is 0xFF999999.
uint32_t gray(uint32_t v)
{
    return 0xFF000000u | (v << 16) | (v << 8) | v;
}

// Decodes a PNG file with an independent decoder: RGBA bytes, row after row.
struct Png {
    unsigned int width = 0, height = 0;
    std::vector<unsigned char> rgba;

    // The decoder's default output is 8-bit RGBA, so rgba holds four bytes per pixel without row
    // padding, which the index in rgb() relies on. A decoding error is recorded as a test failure
    // but does not stop the test.
    explicit Png(const QString& path)
    {
        unsigned error = lodepng::decode(rgba, width, height, path.toStdString());
        EXPECT_EQ(error, 0u) << lodepng_error_text(error);
    }
    // x and y must lie inside the picture, as nothing checks them. Alpha is dropped and set to
    // opaque, so the result compares directly with gray(). In a file 200 wide, pixel (1, 2) starts
    // at byte (2 * 200 + 1) * 4 = 1604.
    uint32_t rgb(unsigned int x, unsigned int y) const
    {
        const unsigned char* p = &rgba[(size_t(y) * width + x) * 4];
        return 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
};

class FrameTest : public ::testing::Test
{
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    // Each test gets its own fixture object and so its own folder, which goes away with its files
    // when the test ends. File names can therefore repeat between tests.
    QTemporaryDir dir;
};

TEST_F(FrameTest, RotationTitlesTheAxes)
{
    QMpxFrame frame;
    EXPECT_EQ(frame.xAxis.nameLabel.text(), QStringLiteral("X (column number)"));
    EXPECT_EQ(frame.yAxis.nameLabel.text(), QStringLiteral("Y"));
    frame.setRotation(90);
    // The stored angle is the user's angle plus 180, modulo 360: 90 becomes 270, 180 becomes 0 and
    // -90 becomes 90. Tests that read the rotation field must expect the shifted value.
    EXPECT_EQ(frame.rotation, 270);
    EXPECT_EQ(frame.xAxis.nameLabel.text(), QStringLiteral("Y (row number)"));
    EXPECT_EQ(frame.yAxis.nameLabel.text(), QStringLiteral("X"));
    frame.setRotation(180);
    EXPECT_EQ(frame.rotation, 0);
    EXPECT_EQ(frame.image->rotation, 0);
    EXPECT_EQ(frame.xAxis.nameLabel.text(), QStringLiteral("X (column number)"));
    EXPECT_EQ(frame.yAxis.nameLabel.text(), QStringLiteral("Y"));
    frame.setRotation(-90);
    EXPECT_EQ(frame.rotation, 90) << "angles are taken modulo 360";
}

// Which corner of the picture shows data pixel (0, 0), for the user's angle and mirror.
TEST_F(FrameTest, UserOrientationPlacesTheFirstPixel)
{
    // The expected corner follows from the user's settings alone. For angle 270 with mirror the
    // picture is 2 wide and shows data (i, 1 - j), so data (0, 0) appears at j = 1, i = 0.
    struct Case {
        int angle;
        bool mirror;
        QPoint corner; // in a 3 x 2 picture (or 2 x 3 when turned)
    };
    const std::vector<Case> cases = {
        {0, false, QPoint(0, 1)},   // row 0 at the bottom, column 0 at the left
        {0, true, QPoint(2, 1)},    // column 0 at the right
        {180, false, QPoint(2, 0)}, // row 0 at the top, column 0 at the right
        {180, true, QPoint(0, 0)},  // the matrix as stored
        {90, false, QPoint(0, 0)},  // code -270: picture (j, i) shows data (i, j)
        {270, true, QPoint(1, 0)},  // code 90: data (i, w - 1 - j)
    };
    // Only data pixel (0, 0) is bright, so exactly one picture pixel may be white and its place
    // identifies the orientation. The matrix is 3 x 2, not square, so that a forgotten swap of
    // width and height shows up too.
    const uint32_t values[6] = {255, 0, 0, 0, 0, 0};
    for (const Case& c : cases) {
        QMpxFrame frame;
        frame.setRotation(c.angle);
        frame.setMirrored(c.mirror);
        frame.setData(values, 3, 2);
        frame.setRange(0, 255);
        for (int i = 0; i < frame.image->picture.height(); ++i)
            for (int j = 0; j < frame.image->picture.width(); ++j)
                EXPECT_EQ(frame.image->picture.pixel(j, i), gray(QPoint(j, i) == c.corner ? 255 : 0))
                    << "angle " << c.angle << " mirror " << c.mirror << " at " << j << "," << i;
    }
}

TEST_F(FrameTest, AxisLabelsFollowTheOrientation)
{
    // Four different numbers, so that each label can come from one edge of the rectangle only and
    // any mix-up of edges or axes is noticed.
    const int x1 = 2, y1 = 3, x2 = 10, y2 = 20;
    struct Case {
        int angle;
        bool mirror;
        // The frame's mirror flag is the opposite of the image's: an unmirrored frame gives a
        // negative code, the image's sign for mirrored. User angle 90 is stored as 270, hence -270
        // without mirror and 270 with it.
        int code;
        // Expected label values by their place on screen. For code -270 picture pixel (j, i) shows
        // data (i, j), so data y runs from 3 at the left to 20 at the right, and data x from 2 at
        // the top to 10 at the bottom.
        int left, right, bottom, top;
    };
    const std::vector<Case> cases = {
        {0, false, -180, x1, x2, y1, y2},  {0, true, 180, x2, x1, y1, y2},
        {90, false, -270, y1, y2, x2, x1}, {90, true, 270, y1, y2, x1, x2},
        {180, false, -360, x2, x1, y2, y1}, {180, true, 0, x1, x2, y2, y1},
        {270, false, -90, y2, y1, x1, x2}, {270, true, 90, y2, y1, x2, x1},
    };
    for (const Case& c : cases) {
        QMpxFrame frame;
        frame.setRotation(c.angle);
        frame.setMirrored(c.mirror);
        // The labels depend on the code, so a wrong code ends the test here instead of causing
        // four confusing label failures.
        ASSERT_EQ(frame.image->orientationCode(), c.code);
        // The rectangle is in data coordinates and its corners are inclusive. No matrix has been
        // set, so the labels come from the rectangle and the orientation alone.
        frame.onZoomRectChanged(QRect(QPoint(x1, y1), QPoint(x2, y2)));
        SCOPED_TRACE(c.code);
        EXPECT_EQ(frame.xAxis.minLabel.text().toInt(), c.left);
        EXPECT_EQ(frame.xAxis.maxLabel.text().toInt(), c.right);
        EXPECT_EQ(frame.yAxis.minLabel.text().toInt(), c.bottom);
        EXPECT_EQ(frame.yAxis.maxLabel.text().toInt(), c.top);
    }
}

TEST_F(FrameTest, NegativeZoomRectanglesAreIgnored)
{
    QMpxFrame frame;
    frame.onZoomRectChanged(QRect(QPoint(1, 2), QPoint(30, 40)));
    // Attached after the valid rectangle has been set, so that its change is not counted and the
    // expected count starts at zero.
    QSignalSpy spy(&frame, &QMpxFrame::zoomRectChanged);
    // Each rectangle breaks one condition only. The first has width 2 - 5 + 1 = -2 and the second
    // height -2, while the last two have a good size but a negative left or top edge.
    for (QRect bad : {QRect(QPoint(5, 0), QPoint(2, 9)), QRect(QPoint(0, 5), QPoint(9, 2)), QRect(-1, 0, 5, 5),
                      QRect(0, -3, 5, 5)}) {
        frame.onZoomRectChanged(bad);
    }
    EXPECT_EQ(spy.count(), 0);
    // An ignored rectangle must leave the stored one and the labels as they were, not just keep
    // the signal quiet.
    EXPECT_EQ(frame.zoomRect, QRect(QPoint(1, 2), QPoint(30, 40)));
    EXPECT_EQ(frame.xAxis.maxLabel.text(), QStringLiteral("30"));
    // A rectangle of zero width is still a rectangle.
    frame.onZoomRectChanged(QRect(QPoint(4, 4), QPoint(3, 9)));
    // The width here is 3 - 4 + 1 = 0, which is accepted because only sizes below zero are
    // refused.
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(FrameTest, FitModeAxesShowTheWholeMatrix)
{
    QMpxFrame frame;
    frame.resize(400, 400);
    frame.show();
    // The zoom that fits the matrix into the view depends on real widget sizes, so the window has
    // to be on screen and laid out before the labels mean anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    std::vector<uint32_t> values(256 * 256, 1);
    frame.setData(values.data(), 256, 256);
    // Lets pending layout and resize events run, as the labels are read right afterwards.
    QCoreApplication::processEvents();
    EXPECT_EQ(frame.xAxis.minLabel.text(), QStringLiteral("0"));
    EXPECT_EQ(frame.xAxis.maxLabel.text(), QStringLiteral("255"));
    EXPECT_EQ(frame.yAxis.minLabel.text(), QStringLiteral("0"));
    EXPECT_EQ(frame.yAxis.maxLabel.text(), QStringLiteral("255"));
    // Widget coordinates grow downwards, so the label with the larger y is the lower one.
    EXPECT_GT(frame.yAxis.minLabel.y(), frame.yAxis.maxLabel.y()) << "0 at the bottom";
}

// Counts its own destruction, which makes it visible when the frame deletes a map handed to it.
// The counter is only pointed to and must outlive every map that uses it.
class CountedMap : public ColorMap
{
public:
    explicit CountedMap(int* deaths)
        : ColorMap(ColorMap::Hot)
        , deaths_(deaths)
    {
    }
    ~CountedMap() override { ++*deaths_; }

private:
    int* deaths_;
};

TEST_F(FrameTest, ColourMapsAndOwnership)
{
    int deaths = 0; // outlives the frame, whose destructor counts too
    QMpxFrame frame;
    // The values are the two ends of the range 0-767, so the two pixels show the first and the
    // last colour of whichever map is in use.
    const uint32_t values[2] = {0, 767};
    frame.setData(values, 2, 1);
    frame.setRange(0, 767);
    frame.setColorMap(ColorMap::Jet);
    // The bar refers to the image's own map instead of keeping a copy, so both change together.
    EXPECT_EQ(frame.colorBar.colorMap, frame.image->ownColorMap);
    EXPECT_EQ(frame.image->picture.pixel(0, 0), 0xFF000082u);

    auto* custom = new CountedMap(&deaths);
    // From here on the frame owns the map and the test must not delete it. The bar's strip is one
    // pixel wide per colour, 768 for Hot, and the last Hot colour is white.
    frame.setCustomColorMap(custom);
    EXPECT_EQ(frame.image->colorMap, custom);
    EXPECT_EQ(frame.colorBar.colorMap, custom);
    EXPECT_EQ(frame.colorBar.strip.width(), 768);
    EXPECT_EQ(frame.image->picture.pixel(1, 0), 0xFFFFFFFFu);
    frame.setCustomColorMap(custom);
    EXPECT_EQ(deaths, 0) << "the map in use is not destroyed when given again";

    // Null ends the use of the custom map: it is deleted, and image and bar go back to the image's
    // own map. Both pointers have to move, or the bar would be left with a dangling one.
    frame.setCustomColorMap(nullptr);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(frame.image->colorMap, frame.image->ownColorMap);
    EXPECT_EQ(frame.colorBar.colorMap, frame.image->ownColorMap);
    EXPECT_EQ(frame.colorBar.strip.width(), 256);

    frame.setCustomColorMap(new CountedMap(&deaths));
    // Choosing a predefined map also deletes the custom one, which raises the count from 1 to 2.
    frame.setColorMap(ColorMap::Gray);
    EXPECT_EQ(deaths, 2) << "a predefined map replaces the custom one";
    EXPECT_EQ(frame.image->picture.pixel(1, 0), 0xFFFFFFFFu);

    // This map stays alive until the outer frame goes at the end of the test. The third death
    // counted below can therefore only come from the inner frame's map.
    frame.setCustomColorMap(new CountedMap(&deaths));
    {
        // The inner scope destroys this frame before the count is checked.
        QMpxFrame other;
        other.setCustomColorMap(new CountedMap(&deaths));
    }
    EXPECT_EQ(deaths, 3) << "the frame destroys its custom map";
}

TEST_F(FrameTest, LogScaleReachesImageAndBar)
{
    QMpxFrame frame;
    const uint32_t values[2] = {10, 100};
    frame.setData(values, 2, 1);
    frame.setRange(0, 1000);
    // Switched on after the data and the range, so the call itself has to recolour the picture
    // that is read below.
    frame.setLogScale(true);
    EXPECT_TRUE(frame.image->logScale);
    EXPECT_TRUE(frame.colorBar.logScale);
    // The upper limit 1000 has the logarithm 3, so 10 lies at 1/3 and 100 at 2/3 of the scale: 255
    // / 3 = 85 and 170. On a linear scale 10 would be almost black, about 2.
    EXPECT_EQ(frame.image->picture.pixel(0, 0), gray(85));
    EXPECT_EQ(frame.image->picture.pixel(1, 0), gray(170));
}

TEST_F(FrameTest, SpecialMaskOfTheMatrixSizeOnly)
{
    QMpxFrame frame;
    const uint32_t values[4] = {10, 20, 30, 40};
    frame.setData(values, 2, 2);
    frame.setRange(0, 255);
    // Plain fields of the image: setting them draws nothing. They take effect with the redraw that
    // setSpecialMask() causes.
    frame.image->specialValue = 1;
    frame.image->showSpecialPixels = true;
    const unsigned char mask[4] = {1, 0, 0, 0};
    frame.setSpecialMask(mask, 2, 2);
    EXPECT_EQ(frame.image->picture.pixel(0, 1), 0xFF0000FFu) << "data (0, 0) is special";

    // A mask of another size is ignored, but the image is still redrawn.
    frame.image->showSpecialPixels = false;
    // The first two entries are the reverse of the stored mask, so copying even the start of this
    // one would show in the checks of mask[0] and mask[1].
    const unsigned char wrong[9] = {0, 1, 1, 1, 1, 1, 1, 1, 1};
    frame.setSpecialMask(wrong, 3, 3);
    EXPECT_EQ(frame.image->maskWidth, 2u);
    EXPECT_EQ(frame.image->mask[0], 1);
    EXPECT_EQ(frame.image->mask[1], 0);
    // The special display was switched off without a redraw, so the grey of the value 10 can only
    // appear if the refused mask still led to one.
    EXPECT_EQ(frame.image->picture.pixel(0, 1), gray(10));
    frame.setSpecialMask(static_cast<const unsigned char*>(nullptr), 2, 2);
    EXPECT_EQ(frame.image->mask[0], 1) << "a null mask changes nothing";
}

TEST_F(FrameTest, SaveSizesWithAndWithoutDecorations)
{
    QMpxFrame frame;
    // One value everywhere gives one grey everywhere: 6 of 0-10 is 0.6 * 255 = 153. Scaling cannot
    // change it, so the pixel checks do not depend on how the picture is stretched.
    std::vector<uint16_t> values(100 * 50, 6);
    frame.setData(values.data(), 100, 50);
    frame.setRange(0, 10);

    // With ImageAreaSize the numbers give the picture alone, and an outline one pixel wide on each
    // side is added: 200 + 2 by 100 + 2. With WholeSize they give the finished file.
    ASSERT_TRUE(frame.saveToFile(path("area.png").toUtf8().constData(), 200, 100, QMpxFrame::ImageAreaSize, false,
                                 false, false));
    EXPECT_EQ(QImage(path("area.png")).size(), QSize(202, 102));
    ASSERT_TRUE(frame.saveToFile(path("whole.png").toUtf8().constData(), 200, 100, QMpxFrame::WholeSize, false,
                                 false, false));
    EXPECT_EQ(QImage(path("whole.png")).size(), QSize(200, 100));
    // The picture is stretched over the whole file: one grey everywhere.
    Png whole(path("whole.png"));
    // Both corners already have the picture's grey, so an undecorated file of WholeSize has no
    // outline.
    EXPECT_EQ(whole.rgb(0, 0), gray(153));
    EXPECT_EQ(whole.rgb(199, 99), gray(153));

    // Decorations are added around the picture area.
    const int yWidth = frame.yAxis.getAxisSize().width();
    // Height taken by the decorations: the bar with its line of text and 15 pixels more, plus the
    // strip of the horizontal axis. It is computed from the widgets because fonts differ between
    // systems.
    const int band = frame.colorBar.fontMetrics().lineSpacing() + 15 + frame.xAxis.getAxisSize().height();
    ASSERT_TRUE(frame.saveToFile(path("decorated.png").toUtf8().constData(), 200, 100, QMpxFrame::ImageAreaSize,
                                 true, true, true));
    EXPECT_EQ(QImage(path("decorated.png")).size(), QSize(200 + yWidth + 2, 100 + band + 2));
    // The first of the three flags is the colour bar. With the bar alone the file grows by a text
    // line, 15 pixels and 4 more, on top of the outlined 202 x 102.
    ASSERT_TRUE(frame.saveToFile(path("bar.png").toUtf8().constData(), 200, 100, QMpxFrame::ImageAreaSize, true,
                                 false, false));
    EXPECT_EQ(QImage(path("bar.png")).size(), QSize(202, 102 + frame.colorBar.fontMetrics().lineSpacing() + 15 + 4));
    ASSERT_TRUE(frame.saveToFile(path("decorated-whole.png").toUtf8().constData(), 300, 250, QMpxFrame::WholeSize,
                                 true, true, true));
    Png decorated(path("decorated-whole.png"));
    EXPECT_EQ(decorated.width, 300u);
    EXPECT_EQ(decorated.height, 250u);
    // Outline at the left of the picture, the picture inside it, white beyond the axis strip.
    EXPECT_EQ(decorated.rgb(unsigned(yWidth), 50), 0xFF000000u);
    // Ten columns further right is well inside the outline, where the uniform grey of the data
    // must show.
    EXPECT_EQ(decorated.rgb(unsigned(yWidth) + 10, 50), gray(153));
    EXPECT_EQ(decorated.rgb(299, 249), 0xFFFFFFFFu);
}

TEST_F(FrameTest, PaintToPainterDrawsThePictureUnscaled)
{
    QMpxFrame frame;
    // With the range 0-255 every value is its own grey, so each pixel tells which matrix entry it
    // shows. Row 1 holds 150, 200 and 250 and is drawn on top, as row 0 is at the bottom.
    const uint32_t values[6] = {0, 50, 100, 150, 200, 250};
    frame.setData(values, 3, 2);
    frame.setRange(0, 255);
    QImage canvas(10, 10, QImage::Format_RGB32);
    // A colour that no grey picture contains, so pixels left untouched can be told from painted
    // ones.
    canvas.fill(Qt::green);
    {
        // The scope ends the painter, and with it all drawing on the canvas, before pixels are
        // read.
        QPainter painter(&canvas);
        frame.paintToPainter(&painter);
    }
    EXPECT_EQ(canvas.pixel(0, 0), gray(150)) << "top row: data row 1";
    EXPECT_EQ(canvas.pixel(2, 1), gray(100));
    EXPECT_EQ(canvas.pixel(3, 0), 0xFF00FF00u) << "nothing beyond the picture";
}

TEST_F(FrameTest, SaveFailuresAreReported)
{
    QMpxFrame frame;
    const uint32_t values[4] = {1, 2, 3, 4};
    frame.setData(values, 2, 2);
    // Each call has a single reason to fail: a folder that does not exist, an unknown file suffix,
    // no file name, and a width of zero.
    EXPECT_FALSE(frame.saveToFile("/nonexistent-folder/x.png", 20, 20, QMpxFrame::WholeSize, true, true, true));
    EXPECT_FALSE(frame.saveToFile(path("x.unknownformat").toUtf8().constData(), 20, 20, QMpxFrame::WholeSize, false,
                                  false, false));
    EXPECT_FALSE(frame.saveToFile(nullptr, 20, 20, QMpxFrame::WholeSize, false, false, false));
    EXPECT_FALSE(frame.saveToFile(path("empty.png").toUtf8().constData(), 0, 20, QMpxFrame::WholeSize, false, false,
                                  false));
    EXPECT_FALSE(QFile::exists(path("empty.png")));
}

TEST_F(FrameTest, StaticSaveRendersTheMatrixTheRightWayUp)
{
    std::vector<uint32_t> byColumn(256 * 256), byRow(256 * 256);
    for (unsigned int y = 0; y < 256; ++y) {
        for (unsigned int x = 0; x < 256; ++x) {
            // One matrix grows along x and the other along y. The first shows a left-right mix-up,
            // the second an upside-down one, and together they reveal a swap of the axes.
            byColumn[x + 256 * y] = x;
            byRow[x + 256 * y] = y;
        }
    }
    // The static function may use widgets while it works, so their number is compared before and
    // after the two calls.
    const int widgetsBefore = int(QApplication::allWidgets().size());
    // File and matrix have the same size and the range is 0-255, so each file pixel shows one data
    // value unscaled, as its own grey. Unlike the member function, the static one returns 1 or 0.
    ASSERT_EQ(QMpxFrame::saveToFile(byColumn.data(), 256, 256, path("columns.png").toUtf8().constData(), 256, 256,
                                    QMpxFrame::WholeSize, 0, 255, false, false, false, false, false, ColorMap::Gray, 0),
              1);
    ASSERT_EQ(QMpxFrame::saveToFile(byRow.data(), 256, 256, path("rows.png").toUtf8().constData(), 256, 256,
                                    QMpxFrame::WholeSize, 0, 255, false, false, false, false, false, ColorMap::Gray, 0),
              1);
    EXPECT_EQ(int(QApplication::allWidgets().size()), widgetsBefore) << "no widget is left behind";

    Png columns(path("columns.png"));
    Png rows(path("rows.png"));
    ASSERT_EQ(columns.width, 256u);
    ASSERT_EQ(rows.height, 256u);
    for (unsigned int i = 0; i < 256; ++i) {
        for (unsigned int j = 0; j < 256; ++j) {
            ASSERT_EQ(columns.rgb(j, i), gray(j)) << j << "," << i;
            // Data row 0 is the bottom row of the file.
            ASSERT_EQ(rows.rgb(j, i), gray(255 - i)) << j << "," << i;
        }
    }
}

TEST_F(FrameTest, StaticSaveEqualsTheSaveOfAShownFrame)
{
    std::vector<double> values(300 * 40);
    // The remainder 13 does not divide the row length: row 1 starts at 300 % 13 = 1, so
    // neighbouring rows differ and a shift or flip would be seen. The values 11 and 12 also exceed
    // the upper limit of 10.
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = double(k % 13);
    values[0] = 1e9; // over range
    ASSERT_EQ(QMpxFrame::saveToFile(values.data(), 300, 40, path("static.png").toUtf8().constData(), 300, 40,
                                    QMpxFrame::ImageAreaSize, 0, 10, true, true, true, true, false, ColorMap::Jet, 0.5),
              1);

    // A frame on screen in fit mode, set up alike: its axes show the whole matrix as well.
    QMpxFrame frame;
    frame.resize(600, 300);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    // Gamma and the over range display are plain fields that draw nothing when set. Each is set
    // before a call that redraws, the latter before setColorMap(), so the saved picture includes
    // it.
    frame.image->gamma = 0.5;
    frame.setData(values.data(), 300, 40);
    frame.setRange(0, 10);
    frame.image->showOverRange = true;
    frame.setColorMap(ColorMap::Jet);
    QCoreApplication::processEvents();
    // The labels are part of the saved file, so they must name the whole matrix before the two
    // pictures can be equal.
    EXPECT_EQ(frame.xAxis.maxLabel.text(), QStringLiteral("299"));
    EXPECT_EQ(frame.yAxis.maxLabel.text(), QStringLiteral("39"));
    ASSERT_TRUE(frame.saveToFile(path("shown.png").toUtf8().constData(), 300, 40, QMpxFrame::ImageAreaSize, true,
                                 true, true));
    QImage fromStatic(path("static.png"));
    QImage fromShown(path("shown.png"));
    // More than 300 pixels plus the outline proves that the vertical axis is in the file.
    // Otherwise two files that both lacked it would pass as equal.
    EXPECT_GT(fromStatic.width(), 302);
    EXPECT_EQ(fromStatic, fromShown);
}

TEST_F(FrameTest, StaticSaveBadInput)
{
    const int16_t values[4] = {1, 2, 3, 4};
    EXPECT_EQ(QMpxFrame::saveToFile(values, 2, 2, "/nonexistent-folder/y.png", 20, 20, QMpxFrame::WholeSize, 0, 4,
                                    false, false, false, false, false, ColorMap::Gray, 0),
              0);
    // The cast gives the null pointer an element type. The call must return 0 and leave no file
    // behind.
    EXPECT_EQ(QMpxFrame::saveToFile(static_cast<const int16_t*>(nullptr), 2, 2, path("null.png").toUtf8().constData(),
                                    20, 20, QMpxFrame::WholeSize, 0, 4, false, false, false, false, false,
                                    ColorMap::Gray, 0),
              0);
    EXPECT_FALSE(QFile::exists(path("null.png")));
    const uint64_t big[1] = {5};
    EXPECT_EQ(QMpxFrame::saveToFile(big, 1, 1, path("range.png").toUtf8().constData(), 4, 4, QMpxFrame::WholeSize, 9,
                                    2, false, false, false, true, true, ColorMap::Hot, 0),
              1)
        << "low above high still writes a picture";
}

// Shows a frame whose room for the picture is exactly square, so the size of the spacers follows
// from the shape of the matrix alone.
class AspectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frame.resize(500, 500);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        QCoreApplication::processEvents();
        // Make the area beside the axes and the bar square.
        int a = frame.width() - frame.yAxis.width();
        int b = frame.height() - frame.xAxis.height() - frame.colorBar.height();
        // Only the height changes, so the width beside the axis stays as measured. With a = 440
        // and b = 400 the window becomes 540 high, which leaves 440 x 440 for the picture.
        frame.resize(500, 500 + (a - b));
        QCoreApplication::processEvents();
        available = frame.width() - frame.yAxis.width();
        ASSERT_EQ(available, frame.height() - frame.xAxis.height() - frame.colorBar.height());
    }

    QMpxFrame frame;
    // Side of the square in pixels, valid once SetUp() has run.
    int available = 0;
};

TEST_F(AspectTest, WidePictureGetsEqualSpacersAboveAndBelow)
{
    std::vector<uint32_t> values(256 * 128, 3);
    frame.setData(values.data(), 256, 128);
    frame.keepAspectRatio(true);
    QCoreApplication::processEvents();
    EXPECT_GT(frame.topSpacer->minimumHeight(), 0);
    EXPECT_EQ(frame.topSpacer->minimumHeight(), frame.bottomSpacer->minimumHeight());
    EXPECT_EQ(frame.leftSpacer->minimumWidth(), 0);
    // A picture of 2:1 fills the width and half the height, and the two spacers share the rest.
    // For a side of 441 the picture takes lround(220.5) = 221, and (441 - 221) * 0.5 = 110 goes to
    // each.
    EXPECT_EQ(frame.topSpacer->minimumHeight(), int((available - std::lround(available / 2.0)) * 0.5));
    QSize view = frame.scrollArea.size();
    // The tolerance covers the rounding to whole pixels.
    EXPECT_NEAR(double(view.width()) / view.height(), 2.0, 0.05);

    // The spacers go back to zero within the call itself, so no events are processed before the
    // check.
    frame.keepAspectRatio(false);
    EXPECT_EQ(frame.topSpacer->minimumHeight(), 0);
    EXPECT_EQ(frame.bottomSpacer->minimumHeight(), 0);
}

TEST_F(AspectTest, TallPictureGetsEqualSpacersLeftAndRight)
{
    std::vector<uint32_t> values(64 * 256, 3);
    frame.setData(values.data(), 64, 256);
    frame.keepAspectRatio(true);
    QCoreApplication::processEvents();
    // At 1:4 the height is the limit, so the spare room lies at the sides and the upper spacer
    // stays at zero.
    EXPECT_GT(frame.leftSpacer->minimumWidth(), 0);
    EXPECT_EQ(frame.leftSpacer->minimumWidth(), frame.rightSpacer->minimumWidth());
    EXPECT_EQ(frame.topSpacer->minimumHeight(), 0);
}

TEST_F(AspectTest, NoRoomLeavesTheViewAlone)
{
    std::vector<uint32_t> values(256 * 128, 3);
    frame.setData(values.data(), 256, 128);
    frame.keepAspectRatio(true);
    QCoreApplication::processEvents();
    const int before = frame.topSpacer->minimumHeight();
    // A layout normally keeps its window at least as large as its contents need. That has to be
    // lifted, or the resize to 5 x 5 would not take effect.
    frame.layout->setSizeConstraint(QLayout::SetNoConstraint);
    frame.setMinimumSize(0, 0);
    frame.resize(5, 5);
    QCoreApplication::processEvents();
    // With less room than the axes and the bar need, there is no usable size to compute from, so
    // the spacers must keep their last values. The direct call tests this even if the resize did
    // not lead to one.
    frame.ensureAspectRatio();
    EXPECT_EQ(frame.topSpacer->minimumHeight(), before);
    EXPECT_EQ(frame.leftSpacer->minimumWidth(), 0);
}

} // namespace
