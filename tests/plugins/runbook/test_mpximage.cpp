// The dark pixel image: the eight orientations, the colouring rule with its range colours,
// mask, gamma and log scale, the drag rectangles, the right-click removal of a selection, the
// pointer label, and what the image does with input it cannot show.
#include "ampximage.h"
#include "guitest.h"

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

// A quiet NaN compares unequal to everything, itself included, so the tests use it only as an
// input value and check the pixel it leads to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// No test sets these three colours on the image, so they are what AMpxImage uses by default: green
// below the range, red above it and for NaN, blue for masked pixels.
constexpr uint32_t kGreen = 0xFF00FF00u, kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;

// Builds the opaque ARGB value that entry k of the grey map is expected to have. k must stay
// within 0 ... 255, because a larger number would spill into the neighbouring channel.
uint32_t grey(unsigned k)
{
    return 0xFF000000u | (k << 16) | (k << 8) | k;
}

struct Code {
    int rotation;
    bool mirrored;
    // The rotation itself, negated when mirrored. A mirrored rotation of 0 is written as -360,
    // because -0 could not be told from the plain 0.
    int code;
    // Data pixel shown at displayed (j, i) of a W x H displayed image, written out from the
    // orientation table.
    std::function<QPoint(int j, int i, int W, int H)> data;
};

const std::vector<Code>& codes()
{
    // W and H are the displayed size, so at 90 and 270 degrees they are the data size swapped.
    // Example for 90 on 3 x 2 data, shown as 2 x 3: displayed (0, 0) gives column 0 and row 2 - 1
    // - 0 = 1, the first value of the second data row.
    static const std::vector<Code> table = {
        {0, false, 0, [](int j, int i, int, int) { return QPoint(j, i); }},
        {90, false, 90, [](int j, int i, int W, int) { return QPoint(i, W - 1 - j); }},
        {180, false, 180, [](int j, int i, int W, int H) { return QPoint(W - 1 - j, H - 1 - i); }},
        {270, false, 270, [](int j, int i, int, int H) { return QPoint(H - 1 - i, j); }},
        {0, true, -360, [](int j, int i, int W, int) { return QPoint(W - 1 - j, i); }},
        {270, true, -270, [](int j, int i, int, int) { return QPoint(i, j); }},
        {180, true, -180, [](int j, int i, int, int H) { return QPoint(j, H - 1 - i); }},
        {90, true, -90, [](int j, int i, int W, int H) { return QPoint(H - 1 - i, W - 1 - j); }},
    };
    return table;
}

// Makes the application before any widget member of a fixture is built.
struct AppFirst {
    AppFirst() { guitest::app(); }
};

// An image in orientation 0 with one row of values, the grey map and the range 0 ... 255.
struct Row {
    explicit Row(std::vector<double> v)
    {
        // The fields are written directly, which rebuilds nothing. They have to be set before
        // setData, which creates the displayed image for the orientation and colours it with the
        // range found at that moment.
        image.rotation = 0;
        image.mirrored = false;
        image.minimum = 0;
        image.maximum = 255;
        EXPECT_TRUE(image.setData(v, unsigned(v.size()), 1));
    }
    // Reads the finished image and not the data, so after changing a field of the image a test has
    // to call redraw() before it looks here.
    uint32_t at(int j) const { return image.displayedImage.pixel(j, 0); }
    // Members are built in the order they are declared, so this one has to stay above the image:
    // Qt aborts when a widget is constructed without an application.
    AppFirst app;
    AMpxImage image;
};

void sendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The buttons held during the event. A release reports none, a move with LeftButton is a drag,
    // and a move with NoButton is plain hovering.
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    // Qt names no causing button for a move, only the held ones, so the button given by the caller
    // goes into the held set alone.
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), type == QEvent::MouseMove ? Qt::NoButton : button,
                  held, modifiers);
    // sendEvent delivers before it returns, so the event may live on the stack and the caller can
    // check the result on its next line.
    QApplication::sendEvent(w, &e);
}

