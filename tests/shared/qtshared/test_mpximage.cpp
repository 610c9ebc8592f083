// The pixel image widget: matrices, orientations, coordinate conversions and painting.
#include "qmpximage.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Opaque ARGB with the same level in all three channels, for comparison with QImage::pixel(). The
// level must not exceed 255.
uint32_t gray(uint32_t v)
{
    return 0xFF000000u | (v << 16) | (v << 8) | v;
}

// One orientation with its expected mapping, written out by hand so that the widget's own
// conversions are checked against something independent.
struct Orientation {
    // Equals the rotation for an unmirrored image and its negative for a mirrored one. Rotation 0
    // mirrored is -360, as minus zero could not be told from plain 0.
    int code;
    int rotation;
    bool mirrored;
    // Data pixel shown by picture pixel (j, i) of a w x h picture.
    std::function<QPoint(int j, int i, int w, int h)> data;
};

const std::vector<Orientation>& orientations()
{
    // The formulas take the size of the picture, which is already turned, not that of the matrix.
    // For code 90 a 4 x 3 matrix gives a picture 3 wide, whose pixel (0, 0) shows data (0, 3 - 1 -
    // 0) = (0, 2).
    static const std::vector<Orientation> all = {
        {0, 0, false, [](int j, int i, int, int) { return QPoint(j, i); }},
        {90, 90, false, [](int j, int i, int w, int) { return QPoint(i, w - 1 - j); }},
        {180, 180, false, [](int j, int i, int w, int h) { return QPoint(w - 1 - j, h - 1 - i); }},
        {270, 270, false, [](int j, int i, int, int h) { return QPoint(h - 1 - i, j); }},
        {-360, 0, true, [](int j, int i, int w, int) { return QPoint(w - 1 - j, i); }},
        {-270, 270, true, [](int j, int i, int, int) { return QPoint(i, j); }},
        {-180, 180, true, [](int j, int i, int, int h) { return QPoint(j, h - 1 - i); }},
        {-90, 90, true, [](int j, int i, int w, int h) { return QPoint(h - 1 - i, w - 1 - j); }},
    };
    return all;
}

// A matrix whose value identifies its pixel: 10 * (x + width * y + 1), shown in Gray over
// 0-255 so that every value is its own grey.
void fillIdentifying(QMpxImage& image, unsigned int width, unsigned int height)
{
    // The matrix may have at most 25 pixels, since the last value, 10 times the pixel count, must
    // not exceed 255. For 4 x 3 it is 120.
    std::vector<uint32_t> values(size_t(width) * height);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = uint32_t(10 * (k + 1));
    image.setData(values.data(), width, height);
    // Setting the limits directly does not recolour the picture, so callers have to call redraw()
    // afterwards.
    image.minimum = 0;
    image.maximum = 255;
}

TEST(MpxImage, FreshImageIsBlackWithoutVisiblePart)
{
    QMpxImage image;
    EXPECT_TRUE(image.picture.isNull());
    EXPECT_TRUE(image.visibleRect.isNull());
    EXPECT_EQ(image.orientationCode(), -180);
    image.resize(40, 30);
    // Renders the widget without showing it. The loops use the size of the result rather than 40 x
    // 30, because a scaled display can give more pixels.
    QImage shot = image.grab().toImage();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ASSERT_EQ(shot.pixel(x, y), 0xFF000000u) << x << "," << y;
}

TEST(MpxImage, EveryOrientationCodeShowsTheRightDataPixel)
{
    const unsigned int width = 4, height = 3;
    for (const Orientation& o : orientations()) {
        QMpxImage image;
        image.rotation = o.rotation;
        image.mirrored = o.mirrored;
        ASSERT_EQ(image.orientationCode(), o.code);
        fillIdentifying(image, width, height);
        image.redraw();
        const bool swapped = o.rotation == 90 || o.rotation == 270;
        // A quarter turn swaps the sides, so the 4 x 3 matrix becomes a picture of 3 x 4.
        const int w = int(swapped ? height : width), h = int(swapped ? width : height);
        ASSERT_EQ(image.picture.width(), w) << o.code;
        ASSERT_EQ(image.picture.height(), h) << o.code;
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                QPoint d = o.data(j, i, w, h);
                // The inverse of the numbering in fillIdentifying(): data (0, 2) in a matrix 4
                // wide has the value 10 * (0 + 4 * 2 + 1) = 90. The matrix width is used here, not
                // that of the picture.
                uint32_t expected = gray(uint32_t(10 * (d.x() + int(width) * d.y() + 1)));
                ASSERT_EQ(image.picture.pixel(j, i), expected) << "D " << o.code << " picture " << j << "," << i;
                // The screen point of the picture pixel (zoom 1) gives the same data point.
                QPointF back = image.screenPointToRealPoint(QPointF(j + 0.5, i + 0.5));
                ASSERT_EQ(back.toPoint(), d) << "D " << o.code;
            }
        }
    }
}

