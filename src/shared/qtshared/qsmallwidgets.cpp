/*
 * Small Qt widgets that work independently of each other: a collapsible section header, labels and
 * edits with extra signals, a range-checked number edit, a spin box limited to a list of numbers,
 * scroll areas that adapt to their content, and a bar of exclusive buttons. Most override one or
 * two Qt event or size methods and leave the rest to the base class. The number edit relies on its
 * validator, which must let unfinished input pass while the user is still typing.
 */
#include "qsmallwidgets.h"

#include "qtutils.h"

#include "widgetkit.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>

// ---------------------------------------------------------------- QLabelWithIcon

QLabelWithIcon::QLabelWithIcon(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), textLabel(new QLabel(this)), iconLabel(new QLabel(this)),
      rightIconLabel(new QLabel(this))
{
    initKitResources();
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(iconLabel);
    // The stretch gives the text all spare width, which keeps the right icon at the far edge.
    layout->addWidget(textLabel, 1);
    layout->addWidget(rightIconLabel);
    textLabel->setAutoFillBackground(true);
    rightIconLabel->hide();
    openPixmap = QPixmap(QStringLiteral(":/qlabelwithicon/down.png"));
    closedPixmap = QPixmap(QStringLiteral(":/qlabelwithicon/right.png"));
    iconLabel->setPixmap(openPixmap);
}

QString QLabelWithIcon::text() const
{
    return textLabel->text();
}

void QLabelWithIcon::setText(const QString& text)
{
    textLabel->setText(text);
}

// A press on the visible right icon only sends its signal; a press anywhere else on the header
// folds or unfolds the section.
void QLabelWithIcon::mousePressEvent(QMouseEvent* event)
{
    if (rightIconLabel->isVisible() && rightIconLabel->geometry().contains(event->position().toPoint())) {
        emit rightIconClicked();
        return;
    }
    open = !open;
    iconLabel->setPixmap(open ? openPixmap : closedPixmap);
    QWidget* up = parentWidget();
    // The section is looked up at the first press that needs it, since it may be created after the
    // header. It is the first other widget among the parent's children, and is remembered from
    // then on.
    if (!sectionWidget && up) {
        for (QObject* child : up->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget && widget != this) {
                sectionWidget = widget;
                break;
            }
        }
    }
    if (sectionWidget && up) {
        // A negative value means not recorded yet. The parent's own limit is saved once, before
        // the first change; read later, it could be the 20 set below, and the section would never
        // open fully again.
        if (savedMaxHeight < 0)
            savedMaxHeight = up->maximumHeight();
        if (open) {
            sectionWidget->show();
            up->setMaximumHeight(savedMaxHeight);
        } else {
            sectionWidget->hide();
            // Hiding the section is not enough to make the parent give up its space; the limit
            // leaves about the height of the header.
            up->setMaximumHeight(20);
        }
    }
    emit openStateChanged(open);
}

// ---------------------------------------------------------------- labels and edits

void QClickableLabel::mousePressEvent(QMouseEvent*)
{
    // Sent on the press, not the release, and for any mouse button.
    emit clicked();
}

void QFocusLineEdit::focusInEvent(QFocusEvent* event)
{
    // The base class goes first, so the edit has finished its own focus handling when the slots
    // run.
    QLineEdit::focusInEvent(event);
    emit focused(true);
}

void QFocusLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    emit focused(false);
}

MyDoubleValidator::MyDoubleValidator(double bottom, double top, int decimals, QLineEdit* lineEdit)
    : QDoubleValidator(bottom, top, decimals, lineEdit), lineEdit(lineEdit)
{
}

// Tells whether adding digits to a whole number can bring it into the range. For 10 to 20, "1"
// can, as one more digit gives 10 to 19; "3" cannot, as it gives 30 to 39, then 300 to 399 and so
// on.
bool MyDoubleValidator::canGrowIntoRange(const QString& input, double v) const
{
    // Only plain digits qualify: behind a decimal point or an exponent, another digit does not
    // multiply the number by ten.
    static const QRegularExpression whole(QStringLiteral("^-?[0-9]+$"));
    if (!whole.match(input).hasMatch())
        return false;
    const bool negative = input.startsWith(QLatin1Char('-'));
    double scale = 1;
    for (int k = 1; k <= 18; ++k) {
        scale *= 10;
        // Every number that k more digits make of v lies between these two.
        double low = v * scale;
        // Further digits move a negative number away from zero: "-1" with one more digit covers
        // -19 to -10, so the ends are swapped to stay ascending.
        double high = negative ? v * scale - (scale - 1) : v * scale + (scale - 1);
        if (negative)
            std::swap(low, high);
        if (high >= bottom() && low <= top())
            return true;
    }
    return false;
}

