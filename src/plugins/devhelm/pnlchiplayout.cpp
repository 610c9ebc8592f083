/*
 * Draws and edits a grid of numbered, turnable chips, and keeps it in step with two size boxes and
 * a preset list. The layouter widget owns the live chip and angle arrays; the panel keeps the chip
 * count and the presets, and copies arrays in and out through setLayout and getLayout. A change in
 * a size box reshapes the grid around the same arrays, while a preset replaces them. A position is
 * an index into both arrays, so every edit has to move chip and angle together. The panel's
 * setLayout has to run before the boxes and the preset list fit a device, because it sets the
 * count they depend on.
 */
#include "pnlchiplayout.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "chipruns.h"
#include "qsmallwidgets.h"

// ---------------------------------------------------------------------------------------
// QChipLayouter

QChipLayouter::QChipLayouter(QWidget* parent) : QWidget(parent) {}

// Replaces the arrays as a whole, so the selection is dropped: its index belonged to the old ones.
void QChipLayouter::setLayout(unsigned width, unsigned height, const std::vector<int>& chips,
                              const std::vector<int>& angles)
{
    mGridWidth = width;
    mGridHeight = height;
    mChips = chips;
    mAngles = angles;
    mSelected = mDragged = -1;
    updateGeometry();
    update();
}

// Grid and arrays may differ in size after this call. positionAt and paintEvent therefore stop at
// the shorter array as well as at the grid's edge.
void QChipLayouter::setLayout(unsigned width, unsigned height)
{
    mGridWidth = width;
    mGridHeight = height;
    updateGeometry();
    update();
}

void QChipLayouter::getLayout(unsigned* width, unsigned* height, std::vector<int>& chips, std::vector<int>& angles) const
{
    if (width)
        *width = mGridWidth;
    if (height)
        *height = mGridHeight;
    chips = mChips;
    angles = mAngles;
}

QSize QChipLayouter::sizeHint() const
{
    // One box and its gap take 42 pixels each way, so a grid 5 wide and 4 high asks for 212 x 170.
    return {(mChipWidth + mHorizontalGap) * static_cast<int>(mGridWidth) + 2,
            (mChipHeight + mVerticalGap) * static_cast<int>(mGridHeight) + 2};
}

QSize QChipLayouter::minimumSizeHint() const
{
    // The minimum equals the full size, so the surrounding scroll area shows scroll bars instead
    // of squeezing the grid.
    return sizeHint();
}

// Rows count from the bottom but y grows downwards, hence the flip. In a 5 x 4 grid the point (50,
// 10) gives column 1, top row, so position 1 + 3 x 5 = 16. The gap to the right of a box or below
// it counts as part of that box.
int QChipLayouter::positionAt(const QPoint& point) const
{
    const int dx = point.x() - mLeftOffset;
    const int dy = point.y() - mTopOffset;
    // Left of or above the first box is outside, not in the first column or row.
    if (dx < 0 || dy < 0)
        return -1;
    const int column = dx / (mChipWidth + mHorizontalGap);
    const int rowFromTop = dy / (mChipHeight + mVerticalGap);
    if (column >= static_cast<int>(mGridWidth) || rowFromTop >= static_cast<int>(mGridHeight))
        return -1;
    const int position = column + (static_cast<int>(mGridHeight) - 1 - rowFromTop) * static_cast<int>(mGridWidth);
    // Positions the arrays do not cover hold no chip.
    return position < static_cast<int>(std::min(mChips.size(), mAngles.size())) ? position : -1;
}

// The inverse of positionAt for a box's corner: position 16 in a 5 x 4 grid is column 1, row 3, at
// (44, 2). It does not check that the position lies in the grid. The lower bound of 1 avoids
// dividing by zero for a grid of width 0.
QPoint QChipLayouter::positionOrigin(int position) const
{
    const int w = std::max(1, static_cast<int>(mGridWidth));
    const int column = position % w;
    const int row = position / w;
    return {mLeftOffset + column * (mChipWidth + mHorizontalGap),
            mTopOffset + (static_cast<int>(mGridHeight) - 1 - row) * (mChipHeight + mVerticalGap)};
}

void QChipLayouter::mousePressEvent(QMouseEvent* event)
{
    const int position = positionAt(event->position().toPoint());
    // Any button selects the chip and starts a drag, the right one included. A press outside the
    // chips changes neither.
    if (position >= 0)
        mSelected = mDragged = position;
    if (event->button() == Qt::RightButton && position >= 0) {
        int& angle = mAngles[static_cast<size_t>(position)];
        // Codes run 0, 1, 2, 3 and back to 0; a code outside that range also becomes 0.
        angle = angle >= 0 && angle < 3 ? angle + 1 : 0;
    }
    update();
}

