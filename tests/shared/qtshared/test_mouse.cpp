// Zooming, panning, selections, the tooltip and dropped files, driven through the mouse.
#include "qmpxframe.h"

#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shows a frame with a 64 by 64 matrix, sends mouse, drag and leave events to its image, and reads
// the outcome from the frame's signals and the image's own fields. Picture rows count from the top
// and data rows from the bottom, so data row = 63 - picture row throughout. The tests depend on
// SetUp ending in fit mode with the whole matrix visible, because screenOf uses the zoom of the
// moment to turn a pixel into a screen point. A few tests build their own image or frame to see
// how it acts without data.
class MouseOnFrame : public ::testing::Test
{
protected:
    static constexpr unsigned int kSize = 64;

    void SetUp() override
    {
        frame.resize(420, 460);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        // Each value tells its own place, row * 64 + column, so a wrong row or column shows in the
        // value: data (7, 1) holds 71.
        std::vector<uint32_t> values(kSize * kSize);
        for (unsigned int k = 0; k < values.size(); ++k)
            values[k] = k;
        frame.setData(values.data(), kSize, kSize);
        frame.setRange(0, kSize * kSize);
        // Lets pending resize and layout events run, since the zoom read through screenOf depends
        // on the final size.
        QCoreApplication::processEvents();
        image = frame.image;
        ASSERT_EQ(image->visibleRect, QRect(0, 0, int(kSize), int(kSize))) << "fit mode shows the whole picture";
    }

    // Screen point of the centre of picture pixel (j, i).
    QPoint screenOf(double j, double i) const
    {
        // Half a pixel is added to land in the middle: at a zoom of 6, column 3 covers screen 18
        // to 23 and gives int(3.5 * 6) = 21.
        return QPoint(int((j + 0.5) * image->zoomX), int((i + 0.5) * image->zoomY));
    }

    // The modifiers are passed with the release only; press and moves go without. The tests with
    // Control or Shift therefore need the image to look at the keys when the button comes up.
    void drag(QPoint from, QPoint to, Qt::KeyboardModifiers releaseModifiers = {})
    {
        QTest::mousePress(image, Qt::LeftButton, {}, from);
        QTest::mouseMove(image, (from + to) / 2);
        QTest::mouseMove(image, to);
        QTest::mouseRelease(image, Qt::LeftButton, releaseModifiers, to);
    }

    QMpxFrame frame;
    QMpxImage* image = nullptr;
};

TEST_F(MouseOnFrame, ClickWithoutMovementNeverZooms)
{
    QSignalSpy zoom(&frame, &QMpxFrame::zoomRectChanged);
    QSignalSpy clicked(&frame, &QMpxFrame::clicked);
    QPoint p = screenOf(3, 60); // picture row 60 of 64: data row 3
    QTest::mouseClick(image, Qt::LeftButton, {}, p);
    EXPECT_FALSE(image->rubberBand.isValid());
    EXPECT_EQ(image->requestedZoomX, 1);
    EXPECT_EQ(zoom.count(), 0);
    ASSERT_EQ(clicked.count(), 1);
    const QList<QVariant> args = clicked.takeFirst();
    // Column and row are both 3, the row from 63 - 60. The next two arguments are the click's
    // position in the widget, not in the matrix.
    EXPECT_EQ(args[0].toUInt(), 3u);
    EXPECT_EQ(args[1].toUInt(), 3u);
    EXPECT_EQ(args[2].toUInt(), unsigned(p.x()));
    EXPECT_EQ(args[3].toUInt(), unsigned(p.y()));
    EXPECT_EQ(args[4].value<Qt::MouseButton>(), Qt::LeftButton);
    EXPECT_EQ(image->pressPos, QPointF(0, 0)) << "a release returns to idle";
}