QValidator::State MyDoubleValidator::validate(QString& input, int&) const
{
    const QString lower = input.toLower();
    // These are beginnings of a number, such as "-", "1e" or "1e-", and would not parse yet.
    if (input.isEmpty() || input == QLatin1String("-") || lower.endsWith(QLatin1Char('e')) ||
        lower.endsWith(QLatin1String("e-")))
        return Intermediate;
    bool ok = false;
    const double v = locale().toDouble(input, &ok);
    // With a positive lower bound, zero is out of range but may be the start of a number such as
    // 0.5.
    if (bottom() > 0 && ok && v == 0)
        return Intermediate;
    const QString point = locale().decimalPoint();
    const qsizetype at = input.indexOf(point);
    if (at >= 0) {
        int digits = 0;
        // Counting stops at the first character that is not a digit, so the digits of an exponent
        // are not taken for decimals. With two decimals allowed, "1.234" is refused.
        for (qsizetype i = at + point.size(); i < input.size() && input[i].isDigit(); ++i)
            ++digits;
        if (digits > decimals())
            return Invalid;
    }
    if (ok && v >= bottom() && v <= top())
        return Acceptable;
    // The first digits of a number in range ("1" on the way to 15 in 10 ... 20) may stand
    // short of it; only a number that no further digit can bring into range is refused.
    if (ok && canGrowIntoRange(input, v))
        return Intermediate;
    // Reached only by input that is refused, so the hint does not appear for numbers that are
    // merely unfinished.
    if (lineEdit) {
        const QString tip = tr("The number must be in range %1 to %2")
                                .arg(QString::number(bottom(), 'g', QLocale::FloatingPointShortest),
                                     QString::number(top(), 'g', QLocale::FloatingPointShortest));
        QToolTip::showText(lineEdit->mapToGlobal(QPoint(0, 5)), tip, lineEdit, QRect(), 2000);
    }
    return Invalid;
}

QDoubleLineEdit::QDoubleLineEdit(QWidget* parent)
    : QLineEdit(parent), validator(new MyDoubleValidator(-1e300, 1e300, 9, this))
{
    setValidator(validator);
}

double QDoubleLineEdit::value() const
{
    return decimalValue(text());
}

// ---------------------------------------------------------------- QSetSpinBox

QSetSpinBox::QSetSpinBox(QWidget* parent) : QSpinBox(parent) {}

void QSetSpinBox::setNumberSet(const QList<int>& numbers)
{
    // The spin box's own range is not touched. It must cover the numbers, because setValue clamps
    // to it.
    numberSet = numbers;
}

void QSetSpinBox::stepBy(int steps)
{
    const qsizetype p = numberSet.indexOf(value());
    // A current value outside the set has no neighbours to step to, so the step does nothing.
    if (p < 0)
        return;
    // Steps count places in the set, not units: in 1, 2, 5, 10 one step up from 2 gives 5.
    const qsizetype target = p + steps;
    // A step that would leave the set is ignored.
    if (target < 0 || target >= numberSet.size())
        return;
    setValue(numberSet[target]);
}

QValidator::State QSetSpinBox::validate(QString& input, int& position) const
{
    const QValidator::State own = QSpinBox::validate(input, position);
    if (own != QValidator::Acceptable)
        return own;
    // A number in range but not in the set stays unfinished instead of refused; otherwise "1"
    // could not be typed on the way to 16 in a set of 8 and 16.
    return numberSet.contains(valueFromText(input)) ? QValidator::Acceptable : QValidator::Intermediate;
}

// ---------------------------------------------------------------- scroll areas and button bar

QSize QHorizontalScrollArea::minimumSizeHint() const
{
    return {0, getMinHeight()};
}

int QHorizontalScrollArea::getMinHeight() const
{
    QWidget* content = widget();
    QLayoutItem* first = content && content->layout() && content->layout()->count() > 0
                             ? content->layout()->itemAt(0)
                             : nullptr;
    QWidget* item = first ? first->widget() : nullptr;
    if (!item)
        return height();
    const int h = item->minimumSizeHint().height();
    // Adds room for the horizontal scroll bar when the first item is wider than the area by more
    // than 10 pixels: at width 200 an item of 205 needs none, one of 230 does.
    return width() + 10 >= item->sizeHint().width() ? h : h + horizontalScrollBar()->height();
}

QSwitchableButtonBar::QSwitchableButtonBar(QWidget* parent) : QWidget(parent), layout(new QHBoxLayout(this))
{
    layout->addStretch();
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
}

void QSwitchableButtonBar::addButton(const QString& text)
{
    auto* button = new QToolButton(this);
    button->setText(text);
    button->setCheckable(true);
    connect(button, &QToolButton::clicked, this, &QSwitchableButtonBar::onButtonClick);
    // The first button starts out checked, so the bar has a selection before any click; the
    // blocker keeps this from sending signals.
    if (switchButtons.isEmpty()) {
        const QSignalBlocker quiet(button);
        button->setChecked(true);
    }
    switchButtons.append(button);
    // Inserted before the stretch from the constructor, which stays last and keeps the buttons
    // packed at the left.
    layout->insertWidget(layout->count() - 1, button);
}

void QSwitchableButtonBar::onButtonClick(bool)
{
    auto* clicked = qobject_cast<QToolButton*>(sender());
    // A click on the checked button has just unchecked it; this loop checks it again, so one
    // button stays down. setChecked does not send clicked, so the slot is not entered again.
    for (QToolButton* button : switchButtons)
        button->setChecked(button == clicked);
    currentIndex = static_cast<int>(switchButtons.indexOf(clicked));
    if (currentIndex != -1)
        emit sigButtonChange(currentIndex);
}

bool QAdjustingScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    QWidget* content = widget();
    // QScrollArea installs itself as event filter on its content widget. Resize events are passed
    // over, because the new limits can themselves resize the content.
    if (content && watched == content && event->type() != QEvent::Resize) {
        // The area may grow to its content plus frame and scroll bars, and no further: an area of
        // 220 with a viewport of 200 and content of 300 gets a maximum of 320.
        const int w = width() - viewport()->width() + content->width();
        const int h = height() - viewport()->height() + content->height();
        if (w >= 0 && h >= 0) {
            setMaximumWidth(w);
            setMaximumHeight(h);
        }
    }
    return QScrollArea::eventFilter(watched, event);
}