// Moves the chip while the drag is still going on, one step for each new box reached. The others
// shift to fill the hole, they are not swapped: dragging position 0 of chips 0 1 2 3 straight to
// position 2 gives 1 2 0 3.
void QChipLayouter::mouseMoveEvent(QMouseEvent* event)
{
    if (mSelected < 0 || mDragged < 0)
        return;
    const int position = positionAt(event->position().toPoint());
    if (position < 0 || position == mDragged)
        return;
    const auto from = static_cast<std::ptrdiff_t>(mDragged);
    const auto to = static_cast<std::ptrdiff_t>(position);
    const int chip = mChips[static_cast<size_t>(from)];
    const int angle = mAngles[static_cast<size_t>(from)];
    mChips.erase(mChips.begin() + from);
    mAngles.erase(mAngles.begin() + from);
    // After the erase the array is one shorter, so the highest target is its end, which insert
    // accepts.
    mChips.insert(mChips.begin() + to, chip);
    mAngles.insert(mAngles.begin() + to, angle);
    // The drag goes on from the new place; otherwise the next move would pick up a different chip.
    mSelected = mDragged = position;
    update();
}

void QChipLayouter::mouseReleaseEvent(QMouseEvent* event)
{
    // Selection lasts only while a button is held, so the highlight disappears here.
    mSelected = mDragged = -1;
    update();
    QWidget::mouseReleaseEvent(event);
}

void QChipLayouter::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The default handler would treat the second click as another press and turn the chip again
    // with the right button. Ignoring the event passes it to the parent instead.
    event->ignore();
}

