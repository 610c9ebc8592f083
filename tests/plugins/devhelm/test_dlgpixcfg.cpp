// The pixel-configuration dialog over the simulated Medipix3 and Timepix devices: the region
// it opens with, the coordinate boxes by region type, the family's rows, and what OK writes
// (whole matrix, one pixel, several regions, reversed ranges, regions past the edge) or
// Cancel leaves alone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QSpinBox>

#include <vector>

#include "devhelmhost.h"
#include "dlgpixcfg.h"
#include "zv/IMpxPixCfg.h"

using namespace devhelmtest;
using PluginDevhelm::DlgPixCfg;

namespace {

// Puts the device's configuration back to its default state.
void resetPixCfg(zv::IDevMpx* dev)
{
    // The edits go to a copy and reach the device in one setPixCfg call. The copy is destroyed
    // straight afterwards, so this code must not touch it again.
    zv::IMpxPixCfg* copy = dev->createCopyOfPixCfg();
    // A fatal assertion needs a function returning void, and it leaves just this helper, not the
    // test that called it.
    ASSERT_NE(copy, nullptr);
    copy->setDefault();
    copy->maskAll(false);
    copy->setTestBitAll(false);
    copy->setThlAll(0);
    dev->setPixCfg(copy);
    copy->destroy();
}

// Only the named setters checked.
void onlySet(Ui_DlgPixCfg* f, bool mask, bool test, bool thl, bool thh, bool mode)
{
    // Every setter is set explicitly, checked or not, so the outcome doesn't depend on the state
    // the dialog opened with. Setters in hidden rows are set as well.
    f->chbSetMaskbit->setChecked(mask);
    f->chbSetTestbit->setChecked(test);
    f->chbSetThl->setChecked(thl);
    f->chbSetThh->setChecked(thh);
    f->chbSetMode->setChecked(mode);
}

// Enabled states of From X, To X, From Y, To Y.
std::vector<bool> enabledBoxes(Ui_DlgPixCfg* f)
{
    return {f->sbFromX->isEnabled(), f->sbToX->isEnabled(), f->sbFromY->isEnabled(), f->sbToY->isEnabled()};
}

// Same order as enabledBoxes. The values are as displayed, counted from 1, while QRect and at()
// count from 0.
std::vector<int> boxValues(Ui_DlgPixCfg* f)
{
    return {f->sbFromX->value(), f->sbToX->value(), f->sbFromY->value(), f->sbToY->value()};
}

// Row by row index of a pixel from zero-based coordinates: on a matrix 256 wide, x 5 and y 7 give
// 7 * 256 + 5 = 1797.
uint32_t at(zv::IDevMpx* dev, int x, int y) { return static_cast<uint32_t>(y * static_cast<int>(dev->width()) + x); }

} // namespace

TEST(DlgPixCfg, WithoutSelectionTheWholeMatrixIsChosenAndWritten)
{
    zv::IDevMpx* dev = simDevice();
    // The dialog fills its fields from the device when it is built, so the reset has to come
    // first.
    resetPixCfg(dev);
    DlgPixCfg dlg(nullptr, dev, {});
    Ui_DlgPixCfg* f = dlg.form();
    EXPECT_EQ(dlg.windowTitle(), "Set Pixel Configuration");
    EXPECT_EQ(f->cmbRegion->currentIndex(), DlgPixCfg::FullMatrix);
    EXPECT_TRUE(f->cmbRegion->isEnabled());
    EXPECT_EQ(boxValues(f), (std::vector<int>{1, 256, 1, 256}));
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(f->sbFromX->maximum(), 256);
    EXPECT_EQ(f->sbToY->maximum(), 256);
    EXPECT_EQ(f->sbThl->maximum(), dev->pixCfg()->maxThl());

    onlySet(f, true, false, false, false, false);
    f->chbMasked->setChecked(true);
    // Emitting the button box's signal directly stands in for a click on OK. The dialog is never
    // shown and no event loop runs, so the result and the device can be checked on the next lines.
    f->buttonBox->accepted();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    zv::IMpxPixCfg* cfg = dev->pixCfg();
    // Two opposite corners and one inner pixel stand for the whole matrix.
    for (auto [x, y] : {std::pair{0, 0}, {255, 255}, {17, 200}})
        EXPECT_TRUE(cfg->isMasked(at(dev, x, y))) << x << "," << y;
    // OK has written to the device itself, so the mask is cleared again for later tests that use
    // the same device.
    resetPixCfg(dev);
}