TEST_F(MouseOnFrame, DragZoomsIntoTheBand)
{
    QSignalSpy zoom(&frame, &QMpxFrame::zoomRectChanged);
    // Picture columns 8-23 and rows 4-19: data rows 44-59 with row 0 at the bottom.
    drag(screenOf(8, 4) - QPoint(2, 2), screenOf(24, 20) - QPoint(2, 2));
    EXPECT_NE(image->requestedZoomX, 1);
    EXPECT_FALSE(image->rubberBand.isValid());
    ASSERT_GE(zoom.count(), 1);
    QRect shown = zoom.last()[0].toRect();
    // The signal speaks of data rows, so top() is the smaller row number: picture row 19 becomes
    // 63 - 19 = 44 and picture row 4 becomes 59. Each edge may be one pixel off.
    EXPECT_NEAR(shown.left(), 8, 1);
    EXPECT_NEAR(shown.right(), 23, 1);
    EXPECT_NEAR(shown.top(), 44, 1);
    EXPECT_NEAR(shown.bottom(), 59, 1);
    EXPECT_EQ(frame.zoomRect, shown);
    // The axes follow: X shows the columns, Y the rows (zero-based labels).
    EXPECT_EQ(frame.xAxis.minLabel.text().toInt(), shown.left());
    EXPECT_EQ(frame.yAxis.maxLabel.text().toInt(), shown.bottom());
    EXPECT_NEAR(image->visibleRect.width(), 16, 1);
}

TEST_F(MouseOnFrame, ControlDragAddsASelectionWithoutZooming)
{
    QSignalSpy selections(&frame, &QMpxFrame::selectionRectsChanged);
    drag(screenOf(2, 2) - QPoint(2, 2), screenOf(10, 6) - QPoint(2, 2), Qt::ControlModifier);
    EXPECT_EQ(image->requestedZoomX, 1);
    ASSERT_EQ(selections.count(), 1);
    QList<QRect> rects = selections.last()[0].value<QList<QRect>>();
    ASSERT_EQ(rects.size(), 1);
    // Picture columns 2-9, rows 2-5: data rows 58-61.
    EXPECT_EQ(rects[0], QRect(QPoint(2, 58), QPoint(9, 61)));
    // The same band is kept twice, in data pixels and in screen pixels, and both lists must grow
    // and empty together.
    EXPECT_EQ(image->selectionScreenRects.size(), 1);

    image->zoomOnDrag = false;
    drag(screenOf(30, 30), screenOf(40, 40));
    EXPECT_EQ(image->requestedZoomX, 1) << "without zoom on drag every band is a selection";
    EXPECT_EQ(image->selectionRects.size(), 2);

    // A zooming drag clears the selections and says so.
    image->zoomOnDrag = true;
    // Forgets the signals of the two drags above, so that first() below is the one sent by the
    // zooming drag.
    selections.clear();
    drag(screenOf(20, 20), screenOf(40, 40));
    ASSERT_GE(selections.count(), 1);
    EXPECT_TRUE(selections.first()[0].value<QList<QRect>>().isEmpty());
    EXPECT_TRUE(image->selectionRects.isEmpty());
    EXPECT_TRUE(image->selectionScreenRects.isEmpty());
}