// An image of width x height data pixels shown at scale 1 inside a host of the same size, in
// orientation 0 unless asked otherwise.
struct Shown {
    Shown(unsigned width, unsigned height, bool upright = true)
    {
        image = new AMpxImage(&host);
        // Without this the image keeps the orientation of its construction, 180 and mirrored,
        // where data row 0 is at the bottom.
        if (upright) {
            image->rotation = 0;
            image->mirrored = false;
        }
        std::vector<double> v(size_t(width) * height);
        for (size_t k = 0; k < v.size(); ++k)
            v[k] = double(k % 256);
        image->maximum = 255;
        EXPECT_TRUE(image->setData(v, width, height));
        // Host and image get exactly the data size, which makes one widget pixel one data pixel.
        // The mouse tests depend on this when they compare widget positions with data rectangles,
        // so the scale is checked below.
        host.resize(int(width), int(height));
        image->setGeometry(0, 0, int(width), int(height));
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host, 5000));
        EXPECT_DOUBLE_EQ(image->scaleX, 1.0);
        EXPECT_DOUBLE_EQ(image->scaleY, 1.0);
    }
    AppFirst app;
    QWidget host;
    // Owned by the host as its child. The members are destroyed in reverse order, so the host and
    // this image go before the application helper.
    AMpxImage* image = nullptr;
};

} // namespace

TEST(MpxImageOrientation, EveryCodeShowsTheDataPixelTheTableNames)
{
    guitest::app();
    // Width and height differ on purpose: a square matrix would not reveal a swapped size at 90
    // and 270 degrees.
    const unsigned dw = 3, dh = 2;
    std::vector<double> v(dw * dh);
    // Six different values, 0 to 50, so that each displayed pixel tells which data pixel it came
    // from.
    for (unsigned k = 0; k < v.size(); ++k)
        v[k] = 10.0 * k;
    for (const Code& c : codes()) {
        AMpxImage image;
        image.rotation = c.rotation;
        image.mirrored = c.mirrored;
        image.maximum = 255;
        ASSERT_TRUE(image.setData(v, dw, dh));
        EXPECT_EQ(image.orientationCode(), c.code);
        const bool swap = c.rotation == 90 || c.rotation == 270;
        const int W = int(swap ? dh : dw), H = int(swap ? dw : dh);
        ASSERT_EQ(image.displayedImage.size(), QSize(W, H)) << c.code;
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j) {
                const QPoint d = c.data(j, i, W, H);
                const unsigned index = unsigned(d.x()) + unsigned(d.y()) * dw;
                EXPECT_EQ(image.displayedImage.pixel(j, i), grey(10 * index))
                    << "code " << c.code << " at " << j << "," << i;
                // The point asked for is the centre of the displayed pixel, half a pixel from its
                // edges, so rounding at a border cannot decide the result. The answer is the
                // whole-numbered data pixel.
                EXPECT_EQ(image.screenPointToRealPoint(QPointF(j + 0.5, i + 0.5)), QPointF(d))
                    << "code " << c.code << " at " << j << "," << i;
            }
    }
}

TEST(MpxImageOrientation, RectanglesRoundTripForEveryCode)
{
    guitest::app();
    // A part of the image, the whole of it, and the single pixel in the last corner, where an
    // offset of one would leave the 5 x 3 data.
    const QRect rects[] = {QRect(QPoint(1, 0), QPoint(3, 1)), QRect(0, 0, 5, 3), QRect(4, 2, 1, 1)};
    for (const Code& c : codes()) {
        AMpxImage image;
        image.rotation = c.rotation;
        image.mirrored = c.mirrored;
        ASSERT_TRUE(image.setData(std::vector<double>(15, 0.0), 5, 3));
        for (const QRect& r : rects) {
            // With true the rectangle goes from data to displayed coordinates, with false it goes
            // back.
            const QRect shown = image.realRectToRectRotatedMirrored(r, true);
            EXPECT_EQ(image.realRectToRectRotatedMirrored(shown, false), r) << "code " << c.code;
            // The displayed corner pixels are the data corners the table names.
            const bool swap = c.rotation == 90 || c.rotation == 270;
            const int W = swap ? 3 : 5, H = swap ? 5 : 3;
            // right() and bottom() of a QRect are the last pixels inside it, so both corners can
            // be looked up in the table. Turning may exchange them, hence the minimum and maximum
            // below. For code 180, data (1,0)-(3,1) is shown at (1,1)-(3,2), whose corners map
            // back to (3,1) and (1,0).
            const QPoint a = c.data(shown.left(), shown.top(), W, H);
            const QPoint b = c.data(shown.right(), shown.bottom(), W, H);
            EXPECT_EQ(QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                            QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y()))),
                      r)
                << "code " << c.code;
        }
    }
}

