// Top-level windows that fit the screen they open on. The windows keep their designed sizes
// as the first wish; on a small screen, or one scaled up, they shrink to its available area
// and move inside it, so that their status bars and buttons stay within reach, and what they
// hold beyond it scrolls.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QApplication;
class QWidget;

// The client geometry (without frame) of a window of client geometry `client` and frame
// `frame` that fits `area`: each side of the client no larger than the area less the frame,
// nor smaller than `minimum` unless that too exceeds it; the frame moved inside the area,
// keeping the window where it was as far as it fits. An empty area leaves `client` as it is.
QRect fitClientRect(const QRect& client, const QMargins& frame, const QSize& minimum, const QRect& area);

// Fits the top-level window to the available area of its screen (the screen under its centre,
// else the one it is on). Content whose least size the area cannot hold goes into a scroll
// area, once (a main window's central widget; a dialog's or plain window's layout, its menu bar
// and a status bar at its end staying outside), so that every control keeps its size; a window
// that fits keeps its widgets as they are. Then it lowers a minimum size of the window's own
// that the area cannot hold, shrinks and moves the window. Moves it only when it lies outside, so that a window never placed is still placed by
// the window system. For a window restored from settings, call it after the restore; a window
// shown later is fitted by the application-wide filter anyway. Popups, tooltips, maximized and
// full-screen windows are left as they are. GUI thread only.
void fitWindowToScreen(QWidget* window);

// The size a widget may take inside its window on the window's screen: the screen's available
// area less the frame and less what the window holds beside the widget at present (so asked
// once the layouts have placed the shown window). For a widget whose own minimum is a wish (a
// picture readable at some size) that gives way on a small screen. An invalid size without a
// screen. GUI thread only.
QSize roomOnScreen(const QWidget* widget);

// Sets the widget's minimum size as a wish (a picture readable at that size): where its window
// cannot hold its content on the screen, the fit lowers the wish on each side as far as the
// screen needs, down to the widget's least size (its minimumSizeHint), before the content
// scrolls; on a screen with room the wish holds. GUI thread only.
void setWishedMinimumSize(QWidget* widget, const QSize& size);

// Makes every top-level window of the application fit its screen when it is shown (an event
// filter on the application). A second call, from another copy of this library in a plug-in,
// does nothing. GUI thread only.
void installWindowFit(QApplication* application);
