/*
 * Builds a modal form in code, presets it from one pixel of the device's configuration and, on OK,
 * writes the ticked properties over the chosen regions. The constructor puts the regions in order,
 * derives the region type from the size of the first one and then lets enableRegionGui() and
 * setRegionByRegionType() set up the coordinate boxes; a change of the region list runs the same
 * two. OK edits a copy of the configuration and hands it to the device in one call. Regions are
 * zero-based with inclusive corners, while the boxes count from 1.
 */
#include "dlgpixcfg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxPixCfg.h"

void Ui_DlgPixCfg::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("DlgPixCfg");
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->resize(426, 417);
    dialog->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    dialog->setModal(true);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");

    groupBox = new QGroupBox(dialog);
    groupBox->setObjectName("groupBox");
    gridLayout = new QGridLayout(groupBox);
    gridLayout->setObjectName("gridLayout");
    gridLayout->setContentsMargins(8, 8, 8, 8);
    label = new QLabel(groupBox);
    label->setObjectName("label");
    gridLayout->addWidget(label, 0, 0, 1, 1);
    cmbRegion = new QComboBox(groupBox);
    cmbRegion->setObjectName("cmbRegion");
    // Empty entries only reserve the places; retranslateUi() fills in the texts by index, so both
    // loops need the same count.
    for (int i = 0; i < 5; ++i)
        cmbRegion->addItem(QString());
    gridLayout->addWidget(cmbRegion, 0, 1, 1, 3);
    // Takes the label and box pointers by reference, so each call fills two members of the form.
    // The minimum of 1 matches the one-based display; the constructor later lowers or raises the
    // maxima to the size of the matrix.
    auto coordinate = [&](QLabel*& lab, const char* labName, QSpinBox*& box, const char* boxName, int row,
                          int column) {
        lab = new QLabel(groupBox);
        lab->setObjectName(labName);
        gridLayout->addWidget(lab, row, column, 1, 1);
        box = new QSpinBox(groupBox);
        box->setObjectName(boxName);
        box->setMinimum(1);
        gridLayout->addWidget(box, row, column + 1, 1, 1);
    };
    coordinate(label_3, "label_3", sbFromX, "sbFromX", 1, 0);
    coordinate(label_6, "label_6", sbToX, "sbToX", 1, 2);
    coordinate(label_7, "label_7", sbFromY, "sbFromY", 2, 0);
    coordinate(label_8, "label_8", sbToY, "sbToY", 2, 2);
    sbFromX->setMaximum(100000);
    sbToX->setMaximum(100000);
    verticalLayout->addWidget(groupBox);

    groupBox_2 = new QGroupBox(dialog);
    groupBox_2->setObjectName("groupBox_2");
    gridLayout_2 = new QGridLayout(groupBox_2);
    gridLayout_2->setObjectName("gridLayout_2");
    gridLayout_2->setContentsMargins(8, 8, 8, 8);
    // The boxes made here decide whether a property is written at all, and they start ticked. The
    // widget in the next column holds the value to write.
    auto setter = [&](const char* name, int row) {
        auto* box = new QCheckBox(groupBox_2);
        box->setObjectName(name);
        box->setChecked(true);
        gridLayout_2->addWidget(box, row, 0, 1, 1);
        return box;
    };
    auto valueBox = [&](const char* name, int row) {
        auto* box = new QSpinBox(groupBox_2);
        box->setObjectName(name);
        box->setMaximumWidth(80);
        gridLayout_2->addWidget(box, row, 1, 1, 1);
        return box;
    };
    chbSetMaskbit = setter("chbSetMaskbit", 0);
    chbMasked = new QCheckBox(groupBox_2);
    chbMasked->setObjectName("chbMasked");
    gridLayout_2->addWidget(chbMasked, 0, 1, 1, 1);
    chbSetTestbit = setter("chbSetTestbit", 1);
    chbTbOn = new QCheckBox(groupBox_2);
    chbTbOn->setObjectName("chbTbOn");
    gridLayout_2->addWidget(chbTbOn, 1, 1, 1, 1);
    chbSetThl = setter("chbSetThl", 2);
    sbThl = valueBox("sbThl", 2);
    chbSetThh = setter("chbSetThh", 3);
    sbThh = valueBox("sbThh", 3);
    chbSetMode = setter("chbSetMode", 4);
    cmbMode = new QComboBox(groupBox_2);
    cmbMode->setObjectName("cmbMode");
    for (int i = 0; i < 4; ++i)
        cmbMode->addItem(QString());
    gridLayout_2->addWidget(cmbMode, 4, 1, 1, 1);
    verticalLayout->addWidget(groupBox_2);

    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);

    QWidget::setTabOrder(cmbRegion, sbFromX);
    QWidget::setTabOrder(sbFromX, sbToX);
    QWidget::setTabOrder(sbToX, sbFromY);
    QWidget::setTabOrder(sbFromY, sbToY);
    QWidget::setTabOrder(sbToY, chbSetMaskbit);
    QWidget::setTabOrder(chbSetMaskbit, chbMasked);
    QWidget::setTabOrder(chbMasked, chbSetTestbit);
    QWidget::setTabOrder(chbSetTestbit, chbTbOn);
    QWidget::setTabOrder(chbTbOn, chbSetThl);
    QWidget::setTabOrder(chbSetThl, sbThl);
    QWidget::setTabOrder(sbThl, chbSetThh);
    QWidget::setTabOrder(chbSetThh, sbThh);
    QWidget::setTabOrder(sbThh, chbSetMode);
    QWidget::setTabOrder(chbSetMode, cmbMode);

    retranslateUi(dialog);
    // Connects the on_<object>_<signal> slots by object name, so the names set above are part of
    // the wiring. Coming last, it keeps the index change caused by the first addItem() from
    // reaching on_cmbRegion_currentIndexChanged() while the coordinate boxes do not exist yet.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_DlgPixCfg::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QDialog::tr("Set Pixel Configuration"));
    groupBox->setTitle(QDialog::tr("Region Selection"));
    label->setText(QDialog::tr("Region:"));
    // The order is tied to the RegionType values: the constructor uses a type as list index, and
    // the index is compared with those values again later.
    const char* regions[] = {"Full Matrix", "Single Pixel", "Row", "Column", "Submatrix"};
    for (int i = 0; i < 5; ++i)
        cmbRegion->setItemText(i, QDialog::tr(regions[i]));
    label_3->setText(QDialog::tr("X (Column) From:"));
    label_6->setText(QDialog::tr("To:"));
    label_7->setText(QDialog::tr("Y (Row) From:"));
    label_8->setText(QDialog::tr("To:"));
    groupBox_2->setTitle(QDialog::tr("Pixel Configuration"));
    chbSetMaskbit->setText(QDialog::tr("Mask Bit:"));
    chbMasked->setText(QDialog::tr("Masked"));
    chbSetTestbit->setText(QDialog::tr("Test Bit:"));
    chbTbOn->setText(QDialog::tr("Enabled"));
    chbSetThl->setText(QDialog::tr("Threshold Low:"));
    chbSetThh->setText(QDialog::tr("Threshold High:"));
    chbSetMode->setText(QDialog::tr("Timepix Mode:"));
    // The position in this list is the mode number read from and written to the pixels, so
    // reordering the texts would change what OK stores.
    const char* modes[] = {"Medipix", "Time Over Threshold", "1-Hit", "Timepix"};
    for (int i = 0; i < 4; ++i)
        cmbMode->setItemText(i, QDialog::tr(modes[i]));
}