TEST(MpxImageOrientation, ConstructionShowsRowZeroAtTheBottomAndRotation90Transposes)
{
    guitest::app();
    AMpxImage image;
    EXPECT_EQ(image.rotation, 180);
    EXPECT_TRUE(image.mirrored);
    EXPECT_EQ(image.orientationCode(), -180);
    image.maximum = 255;
    // 3 x 2: row 0 holds 0, 1, 2 and row 1 holds 3, 4, 5 (times 10).
    ASSERT_TRUE(image.setData({0, 10, 20, 30, 40, 50}, 3, 2));
    ASSERT_EQ(image.displayedImage.size(), QSize(3, 2));
    EXPECT_EQ(image.displayedImage.pixel(0, 1), grey(0));
    EXPECT_EQ(image.displayedImage.pixel(2, 1), grey(20));
    EXPECT_EQ(image.displayedImage.pixel(0, 0), grey(30));

    AMpxImage turned;
    turned.mirrored = false;
    turned.maximum = 255;
    ASSERT_TRUE(turned.setData({0, 10, 20, 30, 40, 50, 60, 70}, 4, 2));
    // Unlike writing the field, setRotation rebuilds the displayed image: the size changes from 4
    // x 2 to 2 x 4 with no further call.
    turned.setRotation(90);
    ASSERT_EQ(turned.displayedImage.size(), QSize(2, 4));
    // Displayed row i is data column i, and displayed column j is data row 1 - j. The top left
    // pixel is therefore index 0 + 1 * 4 = 4, with the value 40.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_EQ(turned.displayedImage.pixel(j, i), grey(10 * unsigned(i + (1 - j) * 4))) << j << "," << i;
}

TEST(MpxImageColouring, TableIndicesAndRangeColours)
{
    struct Case {
        const char* name;
        double value;
        bool under, over;
        uint32_t expected;
    };
    // With the range 0 ... 255 the table index equals the rounded value. The limits belong to the
    // range, so the minimum keeps its grey even with both range colours switched on. NaN is
    // treated like a value above the range: the last colour, or the over colour when that is in
    // use.
    const Case cases[] = {
        {"127.4 rounds down", 127.4, false, false, grey(127)},
        {"127.5 rounds up", 127.5, false, false, grey(128)},
        {"maximum", 255, false, false, grey(255)},
        {"minimum", 0, true, true, grey(0)},
        {"above, no colour", 256, false, false, grey(255)},
        {"above, over colour", 256, false, true, kRed},
        {"below, no colour", -1, false, false, grey(0)},
        {"below, under colour", -1, true, false, kGreen},
        {"NaN, no colour", kNaN, false, false, grey(255)},
        {"NaN, over colour", kNaN, false, true, kRed},
    };
    for (const Case& c : cases) {
        Row row({c.value});
        row.image.useUnderColor = c.under;
        row.image.useOverColor = c.over;
        row.image.redraw();
        EXPECT_EQ(row.at(0), c.expected) << c.name;
    }
}