TEST(DlgPixCfg, OnePixelShowsItsPlaceAndConfiguration)
{
    zv::IDevMpx* dev = simDevice();
    resetPixCfg(dev);
    zv::IMpxPixCfg* copy = dev->createCopyOfPixCfg();
    copy->mask(at(dev, 5, 7), true);
    copy->setThl(at(dev, 5, 7), 3);
    // The high threshold is set through the Medipix3 interface, as a rectangle: position 5, 7,
    // size 1 by 1, value 2.
    dynamic_cast<zv::IMpx3PixCfg*>(copy)->setThhRect(5, 7, 1, 1, 2);
    dev->setPixCfg(copy);
    copy->destroy();

    // A QRect built from two points includes both corners, so equal points make a region of one
    // pixel. The boxes below show it as 6 and 8.
    DlgPixCfg dlg(nullptr, dev, {QRect(QPoint(5, 7), QPoint(5, 7))});
    Ui_DlgPixCfg* f = dlg.form();
    EXPECT_EQ(f->cmbRegion->currentIndex(), 1);
    EXPECT_EQ(f->sbFromX->value(), 6);
    EXPECT_EQ(f->sbFromY->value(), 8);
    // A single pixel needs just the From boxes; the To boxes are locked.
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(f->chbMasked->isChecked());
    EXPECT_FALSE(f->chbTbOn->isChecked());
    EXPECT_EQ(f->sbThl->value(), 3);
    EXPECT_EQ(f->sbThh->value(), 2);

    // Row: the pixel's column stays as the X range, the Y range is its row.
    f->cmbRegion->setCurrentIndex(DlgPixCfg::Row);
    EXPECT_EQ(boxValues(f), (std::vector<int>{6, 6, 8, 8}));
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{false, false, true, true}));
    f->cmbRegion->setCurrentIndex(DlgPixCfg::Column);
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{true, true, false, false}));
    f->cmbRegion->setCurrentIndex(DlgPixCfg::Submatrix);
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{true, true, true, true}));
    resetPixCfg(dev);
}

TEST(DlgPixCfg, RegionTypeFollowsTheFirstRegion)
{
    struct Case {
        QRect region;
        int type;
    };
    // A row or column region need not span the matrix: x 3 to 90 at y 4 already counts as Row,
    // because both corners share one y.
    const Case cases[] = {
        {QRect(QPoint(0, 0), QPoint(255, 255)), DlgPixCfg::FullMatrix},
        {QRect(QPoint(3, 4), QPoint(3, 4)), DlgPixCfg::SinglePixel},
        {QRect(QPoint(3, 4), QPoint(90, 4)), DlgPixCfg::Row},
        {QRect(QPoint(3, 4), QPoint(3, 90)), DlgPixCfg::Column},
        {QRect(QPoint(3, 4), QPoint(9, 90)), DlgPixCfg::Submatrix},
        // Corners the wrong way round mean the same rectangle.
        {QRect(QPoint(9, 90), QPoint(3, 4)), DlgPixCfg::Submatrix},
    };
    for (const Case& c : cases) {
        DlgPixCfg dlg(nullptr, simDevice(), {c.region});
        EXPECT_EQ(dlg.form()->cmbRegion->currentIndex(), c.type) << c.type;
    }
    DlgPixCfg reversed(nullptr, simDevice(), {QRect(QPoint(9, 90), QPoint(3, 4))});
    // The corners are put in order before they are shown: x 9 and 3 become 4 to 10, y 90 and 4
    // become 5 to 91.
    EXPECT_EQ(boxValues(reversed.form()), (std::vector<int>{4, 10, 5, 91}));
}

TEST(DlgPixCfg, ToBelowFromCoversTheSameRange)
{
    zv::IDevMpx* dev = simDevice();
    resetPixCfg(dev);
    // A 2 by 2 region opens the dialog as Submatrix, the type in which all four boxes can be
    // edited.
    DlgPixCfg dlg(nullptr, dev, {QRect(QPoint(1, 1), QPoint(2, 2))});
    Ui_DlgPixCfg* f = dlg.form();
    ASSERT_EQ(f->cmbRegion->currentIndex(), DlgPixCfg::Submatrix);
    f->sbFromX->setValue(20);
    f->sbToX->setValue(10);
    f->sbFromY->setValue(30);
    f->sbToY->setValue(25);
    onlySet(f, true, false, true, false, false);
    f->chbMasked->setChecked(true);
    f->sbThl->setValue(4);
    f->buttonBox->accepted();
    // After OK the region is sorted and zero-based: From X 20 and To X 10 become 9 to 19, From Y
    // 30 and To Y 25 become 24 to 29.
    EXPECT_EQ(dlg.regions(), QList<QRect>{QRect(QPoint(9, 24), QPoint(19, 29))});
    zv::IMpxPixCfg* cfg = dev->pixCfg();
    EXPECT_TRUE(cfg->isMasked(at(dev, 9, 24)));
    EXPECT_TRUE(cfg->isMasked(at(dev, 19, 29)));
    EXPECT_EQ(cfg->thl(at(dev, 15, 27)), 4);
    // These three pixels lie one step outside the right, lower and left edges, which would catch a
    // range that is one too wide.
    EXPECT_FALSE(cfg->isMasked(at(dev, 20, 29)));
    EXPECT_FALSE(cfg->isMasked(at(dev, 9, 30)));
    EXPECT_EQ(cfg->thl(at(dev, 8, 24)), 0);
    resetPixCfg(dev);
}

