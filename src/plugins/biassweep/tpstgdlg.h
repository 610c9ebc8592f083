// The modal "Test Pulse Settings" dialog: the test-pulse record of the device's chip family
// and the spacing, with fields built for that family and ranged by the device's limits.
#pragma once

#include <QDialog>

#include <cstdint>

#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"

class QDialogButtonBox;
class QGridLayout;
namespace zv {
class IDev;
}

namespace PluginBiassweep {

// The records of every family and the spacing, kept by the DAC scan tab.
struct GenTpParams {
    uint32_t type = 0;
    uint32_t spacing = 1;
    zv::_Mpx2TpParams mpx2{100, 0.000001, 0.5, false};
    zv::_Mpx3TpParams mpx3{100, 0.000001, 0.5, 0.5, false, false, {}};
    zv::_Tpx3TpParams tpx3{10, 0.000002, 0, true, false, false, true, {}, 1000};
};

class Ui_TpStgDlg
{
public:
    QGridLayout* gridLayout;
    QWidget* mainWidget;
    QDialogButtonBox* btbOkCancel;

    void setupUi(QDialog* dialog);
};

class TpStgDlg : public QDialog
{
    Q_OBJECT
public:
    explicit TpStgDlg(QWidget* parent = nullptr);
    ~TpStgDlg() override;

    // Runs the dialog for the device's family; true after OK. A device without a record
    // (Timepix2, or not a pixel device) shows nothing and gives false.
    bool showDialog(GenTpParams* params, zv::IDev* device);
    bool getMpx2(zv::_Mpx2TpParams* tp, uint32_t maxCount, double maxPeriod, double maxHeight, uint32_t* spacing);
    bool getMpx3(zv::_Mpx3TpParams* tp, uint32_t maxCount, double maxPeriod, double maxCharge1, double maxCharge2,
                 uint32_t* spacing);
    bool getTpx3(zv::_Tpx3TpParams* tp, uint32_t maxCount, double maxPeriod, uint8_t maxPhase, uint32_t maxCharge,
                 uint32_t* spacing);

    Ui_TpStgDlg* form() const { return ui; }

public slots:
    void on_btbOkCancel_accepted();
    void on_btbOkCancel_rejected();

private:
    QGridLayout* fieldsLayout();

    Ui_TpStgDlg* ui;
    bool mResult = false;
};

} // namespace PluginBiassweep