TEST(MpxImageColouring, MaskNaNAndAnInvertedRange)
{
    Row row({kNaN, 100, 100, kNaN});
    // Entries equal to maskedValue are the masked ones. The four pixels cover each pairing: NaN
    // masked, number masked, number unmasked, NaN unmasked.
    row.image.mask = {1, 1, 0, 0};
    row.image.maskedValue = 1;
    row.image.useMask = true;
    row.image.redraw();
    // NaN wins over the mask.
    EXPECT_EQ(row.at(0), grey(255));
    EXPECT_EQ(row.at(1), kBlue);
    EXPECT_EQ(row.at(2), grey(100));
    row.image.useOverColor = true;
    // Repeats the NaN check with a gamma set, since the gamma changes how the index is computed
    // but must not change where NaN goes.
    row.image.gamma = 1;
    row.image.redraw();
    EXPECT_EQ(row.at(0), kRed);
    EXPECT_EQ(row.at(3), kRed);

    // Minimum above maximum: transparent black, except NaN and masked pixels.
    row.image.minimum = 200;
    row.image.maximum = 100;
    row.image.redraw();
    EXPECT_EQ(row.at(0), kRed);
    EXPECT_EQ(row.at(1), kBlue);
    EXPECT_EQ(row.at(2), 0u);
    // Pixel 1 was blue only because of the mask. Without it the pixel falls under the rule for the
    // inverted range and becomes transparent as well.
    row.image.useMask = false;
    row.image.redraw();
    EXPECT_EQ(row.at(1), 0u);
    EXPECT_EQ(row.at(2), 0u);

    // A mask of another size than the data is not used.
    row.image.minimum = 0;
    row.image.maximum = 255;
    row.image.gamma = 0;
    row.image.useMask = true;
    // Two entries for four values. Entry 1 would mask pixel 1 if it were read, so the grey there
    // shows that the whole mask is ignored.
    row.image.mask = {1, 1};
    row.image.redraw();
    EXPECT_EQ(row.at(1), grey(100));
}

TEST(MpxImageColouring, GammaAndLogScale)
{
    Row gammaRow({127.5, 255, 0});
    gammaRow.image.gamma = 1; // power 2
    gammaRow.image.redraw();
    // 127.5 is half of the range, and 0.5 squared is 0.25. 0.25 * 255 = 63.75 is cut to 63, where
    // rounding would give 64.
    EXPECT_EQ(gammaRow.at(0), grey(unsigned(0.25 * 255)));
    EXPECT_EQ(gammaRow.at(1), grey(255));
    EXPECT_EQ(gammaRow.at(2), grey(0));
    gammaRow.image.gamma = -1; // power 1, but truncated
    gammaRow.image.redraw();
    EXPECT_EQ(gammaRow.at(0), grey(127));
    gammaRow.image.gamma = 0;
    gammaRow.image.redraw();
    // With gamma 0 the index is rounded, so 127.5 gives 128. The gamma of -1 above gives 127 for
    // the same value.
    EXPECT_EQ(gammaRow.at(0), grey(128));

    // Log scale from a minimum of 0 (its logarithm taken as 0) to 1000: three decades.
    Row logRow({0, 0.5, 1, 10, 100, 1000});
    logRow.image.logScale = true;
    logRow.image.maximum = 1000;
    // The under colour is on to show that 0 and 0.5 do not count as below the range, although the
    // logarithm of 0.5 is negative.
    logRow.image.useUnderColor = true;
    logRow.image.redraw();
    EXPECT_EQ(logRow.at(0), grey(0));
    // Less than one above the minimum: a negative index, clamped to the first colour.
    EXPECT_EQ(logRow.at(1), grey(0));
    EXPECT_EQ(logRow.at(2), grey(0));
    // Three decades share 255 steps, which makes 85 for each: 10 is at 85, 100 at 170 and 1000 at
    // 255.
    EXPECT_EQ(logRow.at(3), grey(85));
    EXPECT_EQ(logRow.at(4), grey(170));
    EXPECT_EQ(logRow.at(5), grey(255));
    // With a gamma a negative logarithm has no power: the index is not a number.
    logRow.image.gamma = 0.5;
    logRow.image.redraw();
    // An index that is not a number goes to the low end: the under colour, or the first colour
    // without it. A data value of NaN goes to the high end instead, so the two cases must not be
    // merged.
    EXPECT_EQ(logRow.at(1), kGreen);
    logRow.image.useUnderColor = false;
    logRow.image.redraw();
    EXPECT_EQ(logRow.at(1), grey(0));
    EXPECT_EQ(logRow.at(5), grey(255));
}

TEST(MpxImageColouring, LogIndicesOutsideTheTableAreClamped)
{
    // A minimum above 0 gives indices past the end of the table.
    Row above({100, 50});
    above.image.logScale = true;
    above.image.minimum = 10;
    above.image.maximum = 100;
    above.image.redraw();
    EXPECT_EQ(above.at(0), grey(255));
    EXPECT_EQ(above.at(1), grey(255));

    // A negative minimum has no logarithm: every index is not a number.
    Row negative({50, 0});
    negative.image.logScale = true;
    negative.image.minimum = -10;
    negative.image.maximum = 100;
    negative.image.redraw();
    // 50 lies well inside the range, yet it takes the first colour, because here the index and not
    // the value is NaN.
    EXPECT_EQ(negative.at(0), grey(0));
    negative.image.useUnderColor = true;
    negative.image.redraw();
    EXPECT_EQ(negative.at(0), kGreen);
}