TEST(MpxImage, DefaultOrientationShowsRowZeroAtTheBottom)
{
    QMpxImage image;
    std::vector<int32_t> rows(256 * 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            rows[size_t(x + 256 * y)] = y;
    image.setData(rows.data(), 256, 128);
    image.maximum = 255;
    image.redraw();
    ASSERT_EQ(image.picture.size(), QSize(256, 128));
    EXPECT_EQ(image.picture.pixel(10, 127), gray(0)) << "bottom row: data row 0";
    EXPECT_EQ(image.picture.pixel(10, 0), gray(127)) << "top row: data row 127";

    // The picture takes its new size within the call. imageWidth and imageHeight describe the
    // turned picture, while the matrix stays 256 x 128.
    image.setRotation(90);
    EXPECT_EQ(image.picture.size(), QSize(128, 256));
    EXPECT_EQ(image.imageWidth, 128u);
    EXPECT_EQ(image.imageHeight, 256u);
}

TEST(MpxImage, SetDataKeepsOnNullAndDropsAMaskOfAnotherSize)
{
    QMpxImage image;
    const int16_t small[4] = {1, -2, 3, -4};
    image.setData(small, 2, 2);
    ASSERT_TRUE(image.data);
    EXPECT_EQ(image.data[1], -2.0);
    // The image owns the mask and releases it as an array. The mask's size is held in separate
    // fields that have to be set along with it.
    image.mask.reset(new unsigned char[4]{0, 1, 0, 1});
    image.maskWidth = image.maskHeight = 2;

    // The size passed with a null pointer is ignored as well, so matrix, size and mask still
    // belong together.
    image.setData(static_cast<const int16_t*>(nullptr), 7, 7);
    EXPECT_EQ(image.dataWidth, 2u) << "a null pointer changes nothing";
    EXPECT_EQ(image.data[3], -4.0);
    EXPECT_TRUE(image.mask);

    const float same[4] = {0.5f, 1.5f, 2.5f, 3.5f};
    image.setData(same, 2, 2);
    EXPECT_TRUE(image.mask) << "same size keeps the mask";
    EXPECT_EQ(image.data[2], 2.5);

    // Values are stored as double. This last one is 2^40 - 1, too large for 32 bits but below
    // 2^53, so it is kept exactly.
    const uint64_t bigger[6] = {1, 2, 3, 4, 5, 0xFFFFFFFFFFull};
    image.setData(bigger, 3, 2);
    EXPECT_FALSE(image.mask) << "another size drops the mask";
    EXPECT_EQ(image.maskWidth, 0u);
    EXPECT_EQ(image.data[5], double(0xFFFFFFFFFFull));
    EXPECT_EQ(image.picture.size(), QSize(3, 2));

    // Zero sizes give an empty picture that paints nothing and never crashes.
    image.setData(bigger, 0, 5);
    EXPECT_TRUE(image.picture.isNull());
    image.redraw();
}

TEST(MpxImage, RectanglesBetweenDataAndImage)
{
    QMpxImage image;
    std::vector<double> values(100, 0);
    image.setData(values.data(), 10, 10);
    // Both corners are inclusive, so this covers columns 2-4 and rows 3-5.
    const QRect data(QPoint(2, 3), QPoint(4, 5));
    struct Case {
        int rotation;
        bool mirrored;
        QRect expected;
    };
    // On 10 x 10, code -180 flips the rows: 3-5 become 9 - 5 = 4 to 9 - 3 = 6. For code 90 the
    // data row gives the picture column 9 - y, again 4-6, and the data column gives the picture
    // row, 2-4.
    for (const Case& c : {Case{180, true, QRect(QPoint(2, 4), QPoint(4, 6))}, Case{0, false, data},
                          Case{90, false, QRect(QPoint(4, 2), QPoint(6, 4))}}) {
        image.rotation = c.rotation;
        image.mirrored = c.mirrored;
        EXPECT_EQ(image.realRectToRectRotatedMirrored(data, true), c.expected) << image.orientationCode();
    }

    // Every code converts there and back on a matrix that is not square.
    std::vector<double> wide(7 * 4, 0);
    image.setData(wide.data(), 7, 4);
    for (const Orientation& o : orientations()) {
        image.rotation = o.rotation;
        image.mirrored = o.mirrored;
        // The conversion needs the picture size that belongs to the new orientation, and setting
        // the fields alone does not update it. The square matrix above could do without this, as
        // its size is the same when turned.
        image.createImage(7, 4);
        QRect r(QPoint(1, 0), QPoint(5, 2));
        // True converts from data to picture, false from picture to data. The result has to lie
        // inside the turned picture and lead back to the same rectangle.
        QRect inImage = image.realRectToRectRotatedMirrored(r, true);
        EXPECT_TRUE(QRect(0, 0, int(image.imageWidth), int(image.imageHeight)).contains(inImage)) << o.code;
        EXPECT_EQ(image.realRectToRectRotatedMirrored(inImage, false), r) << o.code;
    }

    // Only quarter turns have a conversion; another angle gives a null rectangle.
    image.rotation = 45;
    EXPECT_TRUE(image.realRectToRectRotatedMirrored(data, true).isNull()) << "unknown code";
}

TEST(MpxImage, RectanglesBetweenScreenAndImage)
{
    QMpxImage image;
    std::vector<double> values(100, 0);
    image.setData(values.data(), 10, 10);
    // Different zooms tell the axes apart. The left edge 3 / 2 = 1.5 becomes column 2 and the top
    // 5 / 4 = 1.25 becomes row 1, and 8 screen pixels cover 4 columns or 2 rows. These rectangle
    // conversions stay in picture pixels and do not apply the orientation.
    image.zoomX = 2;
    image.zoomY = 4;
    EXPECT_EQ(image.screenRectToRealRect(QRect(3, 5, 8, 8)), QRect(QPoint(2, 1), QPoint(5, 2)));
    EXPECT_EQ(image.screenRectToRealRect(QRect(0, 0, 100, 100)), QRect(QPoint(0, 0), QPoint(9, 9))) << "clipped";
    EXPECT_EQ(image.realRectToScreenRect(QRect(QPoint(2, 1), QPoint(5, 2))), QRect(QPoint(4, 4), QPoint(11, 11)));

    // A point, unlike a rectangle, is converted to data coordinates and rounded down: (5.9, 3.2) /
    // 2 is (2.95, 1.6), which is picture pixel (2, 1), and row 1 is data row 9 - 1 = 8.
    image.zoomX = image.zoomY = 2;
    // Default orientation: picture row 1 of 10 is data row 8.
    EXPECT_EQ(image.screenPointToRealPoint(QPointF(5.9, 3.2)), QPointF(2, 8));

    // A zoom of zero cannot be divided by, so the result is a null rectangle.
    image.zoomX = 0;
    EXPECT_TRUE(image.screenRectToRealRect(QRect(0, 0, 5, 5)).isNull());
}

TEST(MpxImage, SpecialPixelsTakeTheSpecialColour)
{
    QMpxImage image;
    const uint32_t values[4] = {10, 20, 30, 40};
    image.setData(values, 2, 2);
    image.maximum = 255;
    // Indexed like the matrix, x + width * y, so entry 1 belongs to data (1, 0). It counts as
    // special because it equals specialValue, which is 3 and not simply nonzero.
    image.mask.reset(new unsigned char[4]{0, 3, 0, 0});
    image.maskWidth = image.maskHeight = 2;
    image.specialValue = 3;
    image.redraw();
    // Data (1, 0) is picture (1, 1) with row 0 at the bottom.
    EXPECT_EQ(image.picture.pixel(1, 1), gray(20)) << "special display off";
    image.showSpecialPixels = true;
    image.redraw();
    EXPECT_EQ(image.picture.pixel(1, 1), 0xFF0000FFu);
    EXPECT_EQ(image.picture.pixel(0, 1), gray(10));

    // A mask that does not fit the matrix is not read.
    image.maskWidth = 1;
    image.redraw();
    EXPECT_EQ(image.picture.pixel(1, 1), gray(20));
}

TEST(MpxImage, ZeroStepKeepsThePreviousColours)
{
    QMpxImage image;
    const uint32_t values[2] = {10, 20};
    image.setData(values, 2, 1);
    image.maximum = 255;
    image.redraw();
    // Equal limits leave no step from one colour to the next. The redraw must then keep the
    // colours already in the picture, here 10 and 20, instead of dividing by zero.
    image.minimum = image.maximum = 15;
    image.redraw();
    EXPECT_EQ(image.picture.pixel(0, 0), gray(10));
    EXPECT_EQ(image.picture.pixel(1, 0), gray(20));
}

// A black 20 x 20 picture in a widget of 200 x 200, so one data pixel covers 10 x 10 screen pixels
// and whatever an overlay draws stands out.
class ShownImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<double> zeros(20 * 20, 0);
        image.setData(zeros.data(), 20, 20);
        image.resize(200, 200);
        image.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&image));
        image.redraw();
    }

    QImage shot() { return image.grab().toImage(); }

    QMpxImage image;
};