namespace PluginDevhelm {

namespace {

enum class ChipKind { Other, Timepix, Mxr, Medipix3 };

ChipKind chipKind(zv::IDevMpx* device)
{
    switch (device ? device->deviceType() : 0) {
    case ZV_DEVTYPE_MPX2: {
        auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device);
        // One device type covers two kinds, told apart by isTimepix(). A device of this type
        // without the IDevMpx2 interface counts as Mxr.
        return mpx2 && mpx2->isTimepix() ? ChipKind::Timepix : ChipKind::Mxr;
    }
    case ZV_DEVTYPE_MPX3: return ChipKind::Medipix3;
    default: return ChipKind::Other;
    }
}

// The high-threshold adjustment of the configurations that have one.
int maxThh(zv::IMpxPixCfg* cfg)
{
    if (auto* mxr = dynamic_cast<zv::IMpx2MxrPixCfg*>(cfg))
        return mxr->maxThh();
    if (auto* mpx3 = dynamic_cast<zv::IMpx3PixCfg*>(cfg))
        return mpx3->maxThh();
    return 0;
}

int thh(zv::IMpxPixCfg* cfg, uint32_t pixel)
{
    if (auto* mxr = dynamic_cast<zv::IMpx2MxrPixCfg*>(cfg))
        return mxr->thh(pixel);
    if (auto* mpx3 = dynamic_cast<zv::IMpx3PixCfg*>(cfg))
        return mpx3->thh(pixel);
    return 0;
}

// Does nothing for a configuration that has neither interface, matching the 0 that thh() returns
// for it.
void setThhRect(zv::IMpxPixCfg* cfg, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t value)
{
    if (auto* mxr = dynamic_cast<zv::IMpx2MxrPixCfg*>(cfg))
        mxr->setThhRect(x, y, w, h, value);
    else if (auto* mpx3 = dynamic_cast<zv::IMpx3PixCfg*>(cfg))
        mpx3->setThhRect(x, y, w, h, value);
}

// The rectangle with its corners in order (left <= right, top <= bottom).
QRect ordered(const QRect& r)
{
    return QRect(QPoint(std::min(r.left(), r.right()), std::min(r.top(), r.bottom())),
                 QPoint(std::max(r.left(), r.right()), std::max(r.top(), r.bottom())));
}

} // namespace