TEST(MpxImageColouring, NothingIsWrittenWhenThereIsNothingToColour)
{
    struct Change {
        const char* name;
        std::function<void(AMpxImage&)> apply;
    };
    // Each change alone has to stop redraw() before it writes a pixel. In the log case the minimum
    // 0 counts as logarithm 0 and the logarithm of 1 is 0 too, so the step would divide by zero.
    // An equal range leaves the pixels alone, unlike an inverted one, which makes them
    // transparent.
    const Change changes[] = {
        {"equal range", [](AMpxImage& im) { im.minimum = im.maximum = 5; }},
        {"log step 0", [](AMpxImage& im) { im.logScale = true, im.minimum = 0, im.maximum = 1; }},
        {"orientation outside the table", [](AMpxImage& im) { im.rotation = 45; }},
        {"values shorter than the data", [](AMpxImage& im) { im.values.resize(1); }},
        {"rotation changed without createImage", [](AMpxImage& im) { im.rotation = 90; }},
        {"empty colour map", [](AMpxImage& im) { im.colorMap->setColors(nullptr, 0), im.colorMap->count = 0; }},
    };
    for (const Change& c : changes) {
        Row fresh({10, 20});
        // The marker colour goes in after Row has already coloured the image. It is no grey and no
        // range colour, so a single written pixel would be noticed.
        fresh.image.displayedImage.fill(0x12345678u);
        c.apply(fresh.image);
        fresh.image.redraw();
        EXPECT_EQ(fresh.at(0), 0x12345678u) << c.name;
        EXPECT_EQ(fresh.at(1), 0x12345678u) << c.name;
    }
}

