/*
 * Draws a bar of numbered buttons that switch tool widgets, and a glossy progress bar that works
 * on its own. A click goes from the button's toggled signal through buttonToggled to showWidget,
 * which shows or hides the widget and unchecks the other checked buttons; a widget's own closed
 * signal comes back through widgetClosed. The lists buttons and widgets run in parallel, so one
 * index names a button and its widget. The text of the badge label decides whether a button has a
 * badge: the size hint and the resize handler both read it.
 */
#include "qfancystatusbar.h"

#include "widgetkit.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace {

const char* const BADGE_UNCHECKED =
    "background-color: #818181; color: white; border-radius: 6; padding-left: 4; padding-right: 4;";
const char* const BADGE_CHECKED =
    "background-color: #e1e1e1; color: #606060; border-radius: 6; padding-left: 4; padding-right: 4;";

} // namespace

// ---------------------------------------------------------------- QFancyToggleButton

QFancyToggleButton::QFancyToggleButton(int id, const QString& text, QWidget* parent)
    : QToolButton(parent), idText(QString::number(id)), text(text), badgeLabel(new QLabel(this))
{
    initKitResources();
    setFocusPolicy(Qt::NoFocus);
    setCheckable(true);
    setFont(QApplication::font());
    // The left 19 pixels of the image are a slice that keeps its width; paintEvent centres the
    // number over it and starts the caption at x = 22.
    setStyleSheet(QStringLiteral(
        "QToolButton { border-image: url(:/qfancytogglebutton/panel_button.png) 2 2 2 19; border-width: 2px 2px "
        "2px 19px; padding-left: -17; padding-right: 4 } QToolButton:checked { border-image: "
        "url(:/qfancytogglebutton/panel_button_checked.png) 2 2 2 19 } QToolButton::menu-indicator { width:0; "
        "height:0 }"));

    QFont badgeFont = QApplication::font();
    badgeFont.setWeight(QFont::Bold);
    badgeFont.setPixelSize(11);
    badgeLabel->setFont(badgeFont);
    badgeLabel->setAlignment(Qt::AlignCenter);
    badgeLabel->setStyleSheet(QString::fromLatin1(BADGE_UNCHECKED));
    badgeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badgeLabel->hide();
}

void QFancyToggleButton::checkStateSet()
{
    QToolButton::checkStateSet();
    badgeLabel->setStyleSheet(QString::fromLatin1(isChecked() ? BADGE_CHECKED : BADGE_UNCHECKED));
}

void QFancyToggleButton::setIconBadgeNumber(int number)
{
    if (number) {
        badgeLabel->setText(QString::number(number));
        QSize hint = badgeLabel->sizeHint();
        // A narrow badge is widened to at least its height, and the added width is even, so it
        // splits equally on both sides: a hint of 12 x 15 becomes 16 x 15, one of 13 x 15 becomes
        // 15 x 15.
        if (hint.width() < hint.height())
            hint.setWidth(hint.height() + ((hint.height() - hint.width()) % 2));
        badgeLabel->resize(hint);
    } else {
        badgeLabel->clear();
        badgeLabel->hide();
    }
    iconBadgeNumber = number;
    updateGeometry();
}

QSize QFancyToggleButton::sizeHint() const
{
    // Measured with the font the style gives the button.
    ensurePolished();
    const QFontMetrics fm(font());
    const QSize textSize = fm.size(Qt::TextSingleLine, text);
    // The 26 matches paintEvent: a caption of 60 with a badge of 16 gives a width of 102, from
    // which paintEvent takes 16 + 26 and has 60 left, so at this width the caption is not elided.
    QSize hint(textSize.width() + 26, textSize.height() + 4);
    if (!badgeLabel->text().isEmpty())
        hint.rwidth() += badgeLabel->width();
    return hint;
}

void QFancyToggleButton::resizeEvent(QResizeEvent* event)
{
    QToolButton::resizeEvent(event);
    if (!badgeLabel->text().isEmpty()) {
        badgeLabel->move(width() - badgeLabel->width() - 3, (height() - badgeLabel->height() + 1) / 2);
        badgeLabel->show();
    }
}

void QFancyToggleButton::paintEvent(QPaintEvent* event)
{
    // The constructor does not pass the caption to setText, so the base draws only the panel, and
    // the number and caption are painted over it here.
    QToolButton::paintEvent(event);
    QPainter painter(this);
    painter.setFont(font());
    const QFontMetrics fm(font());
    const int baseline = fm.ascent() + (height() + 1 - fm.height()) / 2;
    painter.setPen(Qt::white);
    painter.drawText((20 - fm.horizontalAdvance(idText)) / 2, baseline, idText);
    const int room = badgeLabel->isVisible() ? width() - badgeLabel->width() - 26 : width() - 23;
    painter.setPen(isChecked() ? Qt::white : Qt::black);
    painter.drawText(22, baseline, fm.elidedText(text, Qt::ElideRight, qMax(0, room)));
}

// ---------------------------------------------------------------- QFancyStatusBar

QFancyStatusBar::QFancyStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumHeight(25);
}

void QFancyStatusBar::addButton(int id, const QString& text, QWidget* widget)
{
    QFancyToggleButton* button = newButton(id, text);
    addWidget(button, 0);
    buttons.append(button);
    widgets.append(widget);
    connect(button, &QToolButton::toggled, this, &QFancyStatusBar::buttonToggled);
    // The signal is looked up by name at run time because QWidget itself does not declare it;
    // connecting without this test would give a run-time warning for a widget that lacks it.
    if (widget && widget->metaObject()->indexOfSignal("closed()") >= 0)
        connect(widget, SIGNAL(closed()), this, SLOT(widgetClosed()));
}

