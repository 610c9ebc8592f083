// The chip-layout editor: grid sizes offered for a chip count, the presets, dragging and
// turning chips with the mouse (also outside the chips), the drawing of the rotation marks,
// and layouts longer than 20 chips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMouseEvent>

#include <numeric>
#include <vector>

#include "pnlchiplayout.h"
#include "qsmallwidgets.h"

using PluginDevhelm::ChipsLayout;
using PluginDevhelm::PnlChipLayout;

namespace {

QStringList comboItems(QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Fills the panel with the plain order of n chips in a row, all angles 0 (or the given ones).
void plainLayout(PnlChipLayout& panel, unsigned n, std::vector<int> angles = {})
{
    // The order is 0 to n - 1: n = 4 gives chips 0, 1, 2, 3 in a grid 4 wide and 1 high.
    std::vector<int> chips(n);
    std::iota(chips.begin(), chips.end(), 0);
    // Missing angles are filled with 0 and surplus ones cut off, so {2} for three chips becomes 2,
    // 0, 0. setLayout gets bare pointers, so both arrays must hold n entries.
    angles.resize(n, 0);
    panel.setLayout(n, 1, chips.data(), angles.data());
}

// One layout as plain values to compare. The preset table fills it by position, so the order of
// the members matters: width, height, chips, angles.
struct Layout {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<int> chips;
    std::vector<int> angles;
};

Layout layoutOf(const PnlChipLayout& panel)
{
    // getLayout writes through bare pointers, so both vectors get their full size first. The -1 is
    // neither a chip number nor an angle used here, so an entry that was not written shows up in a
    // comparison.
    Layout l;
    l.chips.assign(panel.chipCount(), -1);
    l.angles.assign(panel.chipCount(), -1);
    panel.getLayout(&l.width, &l.height, l.chips.data(), l.angles.data());
    return l;
}

// Sends one mouse event straight to the widget. sendEvent returns after the widget has handled it,
// so callers can check the result at once without an event loop.
void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button)
{
    // Follows Qt's rules for mouse events: a release no longer lists its button among those held,
    // while a move lists the held button but names none as its cause.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// The centre of a position's box.
QPoint centre(QChipLayouter* l, int position)
{
    return l->positionOrigin(position) + QPoint(20, 20);
}

} // namespace

// Each side may be any divisor of the chip count, so both boxes offer the same set: 10 chips give
// 1, 2, 5 and 10, while the prime 7 leaves only a single row or column. Named presets appear only
// for a matching count.
TEST(ChipLayoutEditor, GridSizesAndPresetsForAChipCount)
{
    struct Case {
        unsigned chips;
        QList<int> sizes;
        QStringList presets;
    };
    const Case cases[] = {
        {4, {1, 2, 4}, {"None"}},
        {5, {1, 5}, {"None", "Brennor 1x5"}},
        {7, {1, 7}, {"None"}},
        {10, {1, 2, 5, 10}, {"None", "Brennor 2x5"}},
        {20, {1, 2, 4, 5, 10, 20}, {"None", "Brennor 4x5"}},
    };
    for (const Case& c : cases) {
        PnlChipLayout panel;
        plainLayout(panel, c.chips);
        EXPECT_EQ(panel.form()->sbLayoutWidth->numberSet, c.sizes) << c.chips;
        EXPECT_EQ(panel.form()->sbLayoutHeight->numberSet, c.sizes) << c.chips;
        EXPECT_EQ(comboItems(panel.form()->cmbLayoutPreset), c.presets) << c.chips;
        // Filling the panel again lists every item once.
        plainLayout(panel, c.chips);
        EXPECT_EQ(comboItems(panel.form()->cmbLayoutPreset), c.presets) << c.chips;
    }
    EXPECT_EQ(PnlChipLayout::getAllowedNumbers(12), (QList<int>{1, 2, 3, 4, 6, 12}));
}

TEST(ChipLayoutEditor, PresetsGiveTheirGridOrderAndAngles)
{
    struct Case {
        unsigned chips;
        const char* name;
        Layout expected;
    };
    const Case cases[] = {
        {10, "Brennor 2x5", {5, 2, {9, 7, 0, 2, 4, 8, 6, 1, 3, 5}, {0, 0, 0, 0, 0, 2, 2, 2, 2, 2}}},
        {20,
         "Brennor 4x5",
         {5, 4, {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8}, std::vector<int>(20, 0)}},
        {5, "Brennor 1x5", {5, 1, {4, 3, 0, 1, 2}, {0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        PnlChipLayout panel;
        // Every angle starts at 3, a value that none of the presets uses, so an angle the preset
        // failed to write would be noticed.
        plainLayout(panel, c.chips, std::vector<int>(c.chips, 3));
        QComboBox* presets = panel.form()->cmbLayoutPreset;
        // "None" changes nothing.
        presets->activated(0);
        EXPECT_EQ(layoutOf(panel).angles, std::vector<int>(c.chips, 3));
        const int index = presets->findText(c.name);
        // findText returns -1 for a missing name and "None" sits at 0, so only an index above 0 is
        // a real preset.
        ASSERT_GT(index, 0) << c.name;
        // Setting the index from code does not emit activated, which Qt keeps for a choice by the
        // user. The test therefore emits it itself, as a click in the list would.
        presets->setCurrentIndex(index);
        presets->activated(index);
        const Layout got = layoutOf(panel);
        EXPECT_EQ(got.width, c.expected.width) << c.name;
        EXPECT_EQ(got.height, c.expected.height) << c.name;
        EXPECT_EQ(got.chips, c.expected.chips) << c.name;
        EXPECT_EQ(got.angles, c.expected.angles) << c.name;
    }
}

TEST(ChipLayoutEditor, ChangingOneSideSetsTheOtherAndKeepsTheOrder)
{
    PnlChipLayout panel;
    std::vector<int> chips{3, 1, 0, 2}, angles{0, 1, 2, 3};
    panel.setLayout(2, 2, chips.data(), angles.data());
    // With 4 chips a width of 4 leaves a height of 4 / 4 = 1. Only the shape changes; the chips
    // keep their places in the list.
    panel.form()->sbLayoutWidth->setValue(4);
    Layout got = layoutOf(panel);
    EXPECT_EQ(got.width, 4u);
    EXPECT_EQ(got.height, 1u);
    EXPECT_EQ(got.chips, chips);
    EXPECT_EQ(got.angles, angles);
    unsigned w = 0, h = 0;
    std::vector<int> shownChips, shownAngles;
    // The layouter is asked as well as the panel, since the drawn grid has to follow the numbers
    // in the boxes.
    panel.form()->wgChipLayouter->getLayout(&w, &h, shownChips, shownAngles);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 1u);

    panel.form()->sbLayoutHeight->setValue(4);
    got = layoutOf(panel);
    EXPECT_EQ(got.width, 1u);
    EXPECT_EQ(got.height, 4u);
    // A size that is no divisor (set from code) makes no grid.
    panel.form()->sbLayoutHeight->setValue(3);
    // 4 chips do not divide into 3 rows, so the width stays at 1 from the step before and the
    // layouter still has 4 positions.
    got = layoutOf(panel);
    EXPECT_EQ(got.width, 1u);
    panel.form()->wgChipLayouter->getLayout(&w, &h, shownChips, shownAngles);
    EXPECT_EQ(w * h, 4u);
}

TEST(ChipLayoutEditor, LayoutsLongerThanTwentyComeBackUnchanged)
{
    PnlChipLayout panel;
    std::vector<int> chips(24), angles(24, 1);
    // Counting up from the back gives 23, 22, ... 0, so a list that was cut or put back into plain
    // order would differ.
    std::iota(chips.rbegin(), chips.rend(), 0);
    panel.setLayout(1, 24, chips.data(), angles.data());
    // A spin box clamps its value to its maximum, so a limit below 24 would silently change the
    // height of this layout.
    EXPECT_GE(panel.form()->sbLayoutHeight->maximum(), 24);
    const Layout got = layoutOf(panel);
    EXPECT_EQ(got.width, 1u);
    EXPECT_EQ(got.height, 24u);
    EXPECT_EQ(got.chips, chips);
    EXPECT_EQ(got.angles, angles);
    panel.form()->sbLayoutWidth->setValue(24);
    EXPECT_EQ(layoutOf(panel).height, 1u);
    EXPECT_EQ(layoutOf(panel).width, 24u);
}

// Chip 0 is dragged from the first place over the second to the third. The order 0, 1, 2 becomes
// 1, 2, 0, and the angles 1, 0, 3 travel along and become 0, 3, 1.
TEST(ChipLayoutEditor, DraggingMovesAChipWithItsAngle)
{
    PnlChipLayout panel;
    plainLayout(panel, 3, {1, 0, 3});
    panel.resize(300, 200);
    QChipLayouter* l = panel.form()->wgChipLayouter;
    mouse(l, QEvent::MouseButtonPress, centre(l, 0), Qt::LeftButton);
    EXPECT_EQ(l->selectedPosition(), 0);
    mouse(l, QEvent::MouseMove, centre(l, 1), Qt::LeftButton);
    mouse(l, QEvent::MouseMove, centre(l, 2), Qt::LeftButton);
    // Off the grid and back over the same chip: nothing moves.
    mouse(l, QEvent::MouseMove, QPoint(250, 150), Qt::LeftButton);
    // Three boxes of 42 pixels after a margin of 2 end at x = 128 and y = 44, so (250, 150) was
    // off the grid. The dragged chip already lies at position 2, so coming back must not move it
    // again.
    mouse(l, QEvent::MouseMove, centre(l, 2), Qt::LeftButton);
    mouse(l, QEvent::MouseButtonRelease, centre(l, 2), Qt::LeftButton);
    EXPECT_EQ(l->selectedPosition(), -1);
    Layout got = layoutOf(panel);
    EXPECT_EQ(got.chips, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(got.angles, (std::vector<int>{0, 3, 1}));

    // A drag that starts outside the chips moves nothing.
    mouse(l, QEvent::MouseButtonPress, QPoint(1, 1), Qt::LeftButton);
    // The press at (1, 1) fell in the margin before the first box and picked up no chip, so this
    // move has nothing to carry.
    mouse(l, QEvent::MouseMove, centre(l, 0), Qt::LeftButton);
    mouse(l, QEvent::MouseButtonRelease, centre(l, 0), Qt::LeftButton);
    got = layoutOf(panel);
    EXPECT_EQ(got.chips, (std::vector<int>{1, 2, 0}));
}

// A right click adds one quarter turn and wraps after 3: from 2 the angle goes 3, 0, 1, 2. After
// four clicks it is back at 2, the value the clicks outside must leave alone.
TEST(ChipLayoutEditor, RightClicksTurnAChipOutsideNothing)
{
    PnlChipLayout panel;
    plainLayout(panel, 2, {2, 0});
    QChipLayouter* l = panel.form()->wgChipLayouter;
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        mouse(l, QEvent::MouseButtonPress, centre(l, 0), Qt::RightButton);
        mouse(l, QEvent::MouseButtonRelease, centre(l, 0), Qt::RightButton);
        seen.push_back(layoutOf(panel).angles[0]);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 0, 1, 2}));
    // Points before the margin need a check of their own: (-5 - 2) / 42 is 0 in C++, so a bare
    // division would take them for the first column. The other two lie one pixel past the end, at
    // x = 87 and y = 45.
    for (QPoint outside : {QPoint(0, 0), QPoint(-5, 20), QPoint(2 + 2 * 42 + 1, 20), QPoint(20, 2 + 42 + 1)}) {
        mouse(l, QEvent::MouseButtonPress, outside, Qt::RightButton);
        mouse(l, QEvent::MouseButtonRelease, outside, Qt::RightButton);
    }
    EXPECT_EQ(layoutOf(panel).angles, (std::vector<int>{2, 0}));
    EXPECT_EQ(layoutOf(panel).chips, (std::vector<int>{0, 1}));
}

TEST(ChipLayoutEditor, RotationMarksOfTheTwoRowModule)
{
    PnlChipLayout panel;
    plainLayout(panel, 10);
    const int index = panel.form()->cmbLayoutPreset->findText("Brennor 2x5");
    panel.form()->cmbLayoutPreset->activated(index);
    QChipLayouter* l = panel.form()->wgChipLayouter;
    // At its preferred size, 212 by 86 pixels for 5 by 2 chips, the whole grid is in the grabbed
    // image.
    l->resize(l->sizeHint());
    const QImage image = l->grab().toImage();
    const QColor mark(70, 70, 70);
    // Widget points are scaled to image pixels: on a screen with ratio 2 the point (22, 4) is read
    // at (44, 8).
    auto colourAt = [&](QPoint p) { return image.pixelColor(p * image.devicePixelRatio()); };
    for (int p = 0; p < 10; ++p) {
        const QPoint o = l->positionOrigin(p);
        // Positions count from the bottom row up, so 0 to 4 have their origin at y = 2 + 42 = 44
        // and 5 to 9 at y = 2.
        const bool upper = p >= 5;
        // Upper row (positions 5-9, turned by half): mark along the top; lower row: bottom.
        EXPECT_EQ(o.y(), upper ? 2 : 44) << p;
        // Both edges are read for each chip, so a mark on the wrong side or on both sides fails.
        // For position 0 the mark is expected at y = 44 + 37 = 81 and not at y = 46.
        EXPECT_EQ(colourAt(o + QPoint(20, 2)) == mark, upper) << p;
        EXPECT_EQ(colourAt(o + QPoint(20, 37)) == mark, !upper) << p;
    }
    EXPECT_EQ(l->sizeHint(), QSize(42 * 5 + 2, 42 * 2 + 2));
}

TEST(ChipLayoutEditor, PresetRecordCopiesOnlyWholeInput)
{
    const int chips[2] = {1, 0}, angles[2] = {2, 3};
    const ChipsLayout full(2, 1, chips, angles);
    EXPECT_EQ(full.chips, (std::vector<int>{1, 0}));
    EXPECT_EQ(full.angles, (std::vector<int>{2, 3}));
    const ChipsLayout copy(full);
    EXPECT_EQ(copy.width, 2u);
    EXPECT_EQ(copy.angles, full.angles);
    // Without a chip array the record holds no chips, and with a width of 0 it holds no angles
    // although both arrays are given.
    EXPECT_TRUE(ChipsLayout(2, 1, nullptr, angles).chips.empty());
    EXPECT_TRUE(ChipsLayout(0, 1, chips, angles).angles.empty());
}