TEST(MpxImageData, LoadingRefusesACountThatDoesNotMatchTheSize)
{
    guitest::app();
    AMpxImage image;
    image.maximum = 255;
    ASSERT_TRUE(image.setData({1, 2, 3, 4, 5, 6}, 3, 2));
    image.mask = {0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(image.setData({1, 2, 3}, 2, 2));
    // The count fits the size, but the pointer is null. A null pointer is accepted further down
    // only together with a count of 0.
    EXPECT_FALSE(image.setData(nullptr, 4, 2, 2));
    // 65536 * 65536 is 2 to the power of 32, one more than 32 bits can hold, so the product of the
    // sides must not be trusted to fit an unsigned.
    EXPECT_FALSE(image.setData({1, 2, 3, 4}, 65536, 65536));
    // A refused load changes nothing: the size, the values and the mask are still those of the
    // last successful one.
    EXPECT_EQ(image.dataWidth, 3u);
    EXPECT_EQ(image.values.size(), 6u);
    EXPECT_EQ(image.mask.size(), 6u);
    // A new size drops the mask of the old one.
    ASSERT_TRUE(image.setData({1, 2, 3, 4}, 2, 2));
    EXPECT_TRUE(image.mask.empty());
    EXPECT_EQ(image.displayedImage.size(), QSize(2, 2));

    // An empty matrix shows nothing and takes no clicks.
    ASSERT_TRUE(image.setData(nullptr, 0, 0, 0));
    EXPECT_TRUE(image.displayedImage.isNull());
    QSignalSpy clicks(&image, &AMpxImage::clicked);
    // The widget gets a real size so that the paint and the clicks reach it although it has no
    // image to show.
    image.resize(50, 50);
    image.grab();
    sendMouse(&image, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    sendMouse(&image, QEvent::MouseMove, QPoint(20, 20), Qt::LeftButton);
    sendMouse(&image, QEvent::MouseButtonRelease, QPoint(20, 20), Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_TRUE(image.pointerLabel->isHidden());

    // A displayed size of zero: no image, nothing to colour.
    image.createImage(0, 5);
    EXPECT_TRUE(image.displayedImage.isNull());
    image.redraw();
}

TEST(MpxImageData, AZeroScaleFallsBackInsteadOfDividing)
{
    Shown shown(20, 10);
    AMpxImage* im = shown.image;
    // Only the horizontal scale is zeroed. The vertical one stays 1, which is why the point (5, 5)
    // below still gets the row 5 while its column falls back to 0.
    im->scaleX = 0;
    EXPECT_EQ(im->screenRectToRealRect(QRect(0, 0, 5, 5)), QRect());
    EXPECT_EQ(im->getVisibleRect(), QRect(0, 0, 20, 10));
    EXPECT_EQ(im->screenPointToRealPoint(QPointF(5, 5)), QPointF(0, 5));
    // A zoom of zero or infinity is refused whole. The scale still being 0 afterwards proves it,
    // since an accepted zoom would have computed a new one.
    im->setZoom(0, 1);
    EXPECT_DOUBLE_EQ(im->scaleX, 0);
    im->setZoom(std::numeric_limits<double>::infinity(), 1);
    EXPECT_DOUBLE_EQ(im->scaleX, 0);
    im->setZoomRectRaw(QRect(0, 0, 0, 5));
    EXPECT_DOUBLE_EQ(im->scaleX, 0);
    // There is nothing to compare for the move and the paint; getting past both with a scale of 0
    // is the check.
    sendMouse(im, QEvent::MouseMove, QPoint(5, 5), Qt::NoButton);
    im->grab();
    // A rectangle with size zooms as before.
    im->setZoomRectRaw(QRect(0, 0, 10, 5));
    // The 20 x 10 widget now shows 10 x 5 data pixels, so both scales are 2. This also shows that
    // the image recovers from a scale of 0.
    EXPECT_DOUBLE_EQ(im->scaleX, 2.0);
    EXPECT_DOUBLE_EQ(im->scaleY, 2.0);
}

TEST(MpxImageMouse, ShiftDragFollowsTheWidgetsAspectRatioAndZooms)
{
    Shown shown(200, 100);
    AMpxImage* im = shown.image;
    QSignalSpy zooms(im, &AMpxImage::zoomRectChanged);
    sendMouse(im, QEvent::MouseButtonPress, QPoint(50, 40), Qt::LeftButton, Qt::ShiftModifier);
    sendMouse(im, QEvent::MouseMove, QPoint(90, 50), Qt::LeftButton, Qt::ShiftModifier);
    // The drag is 40 wide and 10 high. With Shift the height follows from the width and the 200 x
    // 100 widget: 40 * 100 / 200 = 20.
    EXPECT_EQ(im->rubberBand, QRect(50, 40, 40, 20));
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(90, 50), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_TRUE(im->rubberBand.isNull());
    // At least one signal is asked for, not exactly one, and the last one has to carry the final
    // rectangle.
    ASSERT_GE(zooms.count(), 1);
    EXPECT_EQ(zooms.last().at(0).toRect(), QRect(50, 40, 40, 20));
    EXPECT_DOUBLE_EQ(im->zoomX, 200.0 / 40);
    EXPECT_DOUBLE_EQ(im->zoomY, 100.0 / 20);

    // Without Shift the drag keeps its own shape.
    im->resetZoom();
    sendMouse(im, QEvent::MouseButtonPress, QPoint(50, 40), Qt::LeftButton);
    sendMouse(im, QEvent::MouseMove, QPoint(90, 50), Qt::LeftButton);
    EXPECT_EQ(im->rubberBand, QRect(50, 40, 40, 10));
}

TEST(MpxImageMouse, CtrlDragAddsSelectionsAndARightClickRemovesTheOneUnderIt)
{
    Shown shown(200, 100);
    AMpxImage* im = shown.image;
    QSignalSpy selections(im, &AMpxImage::selectionRectsChanged);
    sendMouse(im, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::ControlModifier);
    sendMouse(im, QEvent::MouseMove, QPoint(30, 30), Qt::LeftButton, Qt::ControlModifier);
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(30, 30), Qt::LeftButton, Qt::ControlModifier);
    // With dragZooms off a plain left drag selects, just as Ctrl does while it is on. The two
    // selections are made in these two ways.
    im->dragZooms = false;
    sendMouse(im, QEvent::MouseButtonPress, QPoint(100, 50), Qt::LeftButton);
    sendMouse(im, QEvent::MouseMove, QPoint(130, 80), Qt::LeftButton);
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(130, 80), Qt::LeftButton);
    ASSERT_EQ(im->selectionRects.size(), 2);
    // The release point itself is not included: dragging from 10 to 30 selects the 20 pixels 10
    // ... 29.
    EXPECT_EQ(im->selectionRects[0], QRect(10, 10, 20, 20));
    EXPECT_EQ(im->selectionRects[1], QRect(100, 50, 30, 30));
    EXPECT_EQ(selections.count(), 2);

    // Outside both: nothing happens.
    sendMouse(im, QEvent::MouseButtonPress, QPoint(60, 60), Qt::RightButton);
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(60, 60), Qt::RightButton);
    EXPECT_EQ(im->selectionRects.size(), 2);
    EXPECT_EQ(selections.count(), 2);

    // A right press starts panning whatever is under the pointer. The selection is removed on the
    // release, when the pointer has not moved in between.
    sendMouse(im, QEvent::MouseButtonPress, QPoint(110, 60), Qt::RightButton);
    EXPECT_TRUE(im->panning);
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(110, 60), Qt::RightButton);
    EXPECT_FALSE(im->panning);
    ASSERT_EQ(selections.count(), 3);
    const QList<QRect> left = selections.last().at(0).value<QList<QRect>>();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0], QRect(10, 10, 20, 20));
    // The rectangles in widget coordinates have to shrink together with the data rectangles.
    EXPECT_EQ(im->selectionWidgetRects.size(), 1);
}