TEST_F(MouseOnFrame, ShiftGivesTheBandTheWidgetsAspectRatio)
{
    QSignalSpy selections(&frame, &QMpxFrame::selectionRectsChanged);
    const QPoint from = screenOf(4, 4) - QPoint(2, 2);
    // A wide, flat band: with Shift its height follows the widget's proportions.
    drag(from, from + QPoint(image->width() / 2, 10), Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(selections.count(), 1);
    const QRect band = image->selectionScreenRects.first();
    const double widgetRatio = double(image->height()) / image->width();
    EXPECT_NEAR(double(band.height()) / band.width(), widgetRatio, 0.1);
    const QRect data = image->selectionRects.first();
    // A data pixel is zoomX wide and zoomY high on the screen, so the ratio of rows to columns is
    // the screen ratio times zoomX / zoomY. With zooms of 6 and 7, a square band spans 6/7 as many
    // rows as columns.
    EXPECT_NEAR(double(data.height()) / data.width(), widgetRatio * image->zoomX / image->zoomY, 0.1);
}

TEST_F(MouseOnFrame, RightClickRemovesTheFirstSelectionUnderIt)
{
    const QRect first(QPoint(10, 10), QPoint(30, 30));
    const QRect second(QPoint(20, 20), QPoint(40, 40));
    image->setSelectionRects({first, second});
    // Made after the selections are set, so it counts only what the clicks cause.
    QSignalSpy selections(&frame, &QMpxFrame::selectionRectsChanged);
    // Data (25, 25) is inside both: picture row 63 - 25.
    QTest::mouseClick(image, Qt::RightButton, {}, screenOf(25, 38));
    ASSERT_EQ(selections.count(), 1);
    // The two overlap at (25, 25), yet one click takes away one selection: the earlier in the
    // list.
    EXPECT_EQ(selections.last()[0].value<QList<QRect>>(), QList<QRect>{second});
    EXPECT_EQ(image->selectionRects, QList<QRect>{second});
    EXPECT_EQ(image->selectionScreenRects.size(), 1);

    // Outside every selection nothing changes.
    QTest::mouseClick(image, Qt::RightButton, {}, screenOf(60, 2));
    EXPECT_EQ(selections.count(), 1);
}

TEST_F(MouseOnFrame, DoubleClickResetsToFitMode)
{
    // At 12 screen pixels each, 64 columns need 768, more than the frame's width of 420, so only a
    // part stays visible.
    image->setZoom(12, 12);
    QCoreApplication::processEvents();
    EXPECT_NE(image->visibleRect.width(), int(kSize));
    QSignalSpy zoom(&frame, &QMpxFrame::zoomRectChanged);
    QTest::mouseDClick(image, Qt::LeftButton, {}, QPoint(30, 30));
    // A requested zoom of 1 stands for fit mode, not for one screen pixel per data pixel: the
    // image takes its parent's size, as checked below.
    EXPECT_EQ(image->requestedZoomX, 1);
    EXPECT_EQ(image->requestedZoomY, 1);
    ASSERT_GE(zoom.count(), 1);
    EXPECT_EQ(zoom.last()[0].toRect(), QRect(0, 0, int(kSize), int(kSize)));
    EXPECT_EQ(image->size(), image->parentWidget()->size());

    // The frame's zoomOut is the same reset, and it obeys mouseEnabled.
    image->setZoom(3, 3);
    // With the mouse disabled zoomOut does nothing, so the requested zoom stays at 3 until it is
    // enabled again.
    image->mouseEnabled = false;
    frame.zoomOut();
    EXPECT_EQ(image->requestedZoomX, 3);
    image->mouseEnabled = true;
    frame.zoomOut();
    EXPECT_EQ(image->requestedZoomX, 1);
}

TEST_F(MouseOnFrame, RightButtonPans)
{
    image->setZoom(12, 12);
    QCoreApplication::processEvents();
    QScrollBar* h = frame.scrollArea.horizontalScrollBar();
    QScrollBar* v = frame.scrollArea.verticalScrollBar();
    h->setValue(50);
    v->setValue(60);
    QTest::mousePress(image, Qt::RightButton, {}, QPoint(200, 200));
    EXPECT_TRUE(image->panning);
    QTest::mouseMove(image, QPoint(160, 170));
    // The picture follows the pointer: from (200, 200) to (160, 170) is 40 to the left and 30 up,
    // so the bars go from 50 to 90 and from 60 to 90.
    EXPECT_EQ(h->value(), 90);
    EXPECT_EQ(v->value(), 90);
    // Scrolling has moved the image under the pointer, so the release point is worked out again
    // from the cursor's place on the screen.
    QTest::mouseRelease(image, Qt::RightButton, {}, image->mapFromGlobal(QCursor::pos()));
    EXPECT_FALSE(image->panning);

    // Without mouseEnabled there is no press position, so no pan.
    image->mouseEnabled = false;
    QTest::mousePress(image, Qt::RightButton, {}, QPoint(200, 200));
    QTest::mouseMove(image, QPoint(100, 100));
    EXPECT_EQ(h->value(), 90);
    QTest::mouseRelease(image, Qt::RightButton, {}, QPoint(100, 100));
}

TEST_F(MouseOnFrame, TooltipFollowsTheMouse)
{
    QTest::mouseMove(image, screenOf(5, 63)); // data (5, 0)
    EXPECT_TRUE(image->tooltipLabel->isVisible());
    EXPECT_EQ(image->tooltipLabel->text(), QStringLiteral("[5,0]=5"));
    EXPECT_EQ(image->lineCursorX, 5);
    EXPECT_EQ(image->lineCursorY, 0);

    QTest::mouseMove(image, screenOf(7, 62)); // data (7, 1) = 71
    EXPECT_EQ(image->tooltipLabel->text(), QStringLiteral("[7,1]=71"));

    // Adds the height above the minimum in brackets: 71 - 70 = 1.
    image->tooltipAboveMinimum = true;
    image->minimum = 70;
    image->refreshTooltip();
    EXPECT_EQ(image->tooltipLabel->text(), QStringLiteral("[7,1]=71 (1)"));

    image->tooltipCallback = [](unsigned int x, unsigned int y, intptr_t user, double value) {
        if (user == 0)
            return QString();
        return QStringLiteral("%1/%2/%3/%4").arg(x).arg(y).arg(user).arg(value);
    };
    image->refreshTooltip();
    EXPECT_EQ(image->tooltipLabel->text(), QStringLiteral("[7,1]=71 (1)")) << "an empty text lets the image choose";
    // With user data other than 0 the callback returns a text, which replaces the whole default
    // one: column 7, row 1, user data 42, value 71.
    image->tooltipUserData = 42;
    image->refreshTooltip();
    EXPECT_EQ(image->tooltipLabel->text(), QStringLiteral("7/1/42/71"));

    QSignalSpy left(&frame, &QMpxFrame::mouseLeave);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(image, &leave);
    EXPECT_EQ(left.count(), 1);
    EXPECT_FALSE(image->tooltipLabel->isVisible());
    // A position outside the image marks that no pointer is there; (0, 0) would be a real pixel.
    EXPECT_EQ(image->mousePos, QPointF(-1, -1));
}

TEST(MpxTooltip, ValuesBelowTheMinimumAndEmptyMatrices)
{
    QMpxImage image;
    const float values[4] = {1.5f, 1.5f, 1.5f, 1.5f};
    image.setData(values, 2, 2);
    // The value 1.5 lies below this minimum; the bracket stops at 0 instead of showing -0.5.
    image.minimum = 2;
    image.tooltipAboveMinimum = true;
    // The top row of a matrix of two rows is data row 1, hence [0,1].
    image.mousePos = QPointF(0.5, 0.5);
    image.refreshTooltip();
    EXPECT_EQ(image.tooltipLabel->text(), QStringLiteral("[0,1]=1.5 (0)"));

    QMpxImage empty;
    // Without a matrix no position can be looked up, so even (30, 40) is shown as column 0, row 0
    // and value 0.
    empty.mousePos = QPointF(30, 40);
    empty.refreshTooltip();
    EXPECT_EQ(empty.tooltipLabel->text(), QStringLiteral("[0,0]=0"));
}

TEST_F(MouseOnFrame, DroppedFilesBecomePaths)
{
    QSignalSpy dropped(&frame, &QMpxFrame::dropFiles);
    QMimeData mime;
    // The blank in the second name must arrive as a blank and not as an escape, because the signal
    // carries paths, not URLs.
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl::fromLocalFile(QStringLiteral("/tmp/b c.bin"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(image, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(image, &drop);
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.last()[0].value<QList<QString>>(),
              (QList<QString>{QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b c.bin")}));

    QMimeData text;
    text.setText(QStringLiteral("not a file"));
    // Text without URLs sends no signal at all, rather than one with an empty list, so the count
    // stays at 1.
    QDropEvent other(QPointF(10, 10), Qt::CopyAction, &text, Qt::LeftButton, {});
    QCoreApplication::sendEvent(image, &other);
    EXPECT_EQ(dropped.count(), 1);
}

TEST_F(MouseOnFrame, EmptyZoomRectangleChangesNothing)
{
    image->setZoom(2, 2);
    QRect before = image->visibleRect;
    QSignalSpy about(image, &QMpxImage::zoomRectAboutToChange);
    // No width, no height and a default QRect: each must be turned away before
    // zoomRectAboutToChange is sent, since a zoom worked out from it would divide by zero.
    frame.setZoomRect(QRect(5, 5, 0, 10));
    frame.setZoomRect(QRect(5, 5, 10, 0));
    frame.setZoomRect(QRect());
    EXPECT_EQ(about.count(), 0);
    EXPECT_EQ(image->requestedZoomX, 2);
    EXPECT_EQ(image->visibleRect, before);

    frame.setZoomRect(QRect(0, 0, 16, 16));
    EXPECT_EQ(about.count(), 1);
    // Sixteen columns fill the parent's width, so a parent 400 wide would give a zoom of 25.
    EXPECT_NEAR(image->zoomX, image->parentWidget()->width() / 16.0, 0.5);
}

TEST_F(MouseOnFrame, NoMatrixNoMouse)
{
    // Has a window but never gets setData, unlike the fixture's frame. The press must leave
    // pressPos at its idle value (0, 0), so that the move and the release find no drag to
    // continue.
    QMpxFrame empty;
    empty.resize(200, 200);
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    QSignalSpy clicked(&empty, &QMpxFrame::clicked);
    QTest::mousePress(empty.image, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(empty.image, QPoint(80, 80));
    QTest::mouseRelease(empty.image, Qt::LeftButton, {}, QPoint(80, 80));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_FALSE(empty.image->rubberBand.isValid());
    EXPECT_EQ(empty.image->pressPos, QPointF(0, 0));
}

} // namespace
