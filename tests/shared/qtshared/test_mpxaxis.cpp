// Axis strips, the colour bar and the short number format of their labels.
#include "qmpxaxis.h"
#include "qrangemgr.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks number texts, label texts and places, and the pixels that QMpxAxis and QMpxColorBar paint
// into a QImage. An axis range is set one-based, shown zero-based in the labels and painted
// one-based again. The colour bar turns a ColorMap into a strip when the map is set, and paint
// later draws from that strip; its five label texts come from minimum, maximum and logScale, and
// their places also from the font and the width.
TEST(NumberText, ShortFormats)
{
    struct Case {
        double value;
        const char* nice;  // 5 significant digits
        const char* eight; // 8 significant digits
    };
    // The digit limit also decides the form: 123456 has six digits, so five significant ones force
    // an exponent while eight keep it plain.
    const Case cases[] = {
        {255, "255", "255"},
        {0.5, "0.5", "0.5"},
        {123456, "1.2346e+05", "123456"},
        {0.1234567, "0.12346", "0.1234567"},
        {0.123456789, "0.12346", "0.12345679"},
        {-1, "-1", "-1"},
        {1e-7, "1e-07", "1e-07"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(doubleToStringNice(c.value), c.nice) << c.value;
        EXPECT_EQ(QRangeMgr::doubleToStringNice(c.value), c.eight) << c.value;
    }
}

TEST(MpxAxis, NewAxesAndRanges)
{
    QMpxAxis x(nullptr, QMpxAxis::XAxis);
    EXPECT_EQ(x.minLabel.text(), QStringLiteral("0"));
    EXPECT_EQ(x.nameLabel.text(), QStringLiteral("X (column number)"));
    EXPECT_EQ(x.maxLabel.text(), QStringLiteral("256"));

    QMpxAxis y(nullptr, QMpxAxis::YAxis);
    EXPECT_EQ(y.nameLabel.text(), QStringLiteral("Y"));
    EXPECT_EQ(y.minimumWidth(), 30);
    y.resize(40, 300);
    // The labels get their places from the layout, so the axis is shown before their y() values
    // are compared.
    y.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&y));
    // Top to bottom: 256, Y, 0.
    EXPECT_LT(y.maxLabel.y(), y.nameLabel.y());
    EXPECT_LT(y.nameLabel.y(), y.minLabel.y());
    EXPECT_EQ(y.maxLabel.text(), QStringLiteral("256"));

    x.setRange(1, 256);
    EXPECT_EQ(x.minLabel.text(), QStringLiteral("0"));
    EXPECT_EQ(x.maxLabel.text(), QStringLiteral("255"));
    // Painted, the numbers are one-based again.
    EXPECT_EQ(x.paintedMin(), QStringLiteral("1"));
    EXPECT_EQ(x.paintedMax(), QStringLiteral("256"));

    x.setName("Zeile ü");
    EXPECT_EQ(x.nameLabel.text(), QString::fromUtf8("Zeile ü"));
}