TEST_F(ShownImage, OverlaysDrawOnlyCompletePairs)
{
    // All screen positions below rest on this zoom. In the default orientation data row y starts
    // at screen y (19 - y) * 10.
    EXPECT_DOUBLE_EQ(image.zoomX, 10);
    QImage plain = shot();
    // Data rectangle (0, 0)-(9, 9) is the lower left quarter of the picture.
    image.overlayRects = {QRect(QPoint(0, 0), QPoint(9, 9)), QRect(QPoint(10, 10), QPoint(19, 19))};
    image.overlayTexts = {QStringLiteral("1\nA7"), QString(), QStringLiteral("no rectangle")};
    QImage drawn = shot();
    EXPECT_NE(plain, drawn);
    // The outline one pixel inside the screen rectangle (0, 100)-(99, 199).
    EXPECT_NE(drawn.pixel(1, 150), plain.pixel(1, 150));
    EXPECT_NE(drawn.pixel(50, 101), plain.pixel(50, 101));
    // The second pair's text is empty: its rectangle (screen (100, 0)-(199, 99)) is still
    // outlined. The third text has no rectangle and is skipped.
    EXPECT_NE(drawn.pixel(101, 50), plain.pixel(101, 50));

    // More rectangles than texts: only the first is drawn.
    image.overlayTexts = {QStringLiteral("x")};
    QImage one = shot();
    EXPECT_NE(one.pixel(1, 150), plain.pixel(1, 150));
    EXPECT_EQ(one.pixel(101, 50), plain.pixel(101, 50));
}