QFancyToggleButton* QFancyStatusBar::newButton(int id, const QString& text)
{
    return new QFancyToggleButton(id, text, this);
}

void QFancyStatusBar::buttonToggled(bool checked)
{
    if (auto* button = qobject_cast<QFancyToggleButton*>(sender()))
        showWidget(button, checked);
}

void QFancyStatusBar::showWidget(QFancyToggleButton* button, bool show)
{
    for (int i = 0; i < buttons.size(); ++i) {
        QWidget* widget = widgets[i].data();
        if (buttons[i] == button) {
            if (widget)
                widget->setVisible(show);
            if (show)
                button->setIconBadgeNumber(0);
        } else if (show && buttons[i]->isChecked()) {
            // Unchecking emits toggled, which re-enters this method for that button with show
            // false; the inner call only hides its widget and unchecks nothing further, so the
            // recursion ends there. The hide() below also covers a button whose signals are
            // blocked.
            buttons[i]->setChecked(false);
            if (widget)
                widget->hide();
        }
    }
}

void QFancyStatusBar::widgetClosed()
{
    // Every entry of the widget: one widget may stand behind several buttons.
    QObject* from = sender();
    if (!from)
        return;
    for (qsizetype i = 0; i < widgets.size(); ++i) {
        if (widgets[i].data() != from)
            continue;
        // Unchecking hides the widget by way of toggled and showWidget; the hide() is for a button
        // that was not checked, as after openWidget, where setChecked emits nothing.
        buttons[i]->setChecked(false);
        widgets[i]->hide();
    }
}

void QFancyStatusBar::openWidget(int index)
{
    if (index >= 0 && index < buttons.size())
        showWidget(buttons[index], true);
}

void QFancyStatusBar::setButtonBadgeNumber(int index, int number)
{
    if (index >= 0 && index < buttons.size())
        buttons[index]->setIconBadgeNumber(number);
}

void QFancyStatusBar::paintEvent(QPaintEvent*)
{
    // QStatusBar's own paintEvent is not called, so temporary messages and item frames are not
    // drawn on this bar.
    QPainter painter(this);
    paintDarkBar(painter, width(), height(), false);
}

// ---------------------------------------------------------------- QFancyProgressBar

QFancyProgressBar::QFancyProgressBar(QWidget* parent) : QFrame(parent)
{
    initKitResources();
    setStyleSheet(QStringLiteral("border-image: url(:/qfancyprogressbar/progressbar.png) 2 2 2 19; border-width: "
                                 "2px 2px 2px 19px; padding-left: -17; padding-right: 4"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize QFancyProgressBar::sizeHint() const
{
    return {100, 20};
}

void QFancyProgressBar::setRange(int newMinimum, int newMaximum)
{
    if (value < newMinimum || value > newMaximum)
        value = newMinimum;
    minimum = newMinimum;
    maximum = newMaximum;
    update();
}

void QFancyProgressBar::setValue(int newValue)
{
    // Dropped, not clamped: with 0 ... 100 a value of 120 leaves the old one, so a wider range
    // must be set first.
    if (newValue < minimum || newValue > maximum)
        return;
    value = newValue;
    update();
}

int QFancyProgressBar::fillEnd(int w) const
{
    // An empty range counts as complete rather than dividing by zero.
    const double f = maximum > minimum ? static_cast<double>(value - minimum) / (maximum - minimum) : 1.0;
    // The track runs from x = 3 to w - 3. For w = 100 a full bar ends at 97, half a bar at 97 - 48
    // = 49 and an empty one at 97 - 95 = 2, just left of the start, which gives paintEvent a zero
    // width unless failed is set.
    return w - 3 - static_cast<int>(std::round((w - 5) * (1.0 - f)));
}

void QFancyProgressBar::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    const int w = width();
    const int h = height();
    // A failed run stays visible even when it failed at once: at least 12 pixels of red.
    const int xEnd = failed ? std::max(fillEnd(w), std::min(3 + 11, w - 3)) : fillEnd(w);
    if (value > minimum && value < maximum) {
        painter.fillRect(QRect(QPoint(xEnd + 1, 2), QPoint(xEnd + 2, h - 3)), QColor(0, 0, 0, 20));
        painter.fillRect(QRect(QPoint(xEnd + 1, 2), QPoint(xEnd + 1, h - 3)), QColor(0, 0, 0, 60));
    }
    const QRect filled(QPoint(3, 2), QPoint(xEnd, h - 3));
    if (filled.width() <= 0)
        return;
    const QColor c = failed ? QColor(255, 60, 0, 210) : QColor(90, 170, 60);
    QLinearGradient grad(0, 2, 0, h - 3);
    grad.setColorAt(0, c.lighter(130));
    grad.setColorAt(0.5, c.lighter(106));
    // The jump from lighter to darker within a hundredth of the height gives the gloss its hard
    // middle edge.
    grad.setColorAt(0.51, c.darker(106));
    grad.setColorAt(1, c.darker(130));
    painter.setPen(Qt::NoPen);
    painter.fillRect(filled, grad);
    painter.setPen(QColor(0, 0, 0, 30));
    painter.drawLine(filled.topLeft(), filled.topRight());
    painter.drawLine(filled.topLeft(), filled.bottomLeft());
    painter.drawLine(filled.topRight(), filled.bottomRight());
    painter.drawLine(filled.bottomLeft(), filled.bottomRight());
    painter.drawPoint(filled.bottomLeft());
    painter.drawPoint(filled.bottomRight());
}