void QChipLayouter::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor(197, 197, 197));
    const QFontMetrics metrics(font());
    const QColor ink(35, 35, 35);
    // Angles are read with the same index as chips, so the shorter array sets the limit. Grid
    // places beyond it stay background.
    const int positions = static_cast<int>(std::min(mChips.size(), mAngles.size()));
    for (int r = 0; r < static_cast<int>(mGridHeight); ++r) {
        for (int c = 0; c < static_cast<int>(mGridWidth); ++c) {
            const int p = c + static_cast<int>(mGridWidth) * r;
            if (p >= positions)
                continue;
            const QPoint origin = positionOrigin(p);
            const int x = origin.x(), y = origin.y();
            // QRect built from two points includes both, so a 40 pixel box starting at x ends at x
            // + 39.
            const int right = x + mChipWidth - 1, bottom = y + mChipHeight - 1;

            QLinearGradient gradient(QPointF(x + 1, y + 1), QPointF(right, bottom));
            const bool selected = p == mSelected;
            gradient.setColorAt(0, selected ? QColor(211, 237, 140) : QColor(221, 221, 221));
            gradient.setColorAt(1, selected ? QColor(102, 109, 27) : QColor(100, 100, 100));
            painter.fillRect(QRect(QPoint(x + 1, y + 1), QPoint(right, bottom)), gradient);

            const QString text = QString::number(mChips[static_cast<size_t>(p)] + 1);
            painter.setPen(ink);
            // drawText takes the baseline, not the top of the text, so a quarter of the font
            // height below the middle centres it roughly.
            painter.drawText(x + mChipWidth / 2 - metrics.horizontalAdvance(text) / 2,
                             y + mChipHeight / 2 + metrics.height() / 4, text);
            painter.setPen(ink);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRect(QPoint(x, y), QPoint(right, bottom)));

            QPen mark(QColor(70, 70, 70), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
            painter.setPen(mark);
            const int inset = 2;
            // The thick line marks one edge of the chip and goes round clockwise: 0 bottom, 1
            // left, 2 top, 3 right. Other codes get no mark.
            switch (mAngles[static_cast<size_t>(p)]) {
            case 0: painter.drawLine(x + inset, bottom - inset, right - inset, bottom - inset); break;
            case 1: painter.drawLine(x + inset, y + inset, x + inset, bottom - inset); break;
            case 2: painter.drawLine(x + inset, y + inset, right - inset, y + inset); break;
            case 3: painter.drawLine(right - inset, y + inset, right - inset, bottom - inset); break;
            default: break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Form

void Ui_PnlChipLayout::setupUi(QWidget* form)
{
    if (form->objectName().isEmpty())
        form->setObjectName("PnlChipLayout");
    form->resize(442, 464);
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(form);
    scrollArea->setObjectName("scrollArea");
    // Lets the layouter fill the free space when the panel is larger than the grid.
    scrollArea->setWidgetResizable(true);
    scrollAreaWidgetContents = new QWidget();
    scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    verticalLayout_2 = new QVBoxLayout(scrollAreaWidgetContents);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    wgChipLayouter = new QChipLayouter(scrollAreaWidgetContents);
    wgChipLayouter->setObjectName("wgChipLayouter");
    verticalLayout_2->addWidget(wgChipLayouter);
    scrollArea->setWidget(scrollAreaWidgetContents);
    verticalLayout->addWidget(scrollArea);

    wgLayoutBottom = new QWidget(form);
    wgLayoutBottom->setObjectName("wgLayoutBottom");
    wgLayoutBottom->setMinimumHeight(50);
    horizontalLayout = new QHBoxLayout(wgLayoutBottom);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setContentsMargins(5, 5, 5, 5);
    label = new QLabel(wgLayoutBottom);
    label->setObjectName("label");
    horizontalLayout->addWidget(label);
    sbLayoutWidth = new QSetSpinBox(wgLayoutBottom);
    sbLayoutWidth->setObjectName("sbLayoutWidth");
    sbLayoutWidth->setMinimum(1);
    // Starting limit only: fillLayout raises it for devices with more than 20 chips.
    sbLayoutWidth->setMaximum(20);
    horizontalLayout->addWidget(sbLayoutWidth);
    label_2 = new QLabel(wgLayoutBottom);
    label_2->setObjectName("label_2");
    horizontalLayout->addWidget(label_2);
    sbLayoutHeight = new QSetSpinBox(wgLayoutBottom);
    sbLayoutHeight->setObjectName("sbLayoutHeight");
    sbLayoutHeight->setMinimum(1);
    sbLayoutHeight->setMaximum(20);
    horizontalLayout->addWidget(sbLayoutHeight);
    label_3 = new QLabel(wgLayoutBottom);
    label_3->setObjectName("label_3");
    horizontalLayout->addWidget(label_3);
    cmbLayoutPreset = new QComboBox(wgLayoutBottom);
    cmbLayoutPreset->setObjectName("cmbLayoutPreset");
    horizontalLayout->addWidget(cmbLayoutPreset);
    verticalLayout->addWidget(wgLayoutBottom);

    retranslateUi(form);
    // Connects the panel's on_<object>_<signal> slots by object name. It must come after all
    // children exist and are named, and renaming a box without its slot would silently cut the
    // connection.
    QMetaObject::connectSlotsByName(form);
}

void Ui_PnlChipLayout::retranslateUi(QWidget* form)
{
    form->setWindowTitle(QWidget::tr("Form"));
    label->setText(QWidget::tr("Width:"));
    label_2->setText(QWidget::tr("Height:"));
    label_3->setText(QWidget::tr("Preset:"));
}

namespace PluginDevhelm {

ChipsLayout::ChipsLayout(uint32_t w, uint32_t h, const int* chipList, const int* angleList) : width(w), height(h)
{
    // Multiplied in 64 bits, so a large width and height cannot wrap to a small count.
    const uint64_t count = uint64_t(w) * h;
    if (!chipList || !angleList || count == 0)
        return;
    chips.assign(chipList, chipList + count);
    angles.assign(angleList, angleList + count);
}

PnlChipLayout::PnlChipLayout(QWidget* parent) : QWidget(parent), mForm(new Ui_PnlChipLayout)
{
    mForm->setupUi(this);
    // The modules' layouts: the default orders and turns of 5, 10 and 20 chips, five wide.
    for (uint32_t count : {20u, 10u, 5u}) {
        const uint32_t rows = chipruns::defaultRows(count);
        const uint32_t* order = chipruns::defaultOrder(count);
        const uint32_t* turns = chipruns::defaultTurns(count);
        std::vector<int> chips(count), angles(count, 0);
        for (uint32_t p = 0; p < count; ++p) {
            // Without a default order each chip sits at the position of its own index; without
            // default turns all angles are 0.
            chips[p] = static_cast<int>(order ? order[p] : p);
            angles[p] = static_cast<int>(turns ? turns[p] : 0);
        }
        // The name gives rows first, while ChipsLayout takes the width first: 20 chips in 4 rows
        // are named 4x5 and stored as 5 wide, 4 high.
        const QString name = QString("Brennor %1x%2").arg(rows).arg(count / rows);
        mPresets.insert(name, ChipsLayout(count / rows, rows, chips.data(), angles.data()));
    }
}

PnlChipLayout::~PnlChipLayout()
{
    // Frees only the struct of pointers; the widgets are children of the panel and go with it.
    delete mForm;
}

QList<int> PnlChipLayout::getAllowedNumbers(int n)
{
    // For 20 this gives 1, 2, 4, 5, 10, 20; for 0 or less the list is empty.
    QList<int> divisors;
    for (int d = 1; d <= n; ++d)
        if (n % d == 0)
            divisors.append(d);
    return divisors;
}

void PnlChipLayout::setLayout(unsigned width, unsigned height, const int* chips, const int* angles)
{
    const size_t count = size_t(width) * height;
    std::vector<int> chipList(count, 0), angleList(count, 0);
    for (size_t p = 0; p < count; ++p) {
        // Null chips mean each chip at its own index, null angles mean no turn.
        chipList[p] = chips ? chips[p] : static_cast<int>(p);
        angleList[p] = angles ? angles[p] : 0;
    }
    // Must come first: it sets mChipCount, which the divisors and the preset filter below use.
    fillLayout(width, height, chipList, angleList);
    const QList<int> allowed = getAllowedNumbers(static_cast<int>(mChipCount));
    for (QSetSpinBox* box : {mForm->sbLayoutWidth, mForm->sbLayoutHeight})
        box->setNumberSet(allowed);
    QComboBox* presets = mForm->cmbLayoutPreset;
    presets->clear();
    // The first item added to the empty list becomes current, so the list starts at "None".
    // Filling it does not emit activated, so no preset is applied here.
    presets->addItem("None");
    for (auto it = mPresets.cbegin(); it != mPresets.cend(); ++it)
        if (uint64_t(it->width) * it->height == mChipCount)
            presets->addItem(it.key());
}

void PnlChipLayout::fillLayout(unsigned width, unsigned height, const std::vector<int>& chips,
                               const std::vector<int>& angles)
{
    mChipCount = width * height;
    // A layout of more than 20 chips in a row or column is shown as it is, not cut to 20.
    const int largest = std::max(20, static_cast<int>(mChipCount));
    // The limit has to be raised before the values are set, since a spin box cuts a value to its
    // maximum.
    for (QSetSpinBox* box : {mForm->sbLayoutWidth, mForm->sbLayoutHeight})
        box->setMaximum(largest);
    {
        // Unblocked, the first setValue would run gridSideChanged, which would recompute the other
        // box and reshape the layouter while it still holds the old arrays.
        const QSignalBlocker quietWidth(mForm->sbLayoutWidth);
        const QSignalBlocker quietHeight(mForm->sbLayoutHeight);
        mForm->sbLayoutWidth->setValue(static_cast<int>(width));
        mForm->sbLayoutHeight->setValue(static_cast<int>(height));
    }
    mForm->wgChipLayouter->setLayout(width, height, chips, angles);
}

// The size comes from the boxes, the chips and angles from the layouter with all drags and turns
// applied. Exactly mChipCount entries are written to each array given, with 0 where the layouter
// has none.
void PnlChipLayout::getLayout(unsigned* width, unsigned* height, int* chips, int* angles) const
{
    if (width)
        *width = static_cast<unsigned>(mForm->sbLayoutWidth->value());
    if (height)
        *height = static_cast<unsigned>(mForm->sbLayoutHeight->value());
    std::vector<int> chipList, angleList;
    mForm->wgChipLayouter->getLayout(nullptr, nullptr, chipList, angleList);
    for (size_t p = 0; p < mChipCount; ++p) {
        if (chips)
            chips[p] = p < chipList.size() ? chipList[p] : 0;
        if (angles)
            angles[p] = p < angleList.size() ? angleList[p] : 0;
    }
}

void PnlChipLayout::on_sbLayoutWidth_valueChanged(int width)
{
    gridSideChanged(width, mForm->sbLayoutHeight);
}

void PnlChipLayout::on_sbLayoutHeight_valueChanged(int height)
{
    gridSideChanged(height, mForm->sbLayoutWidth);
}

void PnlChipLayout::gridSideChanged(int side, QSetSpinBox* other)
{
    // Only a divisor of the chip count makes a full grid.
    if (side <= 0 || mChipCount % static_cast<unsigned>(side) != 0)
        return;
    {
        // Without the blocker the other box's slot would call back into this method for its own
        // side.
        const QSignalBlocker quiet(other);
        other->setValue(static_cast<int>(mChipCount / static_cast<unsigned>(side)));
    }
    mForm->wgChipLayouter->setLayout(static_cast<unsigned>(mForm->sbLayoutWidth->value()),
                                     static_cast<unsigned>(mForm->sbLayoutHeight->value()));
}

void PnlChipLayout::on_cmbLayoutPreset_activated(int index)
{
    const QString name = mForm->cmbLayoutPreset->itemText(index);
    auto found = mPresets.constFind(name);
    if (name == "None" || found == mPresets.cend())
        return;
    // The list offers only presets of the current chip count, so the allowed numbers and the list
    // itself remain valid and need no refill. Earlier drags and turns are overwritten.
    fillLayout(found->width, found->height, found->chips, found->angles);
}

} // namespace PluginDevhelm