TEST_F(ShownImage, RowAndColumnCursor)
{
    QImage plain = shot();
    image.lineCursorX = 3;
    image.lineCursorY = 5;
    // The cursor position is already valid here, so an unchanged picture shows that the mode, not
    // the position, prevents the drawing.
    image.lineCursorMode = 3;
    EXPECT_EQ(shot(), plain) << "mode 3 draws nothing";
    image.lineCursorMode = 1;
    QImage column = shot();
    // Data column 3 is screen x 30-39 over the whole height.
    EXPECT_EQ(column.pixel(35, 5), 0xFFFFFFFFu);
    EXPECT_EQ(column.pixel(35, 195), 0xFFFFFFFFu);
    EXPECT_EQ(column.pixel(45, 100), 0xFF000000u);
    image.lineCursorMode = 2;
    QImage row = shot();
    // Data row 5 is picture row 14: screen y 140-149.
    EXPECT_EQ(row.pixel(5, 145), 0xFFFFFFFFu);
    EXPECT_EQ(row.pixel(5, 135), 0xFF000000u);
}

TEST_F(ShownImage, GridAndSelections)
{
    image.showGrid = true;
    QImage grid = shot();
    EXPECT_EQ(grid.pixel(10, 5), 0xFF808080u) << "grid line at every picture column";
    // The grid also has a line at x = 100, where the edge of the second selection is checked, so
    // it is switched off first.
    image.showGrid = false;
    image.highlightFirstSelection = true;
    image.setSelectionRects({QRect(QPoint(0, 10), QPoint(4, 19)), QRect(QPoint(10, 0), QPoint(14, 4))});
    ASSERT_EQ(image.selectionScreenRects.size(), 2);
    // Selections are given in data coordinates. Rows 10-19 are picture rows 0-9, hence screen y
    // 0-99, and columns 0-4 give x 0-49.
    EXPECT_EQ(image.selectionScreenRects[0], QRect(QPoint(0, 0), QPoint(49, 99)));
    QImage sel = shot();
    EXPECT_EQ(sel.pixel(0, 50), 0xFFFF0000u) << "first of several selections drawn red";
    // The second selection covers columns 10-14 and rows 0-4, which are picture rows 15-19, so its
    // upper left corner is at (100, 150).
    EXPECT_EQ(sel.pixel(100, 150), 0xFFFFFFFFu) << "others white";
}

} // namespace