DlgPixCfg::DlgPixCfg(QWidget* parent, zv::IDevMpx* device, QList<QRect> regions)
    : QDialog(parent), mForm(new Ui_DlgPixCfg), mDevice(device)
{
    mForm->setupUi(this);
    const int width = mDevice ? static_cast<int>(mDevice->width()) : 1;
    const int height = mDevice ? static_cast<int>(mDevice->height()) : 1;
    const ChipKind kind = chipKind(mDevice);
    const bool hasThh = kind == ChipKind::Mxr || kind == ChipKind::Medipix3;
    const bool hasMode = kind == ChipKind::Timepix;
    // Hiding has an effect beyond the looks: on_buttonBox_accepted() skips the high threshold and
    // the mode when their check boxes are hidden, although these stay ticked.
    mForm->chbSetThh->setVisible(hasThh);
    mForm->sbThh->setVisible(hasThh);
    mForm->chbSetMode->setVisible(hasMode);
    mForm->cmbMode->setVisible(hasMode);
    adjustSize();

    zv::IMpxPixCfg* cfg = mDevice ? mDevice->pixCfg() : nullptr;
    // The maxima must be in place before any setValue() below, because a spin box clamps a value
    // to its current range.
    mForm->sbFromX->setMaximum(std::max(1, width));
    mForm->sbToX->setMaximum(std::max(1, width));
    mForm->sbFromY->setMaximum(std::max(1, height));
    mForm->sbToY->setMaximum(std::max(1, height));
    if (cfg) {
        mForm->sbThl->setMaximum(cfg->maxThl());
        if (hasThh)
            mForm->sbThh->setMaximum(maxThh(cfg));
    }

    // A region given with its corners the wrong way round means the same pixels.
    for (QRect& r : regions)
        r = ordered(r);
    // Without a region the whole matrix is taken; without a device that is a single pixel.
    const QRect first = regions.isEmpty() ? QRect(QPoint(0, 0), QPoint(width - 1, height - 1)) : regions.first();
    // The properties shown are those of the top left pixel of the first region. If it lies outside
    // the matrix it has no valid index, so nothing is read and the widgets keep their defaults.
    if (cfg && first.left() >= 0 && first.top() >= 0 && first.left() < width && first.top() < height) {
        // Pixels are numbered row by row: on a matrix 256 wide, column 3 of row 2 is 2 * 256 + 3 =
        // 515.
        const uint32_t pixel = static_cast<uint32_t>(first.top() * width + first.left());
        mForm->chbMasked->setChecked(cfg->isMasked(pixel));
        mForm->chbTbOn->setChecked(cfg->isTestBitOn(pixel));
        mForm->sbThl->setValue(cfg->thl(pixel));
        if (hasThh)
            mForm->sbThh->setValue(thh(cfg, pixel));
        // The mask keeps the index within the four entries of the list, 0 to 3.
        if (auto* tpx = hasMode ? dynamic_cast<zv::IMpx2TpxPixCfg*>(cfg) : nullptr)
            mForm->cmbMode->setCurrentIndex(tpx->mode(pixel) & 3);
    }

    const int w = first.right() - first.left() + 1;
    const int h = first.bottom() - first.top() + 1;
    RegionType type = Submatrix;
    // The order of the tests matters, since a 1 x 1 region would also pass as a column or a row.
    // On a 256 x 256 matrix, 1 x 40 gives Column, 40 x 1 Row, 256 x 256 FullMatrix and 40 x 30
    // Submatrix.
    if (w == 1 && h == 1)
        type = SinglePixel;
    else if (w == 1)
        type = Column;
    else if (h == 1)
        type = Row;
    else if (w == width && h == height)
        type = FullMatrix;
    {
        // The slot is already connected but mRegions is still empty, so the signal is held back.
        // The two calls below do its work, also when the index does not change and no signal would
        // come.
        const QSignalBlocker quiet(mForm->cmbRegion);
        mForm->cmbRegion->setCurrentIndex(type);
    }
    // Has to be set before the next two calls: one reads the number of regions, the other returns
    // at once on an empty list.
    mRegions = regions.isEmpty() ? QList<QRect>{first} : regions;
    enableRegionGui();
    setRegionByRegionType();
    // With several regions the type and coordinates are locked and show the first one only, while
    // OK edits them all.
    mForm->cmbRegion->setEnabled(mRegions.size() == 1);
}