TEST(MpxAxis, PaintedSizeAndStrip)
{
    QMpxAxis x(nullptr, QMpxAxis::XAxis);
    x.resize(300, 30);
    QFontMetrics fm(x.font());
    EXPECT_EQ(x.getAxisSize(), QSize(300, fm.lineSpacing() + 5));
    QMpxAxis y(nullptr, QMpxAxis::YAxis);
    y.resize(40, 200);
    y.setRange(1, 100000);
    // Only the size across the axis comes from the font; the length is the widget's own. The width
    // is measured on the painted text 100000, not on the zero-based 99999.
    EXPECT_EQ(y.getAxisSize(), QSize(fm.horizontalAdvance(QStringLiteral("100000")) + 5, 200));

    QImage canvas(300, 200, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    {
        // The block ends the painter before the canvas is read.
        QPainter painter(&canvas);
        y.paint(&painter, 0, 0, 40, 200);
        x.paint(&painter, 40, 170, 260, 30);
    }
    int dark = 0;
    for (int yy = 0; yy < canvas.height(); ++yy)
        for (int xx = 0; xx < canvas.width(); ++xx)
            dark += qGray(canvas.pixel(xx, yy)) < 128;
    EXPECT_GT(dark, 20) << "texts were painted";
}

TEST(MpxColorBar, StripAndLabels)
{
    QMpxColorBar bar;
    EXPECT_EQ(bar.minimumHeight(), 30);
    EXPECT_EQ(bar.sizeHint(), QSize(100, 35));
    EXPECT_EQ(bar.getColorbarHeight(), bar.fontMetrics().lineSpacing() + 15);

    ColorMap gray(ColorMap::Gray);
    bar.setColorMap(&gray);
    ASSERT_EQ(bar.strip.size(), QSize(256, 15));
    // The strip has one column for each of 256 colours, so column 200 is grey 200, or C8 in hex.
    // Row 14 is the last of 15, which shows that the colour reaches the bottom.
    EXPECT_EQ(bar.strip.pixel(200, 14), 0xFFC8C8C8u);
    bar.minimum = 0;
    bar.maximum = 1000;
    EXPECT_EQ(bar.labelTexts(), (QList<QString>{"0", "250", "500", "750", "1000"}));
    bar.logScale = true;
    bar.maximum = 10000;
    // On the log scale the quarters are powers, 10000^(1/4) = 10, then 100 and 1000, while the
    // first label stays at the minimum, 0.
    EXPECT_EQ(bar.labelTexts(), (QList<QString>{"0", "10", "100", "1000", "10000"}));
    // A range without width must still give texts; the log scale is still on here.
    bar.minimum = bar.maximum = 5;
    EXPECT_EQ(bar.labelTexts()[2], QStringLiteral("1"));
}

// Labels that would run together in a narrow bar are left out: the ends first, then the
// middle, then the quarters; whatever is placed keeps a space to its neighbours.
TEST(MpxColorBar, LabelsNeverRunTogether)
{
    QMpxColorBar bar;
    // The third case takes its width from this font, so on any machine it has room for the two end
    // labels and little more than two blanks, too little for the middle one.
    const QFontMetrics fm = bar.fontMetrics();
    struct Case {
        double minimum, maximum;
        int width;
        QList<bool> shown;
    } cases[] = {
        {0, 1000, 800, {true, true, true, true, true}},
        {-123456.7, 123456.7, 2000, {true, true, true, true, true}},
        {-123456.7, 123456.7, 2 * fm.horizontalAdvance("-1.2346e+05") + 2 * fm.horizontalAdvance(' '),
         {true, false, false, false, true}},
        {-123456.7, 123456.7, 60, {true, false, false, false, false}},
    };
    for (const Case& c : cases) {
        bar.minimum = c.minimum;
        bar.maximum = c.maximum;
        const QList<QString> texts = bar.labelTexts();
        const QList<int> lefts = bar.labelLefts(fm, c.width);
        ASSERT_EQ(lefts.size(), 5);
        QList<bool> shown;
        // A left edge below 0 marks a label that is left out.
        for (int left : lefts)
            shown << (left >= 0);
        EXPECT_EQ(shown, c.shown) << c.maximum << " in " << c.width;
        for (int i = 0; i < 5; ++i)
            for (int j = i + 1; j < 5; ++j)
                if (lefts[i] >= 0 && lefts[j] >= 0)
                    EXPECT_GE(lefts[j], lefts[i] + fm.horizontalAdvance(texts[i]) + fm.horizontalAdvance(' '))
                        << i << " and " << j << " in " << c.width;
    }
    // A wide bar keeps the places of the quarter points.
    bar.minimum = 0;
    bar.maximum = 1000;
    const QList<int> lefts = bar.labelLefts(fm, 800);
    // The first label starts at the edge, the middle one is centred on 400 and the last one ends
    // at 800.
    EXPECT_EQ(lefts[0], 0);
    EXPECT_EQ(lefts[2], 400 - fm.horizontalAdvance("500") / 2);
    EXPECT_EQ(lefts[4], 800 - fm.horizontalAdvance("1000"));
}

TEST(MpxColorBar, PaintsNothingWithoutAMap)
{
    QMpxColorBar bar;
    bar.resize(200, 40);
    QImage canvas(200, 40, QImage::Format_RGB32);
    canvas.fill(Qt::green);
    // QImage shares its pixels until one copy is written to, so painting on the canvas leaves this
    // one green.
    const QImage before = canvas;
    {
        QPainter painter(&canvas);
        bar.paint(&painter, 0, 0, 200);
    }
    EXPECT_EQ(canvas, before);

    ColorMap jet(ColorMap::Jet);
    bar.setColorMap(&jet);
    {
        QPainter painter(&canvas);
        bar.paint(&painter, 0, 0, 200);
    }
    EXPECT_EQ(canvas.pixel(0, 5), 0xFF000082u) << "the strip starts with the first colour";
    EXPECT_EQ(canvas.pixel(199, 5), 0xFF830000u) << "and ends with the last";
    // The strip fills rows 0 to 14, so row 15 is the first one below it.
    EXPECT_EQ(canvas.pixel(100, 15), 0xFF000000u) << "base line";

    // This map yields no strip, and setting it must also drop the one left by jet. The last paint
    // has only to cope with a null strip; no pixel is compared after it.
    ColorMap empty(static_cast<ColorMap::DefaultColorMap>(50));
    bar.setColorMap(&empty);
    EXPECT_TRUE(bar.strip.isNull());
    QPainter painter(&canvas);
    bar.paint(&painter, 0, 0, 200);
}

} // namespace
