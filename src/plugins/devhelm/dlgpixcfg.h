// The modal dialog "Set Pixel Configuration": mask bit, test bit, threshold adjustments and
// the Timepix mode for the whole matrix, one pixel, a row, a column or a sub-matrix of a
// pixel device, or for every region selected in the frame image. OK edits a copy of the
// device's configuration and hands it to the device; Cancel changes nothing. GUI thread.
#pragma once

#include <QDialog>
#include <QList>
#include <QRect>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QSpinBox;
class QVBoxLayout;

namespace zv {
class IDevMpx;
}

class Ui_DlgPixCfg
{
public:
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox;
    QGridLayout* gridLayout;
    QLabel* label;
    QComboBox* cmbRegion;
    QLabel* label_3;
    QSpinBox* sbFromX;
    QLabel* label_6;
    QSpinBox* sbToX;
    QLabel* label_7;
    QSpinBox* sbFromY;
    QLabel* label_8;
    QSpinBox* sbToY;
    QGroupBox* groupBox_2;
    QGridLayout* gridLayout_2;
    QCheckBox* chbSetMaskbit;
    QCheckBox* chbMasked;
    QCheckBox* chbSetTestbit;
    QCheckBox* chbTbOn;
    QCheckBox* chbSetThl;
    QSpinBox* sbThl;
    QCheckBox* chbSetThh;
    QSpinBox* sbThh;
    QCheckBox* chbSetMode;
    QComboBox* cmbMode;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

namespace PluginDevhelm {

class DlgPixCfg : public QDialog
{
    Q_OBJECT
public:
    // Region types, the items of "cmbRegion".
    enum RegionType { FullMatrix = 0, SinglePixel = 1, Row = 2, Column = 3, Submatrix = 4 };

    // regions: pixel rectangles (corners inclusive); empty means the whole matrix. The device
    // is borrowed. The caller runs the dialog with exec().
    DlgPixCfg(QWidget* parent, zv::IDevMpx* device, QList<QRect> regions);
    ~DlgPixCfg() override;

    void enableRegionGui();
    void setRegionByRegionType();

    QList<QRect> regions() const { return mRegions; }
    Ui_DlgPixCfg* form() const { return mForm; }

public slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void on_cmbRegion_currentIndexChanged(int index);

private:
    Ui_DlgPixCfg* mForm;
    zv::IDevMpx* mDevice;
    QList<QRect> mRegions;
};

} // namespace PluginDevhelm
