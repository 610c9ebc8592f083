// The dark frame widget: the user's rotation and mirroring, the axis labels of the visible
// part in every orientation, square pixels, the saved picture; and the colour bar and axis it
// is made of.
#include "ampxframe.h"
#include "guitest.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives AMpxFrame, AMpxColorBar and AMpxAxis through their public members and compares labels,
// stored state, signals and rendered pixels with values worked out by hand. ramp() supplies image
// data that rises from left to right alike in every row, and labels() joins the two end labels of
// an axis so that one comparison covers both. Every test calls guitest::app() before it makes a
// widget, because Qt widgets need an application object.
std::vector<double> ramp(unsigned w, unsigned h)
{
    // Widened before multiplying so that the product is not computed in unsigned int, where it
    // could wrap.
    std::vector<double> v(size_t(w) * h);
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = double(k % w) / (w > 1 ? w - 1 : 1);
    return v;
}

// The start label comes first: left on the horizontal axis, bottom on the vertical one, which is
// the order the expected strings use.
QString labels(const AMpxAxis& axis)
{
    return axis.startLabel.text() + " " + axis.endLabel.text();
}

} // namespace

TEST(MpxFrame, RotationStoresTheImagesAngleAndRetitlesTheAxes)
{
    guitest::app();
    AMpxFrame frame;
    // The stored values are offset from the user's: 180 and mirrored here stand for a user setting
    // of 0 and not mirrored.
    EXPECT_EQ(frame.rotation, 180);
    EXPECT_TRUE(frame.mirrored);
    EXPECT_TRUE(frame.xAxis.isHidden());
    EXPECT_TRUE(frame.yAxis.isHidden());
    EXPECT_TRUE(frame.colorBar.isHidden());
    EXPECT_EQ(frame.colorBar.colorMap, frame.image->colorMap);
    ASSERT_TRUE(frame.image->setData(ramp(4, 2), 4, 2));

    struct Case {
        int user;
        int stored;
        const char* xTitle;
        const char* yTitle;
        QSize displayed;
    };
    // The stored angle is the user's plus 180, brought into 0 to 359: 270 gives 450 and so 90, and
    // -90 gives 90 too. Quarter turns swap the axis titles and turn the 4 by 2 image into 2 by 4.
    const Case cases[] = {
        {90, 270, "Y (row number)", "X", QSize(2, 4)},
        {180, 0, "X (column number)", "Y", QSize(4, 2)},
        {270, 90, "Y (row number)", "X", QSize(2, 4)},
        {-90, 90, "Y (row number)", "X", QSize(2, 4)},
        {0, 180, "X (column number)", "Y", QSize(4, 2)},
    };
    // The angles are absolute: the cases run on one frame, and 180 after 90 has to store 0 rather
    // than add up.
    for (const Case& c : cases) {
        frame.setRotation(c.user);
        EXPECT_EQ(frame.rotation, c.stored) << c.user;
        EXPECT_EQ(frame.image->rotation, c.stored) << c.user;
        EXPECT_EQ(frame.xAxis.titleLabel.text(), c.xTitle) << c.user;
        EXPECT_EQ(frame.yAxis.titleLabel.text(), c.yTitle) << c.user;
        EXPECT_EQ(frame.image->displayedImage.size(), c.displayed) << c.user;
    }

    // The flag is stored inverted. The last case left the stored angle at 180, so the code is a
    // plain 180, without the minus sign of the mirrored state.
    frame.setMirrored(true);
    EXPECT_FALSE(frame.mirrored);
    EXPECT_FALSE(frame.image->mirrored);
    EXPECT_EQ(frame.image->orientationCode(), 180);
}

