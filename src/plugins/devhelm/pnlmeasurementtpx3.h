// The "Measurement" panel of the Timepix3 view: frames, integral frames, test pulses,
// data-driven pixels, and data-driven pixels with test pulses. The pixel kinds measure for the
// data-driven time of the controller's Timepix3 record and take no frame count: while one of
// them is chosen the time field edits that time, the count shows 1 and is disabled, and the
// frame time waits aside (and the other way round). A start checks that pixel data go to a
// pixel file; file output off writes an empty file name.
#pragma once

#include "devctrltpx3.h"
#include "pnlmeasurement.h"

class Ui_PnlMeasurementTpx3;

namespace PluginDevhelm {

class PnlMeasurementTpx3 : public PnlMeasurementBase
{
    Q_OBJECT
public:
    PnlMeasurementTpx3(QWidget* parent, DevCtrlTpx3* ctrl);
    ~PnlMeasurementTpx3() override;

    void onExit() override;
    Ui_PnlMeasurementTpx3* form() const { return ui; }
    // The choice's kind code: index 4 is code 5, the others their index; and back.
    static uint32_t typeCodeFromIndex(int index);
    static int indexFromTypeCode(uint32_t code);

public slots:
    void on_cmAcqType_currentIndexChanged(int index);
    void onStop() override;

private:
    static bool isPixelCode(uint32_t code) { return code == 3 || code == 5; }
    void setAcqParsToGui(AcqParams* params, AcqParamsTpx3* tpx3);
    void getAcqParsFromGui(AcqParams* params, AcqParamsTpx3* tpx3);
    // Refills the working copies from the controller and reads the form into them.
    void readBack();
    void writeAcqParams() override;
    void writeBothRecords();
    bool prepareStart() override;
    bool isCountEditable() const override { return !mPixelChoice; }

    Ui_PnlMeasurementTpx3* ui;
    DevCtrlTpx3* mCtrl3;
    AcqParams mParams;
    AcqParamsTpx3 mParamsTpx3;
    // The count to put back when a frame kind is chosen again.
    int mRememberedCount = 100;
    // The time text of the kind not shown (frame time while a pixel kind is shown).
    QString mParkedTime;
    // Whether a pixel kind is shown (the time field edits the data-driven time).
    bool mPixelChoice = false;
};

} // namespace PluginDevhelm