DlgPixCfg::~DlgPixCfg()
{
    // Frees only the struct of pointers; the widgets are children of the dialog and are deleted
    // with it.
    delete mForm;
}

void DlgPixCfg::enableRegionGui()
{
    // From X, To X, From Y, To Y by region type.
    static const bool enabled[5][4] = {{false, false, false, false},
                                       {true, false, true, false},
                                       {false, false, true, true},
                                       {true, true, false, false},
                                       {true, true, true, true}};
    // A list without a current entry has index -1, which the clamp turns into row 0 of the table.
    const int type = std::clamp(mForm->cmbRegion->currentIndex(), 0, 4);
    const bool one = mRegions.size() == 1;
    QSpinBox* boxes[4] = {mForm->sbFromX, mForm->sbToX, mForm->sbFromY, mForm->sbToY};
    for (int i = 0; i < 4; ++i)
        boxes[i]->setEnabled(one && enabled[type][i]);
}

void DlgPixCfg::setRegionByRegionType()
{
    if (mRegions.isEmpty())
        return;
    // Starts from the stored region and not from the boxes, so changing the type drops typed
    // coordinates. For columns 2-5 and rows 7-9, Row shows X 3 to 6 and Y 8 to 8, and going back
    // to Submatrix brings Y 8 to 10 again, because mRegions is not changed before OK.
    const QRect& r = mRegions.first();
    int x1 = r.left(), y1 = r.top(), x2 = r.right(), y2 = r.bottom();
    switch (mForm->cmbRegion->currentIndex()) {
    case FullMatrix:
        x1 = 0;
        y1 = 0;
        x2 = mDevice ? static_cast<int>(mDevice->width()) - 1 : 0;
        y2 = mDevice ? static_cast<int>(mDevice->height()) - 1 : 0;
        break;
    case SinglePixel:
        x2 = x1;
        y2 = y1;
        break;
    case Row: y2 = y1; break;
    case Column: x2 = x1; break;
    default: break;
    }
    mForm->sbFromX->setValue(x1 + 1);
    mForm->sbFromY->setValue(y1 + 1);
    mForm->sbToX->setValue(x2 + 1);
    mForm->sbToY->setValue(y2 + 1);
}