TEST(MpxFrame, AxesNameTheVisibleColumnsAndRowsInEachOrientation)
{
    guitest::app();
    AMpxFrame frame;
    ASSERT_TRUE(frame.image->setData(ramp(100, 100), 100, 100));
    // Built from two corners, which QRect treats as inclusive: columns 10 to 50 and rows 20 to 60,
    // the very numbers the labels show.
    const QRect zoom(QPoint(10, 20), QPoint(50, 60));
    struct Case {
        const char* name;
        int userRotation;
        bool userMirrored;
        int code;
        const char* horizontal; // left, right
        const char* vertical;   // bottom, top
    };
    // The code is the stored angle, negative while the stored mirror flag is set. A mirrored 0 is
    // -360, since -0 could not be told from 0. At a quarter turn the horizontal axis carries the
    // rows, hence "20 60" there and the columns on the vertical axis.
    const Case cases[] = {
        {"construction", 0, false, -180, "10 50", "20 60"},
        {"mirrored", 0, true, 180, "50 10", "20 60"},
        {"turned 180 and mirrored", 180, true, 0, "10 50", "60 20"},
        {"turned 180", 180, false, -360, "50 10", "60 20"},
        {"turned 90", 90, false, -270, "20 60", "50 10"},
    };
    for (const Case& c : cases) {
        frame.setRotation(c.userRotation);
        frame.setMirrored(c.userMirrored);
        // Checked first because the expected labels belong to this code; if it differs, comparing
        // them says nothing.
        ASSERT_EQ(frame.image->orientationCode(), c.code) << c.name;
        // A new spy for each case, so the count of 1 covers this call alone.
        QSignalSpy spy(&frame, &AMpxFrame::zoomRectChanged);
        frame.onZoomRectChanged(zoom);
        EXPECT_EQ(labels(frame.xAxis), c.horizontal) << c.name;
        EXPECT_EQ(labels(frame.yAxis), c.vertical) << c.name;
        EXPECT_EQ(frame.zoomRect, zoom) << c.name;
        ASSERT_EQ(spy.count(), 1) << c.name;
        EXPECT_EQ(spy.first().at(0).toRect(), zoom) << c.name;
    }

    // Invalid rectangles are dropped: labels stay, nothing is stored or emitted.
    QSignalSpy spy(&frame, &AMpxFrame::zoomRectChanged);
    const QString before = labels(frame.xAxis) + labels(frame.yAxis);
    // In turn: a negative left, a negative top, a right edge before the left one, and a bottom
    // above the top.
    for (const QRect& bad : {QRect(-1, 0, 10, 10), QRect(0, -3, 10, 10), QRect(QPoint(5, 5), QPoint(2, 9)),
                             QRect(QPoint(5, 5), QPoint(9, 1))}) {
        frame.onZoomRectChanged(bad);
        EXPECT_EQ(labels(frame.xAxis) + labels(frame.yAxis), before);
        EXPECT_EQ(frame.zoomRect, zoom);
    }
    EXPECT_EQ(spy.count(), 0);

    // An orientation outside the table keeps the labels but still reports the rectangle.
    frame.image->rotation = 45;
    frame.onZoomRectChanged(QRect(0, 0, 3, 3));
    EXPECT_EQ(labels(frame.xAxis) + labels(frame.yAxis), before);
    // The spy was still at 0 after the bad rectangles, so this one signal comes from the last
    // call.
    EXPECT_EQ(spy.count(), 1);
}

TEST(MpxFrame, SquarePixelsCentreTheImage)
{
    guitest::app();
    AMpxFrame frame;
    // Twice as wide as high, so a square image must leave room at the sides and none above.
    frame.resize(200, 100);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame, 5000));
    ASSERT_TRUE(frame.image->setData(ramp(256, 256), 256, 256));
    frame.zoomOut();
    // The visible part sets the proportions, so it has to be the whole square image before the
    // sizes below hold.
    ASSERT_EQ(frame.image->visibleRect, QRect(0, 0, 256, 256));

    frame.keepAspectRatio(true);
    // The height limits the square to 100; the other 100 pixels of width are split into 50 on the
    // left and 50 on the right.
    EXPECT_EQ(frame.scrollArea.size(), QSize(100, 100));
    EXPECT_EQ(frame.leftSpacer->minimumWidth(), 50);
    EXPECT_EQ(frame.rightSpacer->minimumWidth(), 50);
    EXPECT_EQ(frame.topSpacer->minimumHeight(), 0);
    // The spacers' minimum sizes can be read at once, but the position depends on the layout,
    // which gets its turn in the event loop.
    QTest::qWait(50);
    EXPECT_EQ(frame.scrollArea.geometry(), QRect(50, 0, 100, 100));

    frame.keepAspectRatio(false);
    EXPECT_EQ(frame.leftSpacer->minimumWidth(), 0);
    EXPECT_EQ(frame.rightSpacer->minimumWidth(), 0);
}