TEST(DlgPixCfg, SeveralRegionsUseNoBoxesAndAreAllWritten)
{
    zv::IDevMpx* dev = simDevice();
    resetPixCfg(dev);
    // The second one reaches past the matrix: only its pixels inside are written.
    const QList<QRect> regions = {QRect(QPoint(0, 0), QPoint(3, 3)), QRect(QPoint(250, 100), QPoint(300, 101))};
    DlgPixCfg dlg(nullptr, dev, regions);
    Ui_DlgPixCfg* f = dlg.form();
    EXPECT_FALSE(f->cmbRegion->isEnabled());
    EXPECT_EQ(enabledBoxes(f), (std::vector<bool>{false, false, false, false}));
    // setValue works on a disabled box too. If the value were used, x 99 would come into play,
    // which is why pixel 99, 0 is checked below.
    f->sbFromX->setValue(100); // ignored with several regions
    onlySet(f, false, true, false, true, false);
    f->chbTbOn->setChecked(true);
    f->sbThh->setValue(f->sbThh->maximum());
    f->buttonBox->accepted();
    // The list comes back as it was given, with the right edge still at 300; the cut at x 255
    // shows only in what is written.
    EXPECT_EQ(dlg.regions(), regions);
    zv::IMpxPixCfg* cfg = dev->pixCfg();
    auto* mpx3 = dynamic_cast<zv::IMpx3PixCfg*>(cfg);
    ASSERT_NE(mpx3, nullptr);
    for (auto [x, y] : {std::pair{0, 0}, {3, 3}, {250, 100}, {255, 101}}) {
        EXPECT_TRUE(cfg->isTestBitOn(at(dev, x, y))) << x << "," << y;
        EXPECT_EQ(mpx3->thh(at(dev, x, y)), f->sbThh->maximum()) << x << "," << y;
    }
    // Neighbours just outside the two regions, plus the pixel the ignored box value points to.
    for (auto [x, y] : {std::pair{4, 0}, {99, 0}, {249, 100}, {250, 102}})
        EXPECT_FALSE(cfg->isTestBitOn(at(dev, x, y))) << x << "," << y;
    // Unchecked "Mask Bit:" leaves the mask alone.
    EXPECT_FALSE(cfg->isMasked(at(dev, 0, 0)));
    resetPixCfg(dev);
}

TEST(DlgPixCfg, CancelChangesNothing)
{
    zv::IDevMpx* dev = simDevice();
    // Pixel 0 must start unmasked, or the last check could fail because of an earlier test.
    resetPixCfg(dev);
    DlgPixCfg dlg(nullptr, dev, {});
    dlg.form()->chbMasked->setChecked(true);
    dlg.form()->buttonBox->rejected();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dev->pixCfg()->isMasked(0));
}

TEST(DlgPixCfg, FamilyRowsAndTheTimepixMode)
{
    {
        DlgPixCfg mpx3(nullptr, simDevice(), {});
        // isHidden tells whether the widget itself was hidden. isVisible would be false for every
        // row here, since the dialog is never shown.
        EXPECT_FALSE(mpx3.form()->chbSetThh->isHidden());
        EXPECT_FALSE(mpx3.form()->sbThh->isHidden());
        EXPECT_TRUE(mpx3.form()->chbSetMode->isHidden());
        EXPECT_TRUE(mpx3.form()->cmbMode->isHidden());
    }
    {
        DlgPixCfg other(nullptr, fileDevice(), {});
        EXPECT_TRUE(other.form()->chbSetThh->isHidden());
        EXPECT_TRUE(other.form()->chbSetMode->isHidden());
    }
    zv::IDevMpx* tpx = timepixDevice();
    resetPixCfg(tpx);
    DlgPixCfg dlg(nullptr, tpx, {QRect(QPoint(10, 10), QPoint(12, 11))});
    Ui_DlgPixCfg* f = dlg.form();
    EXPECT_TRUE(f->chbSetThh->isHidden());
    EXPECT_FALSE(f->chbSetMode->isHidden());
    EXPECT_FALSE(f->cmbMode->isHidden());
    EXPECT_EQ(f->cmbMode->itemText(1), "Time Over Threshold");
    // The high threshold setter is checked although its row is hidden for this device; OK must
    // still write the mode.
    onlySet(f, false, false, false, true, true);
    f->cmbMode->setCurrentIndex(1);
    f->buttonBox->accepted();
    auto* cfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(tpx->pixCfg());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->mode(at(tpx, 10, 10)), 1);
    EXPECT_EQ(cfg->mode(at(tpx, 12, 11)), 1);
    // Pixel 13, 11 is just right of the region and must match the untouched pixel 0, 0. The next
    // check shows that this untouched mode isn't 1, so the comparison means something.
    EXPECT_EQ(cfg->mode(at(tpx, 13, 11)), cfg->mode(at(tpx, 0, 0)));
    EXPECT_NE(cfg->mode(at(tpx, 0, 0)), 1);
    resetPixCfg(tpx);
}