TEST(MpxImageMouse, SelectionsOnTheConstructionOrientationAreDataRectangles)
{
    Shown shown(200, 100, false);
    AMpxImage* im = shown.image;
    im->dragZooms = false;
    // Displayed rows count from the top; data row 0 is at the bottom.
    sendMouse(im, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    sendMouse(im, QEvent::MouseMove, QPoint(30, 30), Qt::LeftButton);
    sendMouse(im, QEvent::MouseButtonRelease, QPoint(30, 30), Qt::LeftButton);
    ASSERT_EQ(im->selectionRects.size(), 1);
    // Displayed rows 10 ... 29 of 100 are the data rows 99 - 29 = 70 to 99 - 10 = 89. The columns
    // are not reversed in this orientation.
    EXPECT_EQ(im->selectionRects[0], QRect(QPoint(10, 70), QPoint(29, 89)));
}

namespace {

struct LabelCall {
    unsigned column = 0, row = 0;
    uint64_t user = 0;
    double value = 0;
    int calls = 0;
    QString answer;
};
// The label function is a free function without state, so it records its arguments here and takes
// its answer from here. A test resets it first to start from zero calls and an empty answer.
LabelCall g_label;

QString labelFunction(unsigned column, unsigned row, uint64_t user, double value)
{
    g_label.column = column;
    g_label.row = row;
    g_label.user = user;
    g_label.value = value;
    ++g_label.calls;
    return g_label.answer;
}

} // namespace

TEST(MpxImageMouse, PointerLabelTexts)
{
    Shown shown(20, 10);
    AMpxImage* im = shown.image;
    // The values are changed behind the image's back without a redraw. That is enough here,
    // because the label is made from the values and not from the coloured pixels.
    im->values.assign(200, 2.5);
    im->values[3 + 4 * 20] = 10;
    im->minimum = 12;

    sendMouse(im, QEvent::MouseMove, QPoint(3, 4), Qt::NoButton);
    EXPECT_EQ(im->pointerLabel->text(), "[3,4]=10");
    EXPECT_TRUE(im->pointerLabel->isVisible());

    im->showValueAboveMinimum = true;
    sendMouse(im, QEvent::MouseMove, QPoint(3, 4), Qt::NoButton);
    // 10 lies 2 below the minimum of 12, and the part above the minimum is shown as 0 rather than
    // as -2. With a minimum of 2 it becomes 10 - 2 = 8.
    EXPECT_EQ(im->pointerLabel->text(), "[3,4]=10 (0)");
    im->minimum = 2;
    sendMouse(im, QEvent::MouseMove, QPoint(3, 4), Qt::NoButton);
    EXPECT_EQ(im->pointerLabel->text(), "[3,4]=10 (8)");
    im->minimum = 0;
    sendMouse(im, QEvent::MouseMove, QPoint(5, 1), Qt::NoButton);
    EXPECT_EQ(im->pointerLabel->text(), "[5,1]=2.5 (2.5)");
    im->showValueAboveMinimum = false;

    im->labelFunction = labelFunction;
    // A number that needs more than 32 bits, so cutting it anywhere on its way to the function
    // would show.
    im->labelUserData = 0x1234567890ull;
    g_label = LabelCall();
    sendMouse(im, QEvent::MouseMove, QPoint(3, 4), Qt::NoButton);
    EXPECT_EQ(g_label.calls, 1);
    EXPECT_EQ(g_label.column, 3u);
    EXPECT_EQ(g_label.row, 4u);
    EXPECT_EQ(g_label.user, 0x1234567890ull);
    EXPECT_EQ(g_label.value, 10);
    EXPECT_EQ(im->pointerLabel->text(), "[3,4]=10"); // the function said nothing
    g_label.answer = "custom";
    sendMouse(im, QEvent::MouseMove, QPoint(3, 4), Qt::NoButton);
    EXPECT_EQ(im->pointerLabel->text(), "custom");

    // Beyond the data the column and row are clamped to its edge.
    im->labelFunction = nullptr;
    sendMouse(im, QEvent::MouseMove, QPoint(19, 9), Qt::NoButton);
    EXPECT_EQ(im->pointerLabel->text(), "[19,9]=2.5");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(im, &leave);
    EXPECT_TRUE(im->pointerLabel->isHidden());
}

TEST(MpxImageMouse, DropsReportLocalFilesOnlyWithUrls)
{
    Shown shown(20, 10);
    AMpxImage* im = shown.image;
    QSignalSpy drops(im, &AMpxImage::dropFiles);
    QMimeData text;
    text.setText("no files here");
    QDragEnterEvent enterText(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(im, &enterText);
    EXPECT_FALSE(enterText.isAccepted());
    // The drop is sent even though the drag was refused, so the drop handler has to look for URLs
    // itself.
    QDropEvent dropText(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(im, &dropText);
    EXPECT_EQ(drops.count(), 0);

    QMimeData files;
    // The second name contains a space, which a URL may carry encoded. The signal has to deliver
    // plain local paths, in the order of the URLs.
    files.setUrls({QUrl::fromLocalFile("/tmp/a.pmf"), QUrl::fromLocalFile("/tmp/b c.txt")});
    QDragEnterEvent enterFiles(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(im, &enterFiles);
    EXPECT_TRUE(enterFiles.isAccepted());
    QDropEvent dropFiles(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(im, &dropFiles);
    ASSERT_EQ(drops.count(), 1);
    EXPECT_EQ(drops.first().at(0).value<QList<QString>>(), (QList<QString>{"/tmp/a.pmf", "/tmp/b c.txt"}));
}

namespace {

// A Qt message handler is a plain function that can carry no data, so the warnings are gathered in
// a global.
QStringList g_warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings.append(text);
}

} // namespace

TEST(MpxImagePainting, OverlaysTooLargeForTheirRectanglesKeepTheFontSize)
{
    Shown shown(40, 20);
    AMpxImage* im = shown.image;
    // One rectangle far too small for its text, one of zero size with no text, and one with room
    // to spare. Texts and rectangles belong together by index.
    im->overlayRects = {QRect(0, 0, 2, 2), QRect(10, 5, 0, 0), QRect(0, 0, 40, 20)};
    im->overlayTexts = {"a text far too long for two pixels", QString(), "fits"};
    im->grid = true;
    im->lineMode = 1;
    im->pointerColumn = 3;
    g_warnings.clear();
    QtMessageHandler old = qInstallMessageHandler(collect);
    const QImage shot = im->grab().toImage();
    // The former handler goes back before any check, so that later messages are not swallowed by
    // collect().
    qInstallMessageHandler(old);
    // Qt prints a warning when a font is given a size of zero or less, so a font shrunk too far to
    // fit its rectangle would show up here.
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join("; ").toStdString();
    EXPECT_FALSE(shot.isNull());
}