TEST(MpxFrame, SavedPictureSizesAndPlaces)
{
    guitest::app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AMpxFrame frame;
    ASSERT_TRUE(frame.image->setData(ramp(16, 16), 16, 16));
    // The reference layout assumes a line spacing of 16 in the colour bar's font.
    bool sixteen = false;
    // Font metrics differ between machines, so a pixel size that gives 16 is searched for. If none
    // does, the fixed 258 by 293 check is skipped and the formulas with ls still apply.
    for (int px = 6; px <= 30 && !sixteen; ++px) {
        QFont f = frame.colorBar.font();
        f.setPixelSize(px);
        if (QFontMetrics(f).lineSpacing() == 16) {
            frame.colorBar.setFont(f);
            sixteen = true;
        }
    }
    // Read after the search, which may have changed the font.
    const int ls = frame.colorBar.fontMetrics().lineSpacing();

    const QByteArray bar = (dir.path() + "/bar.png").toUtf8();
    ASSERT_TRUE(frame.saveToFile(bar.constData(), 256, 256, AMpxFrame::ImageAreaSize, true, false, false));
    QImage picture(QString::fromUtf8(bar));
    ASSERT_FALSE(picture.isNull());
    // One extra pixel on either side makes the width 256 + 2. The height adds a text line, the 15
    // pixel strip, a gap of 4 and the same 2: 293 for a line spacing of 16.
    EXPECT_EQ(picture.size(), QSize(258, 256 + ls + 15 + 4 + 2));
    // The bar sits 4 pixels under the image area whatever the font: 1 + 256 + 1 + 2.
    const int barY = picture.height() - ls - 17;
    EXPECT_EQ(barY, 260);
    if (sixteen) {
        EXPECT_EQ(picture.size(), QSize(258, 293));
    }
    // The ramp runs black to white from left to right inside (1, 1, 256, 256).
    EXPECT_EQ(picture.pixel(0, 100), 0xFF000000u); // the outline
    EXPECT_EQ(qGray(picture.pixel(1, 100)), 0);
    // The image starts at x = 1, so its last column is 256, not 255.
    EXPECT_EQ(qGray(picture.pixel(256, 100)), 255);
    EXPECT_EQ(picture.pixel(100, 257), 0xFFFFFFFFu);
    EXPECT_EQ(picture.pixel(100, barY - 1), 0xFFFFFFFFu);
    // Halfway across the 258 pixels, where a grey strip should be near 127. The wide limits allow
    // for scaling and rounding.
    const QRgb strip = picture.pixel(129, barY);
    EXPECT_EQ(qRed(strip), qGreen(strip));
    EXPECT_GT(qGray(strip), 100);
    EXPECT_LT(qGray(strip), 155);

    const QByteArray plain = (dir.path() + "/plain.png").toUtf8();
    ASSERT_TRUE(frame.saveToFile(plain.constData(), 30, 30, AMpxFrame::ImageAreaSize, false, false, false));
    QImage bare(QString::fromUtf8(plain));
    // Without the colour bar only the extra pixel on either side is added: 30 + 2.
    ASSERT_EQ(bare.size(), QSize(32, 32));
    EXPECT_EQ(qGray(bare.pixel(0, 0)), 0);
    EXPECT_EQ(qGray(bare.pixel(31, 31)), 255);

    const QByteArray whole = (dir.path() + "/whole.png").toUtf8();
    // With WholeSize the numbers are the size of the finished picture, so nothing is added for the
    // parts around the image.
    ASSERT_TRUE(frame.saveToFile(whole.constData(), 300, 200, AMpxFrame::WholeSize, true, true, true));
    EXPECT_EQ(QImage(QString::fromUtf8(whole)).size(), QSize(300, 200));

    // Failures are reported by the return value: an unknown format, a missing directory, a null
    // file name and an empty size.
    EXPECT_FALSE(frame.saveToFile((dir.path() + "/x.nosuchformat").toUtf8().constData(), 10, 10,
                                  AMpxFrame::ImageAreaSize, false, false, false));
    EXPECT_FALSE(frame.saveToFile((dir.path() + "/missing/x.png").toUtf8().constData(), 10, 10,
                                  AMpxFrame::ImageAreaSize, false, false, false));
    EXPECT_FALSE(frame.saveToFile(nullptr, 10, 10, AMpxFrame::ImageAreaSize, false, false, false));
    EXPECT_FALSE(frame.saveToFile((dir.path() + "/empty.png").toUtf8().constData(), 0, 0, AMpxFrame::WholeSize,
                                  false, false, false));
}