void DlgPixCfg::on_cmbRegion_currentIndexChanged(int)
{
    enableRegionGui();
    setRegionByRegionType();
}

void DlgPixCfg::on_buttonBox_rejected()
{
    reject();
}

void DlgPixCfg::on_buttonBox_accepted()
{
    // Several regions are used as they were passed in; only a single one can have been edited in
    // the boxes.
    if (mRegions.size() == 1) {
        const int x1 = mForm->sbFromX->value() - 1;
        const int y1 = mForm->sbFromY->value() - 1;
        int x2 = mForm->sbToX->value() - 1;
        int y2 = mForm->sbToY->value() - 1;
        // The To boxes are disabled for a single pixel and do not follow From. If From X goes from
        // 4 to 10 while To X still says 4, the range would otherwise cover columns 4 to 10.
        if (mForm->cmbRegion->currentIndex() == SinglePixel) {
            x2 = x1;
            y2 = y1;
        }
        // To below From means the same range (never a negative width).
        mRegions = {ordered(QRect(QPoint(x1, y1), QPoint(x2, y2)))};
    }
    zv::IMpxPixCfg* copy = mDevice ? mDevice->createCopyOfPixCfg() : nullptr;
    // Without a configuration to edit the dialog still closes as accepted, and mRegions already
    // holds the chosen range.
    if (!copy) {
        accept();
        return;
    }
    // Only pixels of the matrix are edited: a region reaching past its edge is cut there.
    const QRect matrix(0, 0, static_cast<int>(mDevice->width()), static_cast<int>(mDevice->height()));
    // isHidden() tells whether the constructor hid the box itself; isVisible() would also be false
    // whenever the dialog is not on screen.
    const bool setThh = mForm->chbSetThh->isChecked() && !mForm->chbSetThh->isHidden();
    const bool setMode = mForm->chbSetMode->isChecked() && !mForm->chbSetMode->isHidden();
    auto* tpx = setMode ? dynamic_cast<zv::IMpx2TpxPixCfg*>(copy) : nullptr;
    for (const QRect& region : mRegions) {
        // On a matrix 256 wide, columns 250 to 299 are cut to 250 to 255, a width of 6. The cut
        // also removes negative coordinates, which would turn into huge numbers in the unsigned
        // casts below; a region wholly outside comes out empty and is skipped.
        const QRect r = ordered(region).intersected(matrix);
        if (r.isEmpty())
            continue;
        const uint32_t x = static_cast<uint32_t>(r.left()), y = static_cast<uint32_t>(r.top());
        const uint32_t w = static_cast<uint32_t>(r.width()), h = static_cast<uint32_t>(r.height());
        if (mForm->chbSetMaskbit->isChecked())
            copy->maskRect(x, y, w, h, mForm->chbMasked->isChecked());
        if (mForm->chbSetTestbit->isChecked())
            copy->setTestBitRect(x, y, w, h, mForm->chbTbOn->isChecked());
        if (mForm->chbSetThl->isChecked())
            copy->setThlRect(x, y, w, h, static_cast<uint8_t>(mForm->sbThl->value()));
        if (setThh)
            setThhRect(copy, x, y, w, h, static_cast<uint8_t>(mForm->sbThh->value()));
        // tpx is null when the mode is not to be set or the copy has no Timepix interface, so one
        // test covers both.
        if (tpx)
            tpx->setModeRect(x, y, w, h, static_cast<uint8_t>(mForm->cmbMode->currentIndex()));
    }
    // Called once after the loop, so the device gets the edits of all regions together.
    mDevice->setPixCfg(copy);
    accept();
    // The copy was created for this method, which has to release it, and only after setPixCfg()
    // has returned.
    copy->destroy();
}

} // namespace PluginDevhelm