TEST(MpxColorBar, FiveLabelsLinearAndLogarithmic)
{
    guitest::app();
    AMpxColorBar bar;
    ColorMap grey(ColorMap::Gray);
    bar.setColorMap(&grey);
    EXPECT_EQ(bar.strip.size(), QSize(256, 15));
    bar.minimum = 0;
    bar.maximum = 100;
    // Five evenly spaced values: the minimum plus 0, 1, 2, 3 and 4 quarters of the range.
    EXPECT_EQ(bar.labelTexts(), (QList<QString>{"0", "25", "50", "75", "100"}));
    bar.logScale = true;
    // The inner labels are powers of the maximum: 100^0.25 = 3.1623, 100^0.5 = 10, 100^0.75 =
    // 31.623. The ends still show the plain minimum and maximum, so the first is 0 and not 1.
    EXPECT_EQ(bar.labelTexts(), (QList<QString>{"0", "3.1623", "10", "31.623", "100"}));
    bar.maximum = 0;
    // Zero has no logarithm; the inner labels fall back to 1 while the ends keep showing 0.
    EXPECT_EQ(bar.labelTexts(), (QList<QString>{"0", "1", "1", "1", "0"}));

    TrackingColorMap tracking;
    bar.setColorMap(&tracking);
    // The strip has one column per colour of the map, so its width changes with the map.
    EXPECT_EQ(bar.strip.width(), int(tracking.getCount()));
    EXPECT_EQ(bar.getColorbarHeight(), bar.fontMetrics().lineSpacing() + 15);
    EXPECT_EQ(bar.sizeHint(), QSize(100, 35));

    // Without a map neither paint nor the paint event draws.
    AMpxColorBar empty;
    QImage canvas(120, 40, QImage::Format_ARGB32);
    // A known fill colour, so that drawing over the probed pixel would show.
    canvas.fill(0xFF336699u);
    {
        QPainter p(&canvas);
        empty.paint(&p, 0, 0, 120);
    }
    EXPECT_EQ(canvas.pixel(10, 5), 0xFF336699u);
}

TEST(MpxAxis, LabelsShowZeroBasedNumbersAndPicturesOneBased)
{
    guitest::app();
    for (AMpxAxis::AxisType type : {AMpxAxis::Horizontal, AMpxAxis::Vertical}) {
        AMpxAxis axis(nullptr, type);
        EXPECT_EQ(labels(axis), "0 256");
        axis.setRange(1, 256);
        // The labels show one less than the range, while startText() and endText() keep the
        // numbers as given.
        EXPECT_EQ(labels(axis), "0 255");
        EXPECT_EQ(axis.startText(), "1");
        EXPECT_EQ(axis.endText(), "256");
        // A null name is allowed and clears the title.
        axis.setName(nullptr);
        EXPECT_EQ(axis.titleLabel.text(), "");
        // The two escaped bytes are one UTF-8 character, so this fails if the name is read as
        // Latin-1.
        axis.setName("T\xc3\xa4tel");
        EXPECT_EQ(axis.titleLabel.text(), QString::fromUtf8("T\xc3\xa4tel"));
        axis.resize(200, 120);

        // The picture holds the one-based numbers where the layout puts them.
        QImage got(220, 140, QImage::Format_RGB32), want(220, 140, QImage::Format_RGB32);
        got.fill(Qt::white);
        want.fill(Qt::white);
        {
            QPainter p(&got);
            axis.paint(&p, 5, 6, 200, 120);
        }
        {
            QPainter p(&want);
            p.setPen(Qt::black);
            p.setFont(axis.font());
            const QFontMetrics fm(axis.font());
            const QString title = axis.titleLabel.text();
            if (type == AMpxAxis::Horizontal) {
                // drawText() takes the baseline, not the top of the text: the top edge 6 plus the
                // font height, less 3.
                const int b = 6 + fm.height() - 3;
                p.drawText(5, b, "1");
                // Right aligned: the text ends at 205, the left edge 5 plus the width 200.
                p.drawText(5 + 200 - fm.horizontalAdvance("256"), b, "256");
                p.drawText(5 + 100 - fm.horizontalAdvance(title) / 2 - 3, b, title);
            } else {
                // The common right edge of the vertical axis's texts, 3 pixels beyond the width of
                // the end number. The end number goes to the top and the start number to the
                // bottom.
                const int e = 5 + fm.horizontalAdvance("256") + 3;
                p.drawText(e - fm.horizontalAdvance("256"), 6 + fm.height(), "256");
                p.drawText(e - fm.horizontalAdvance("1"), 6 + 120, "1");
                p.drawText(e - fm.horizontalAdvance(title), 6 + 60 - fm.height() / 2, title);
            }
        }
        EXPECT_EQ(got, want) << "type " << type;
        if (type == AMpxAxis::Vertical) {
            EXPECT_EQ(axis.getAxisSize(), QSize(QFontMetrics(axis.font()).horizontalAdvance("256") + 5, 120));
            EXPECT_EQ(axis.minimumWidth(), 30);
        } else {
            EXPECT_EQ(axis.getAxisSize(), QSize(200, QFontMetrics(axis.font()).lineSpacing() + 5));
        }
    }
}
