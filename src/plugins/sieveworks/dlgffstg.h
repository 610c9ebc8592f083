// The flat-field filter's settings dialog: coefficients of channels 1 and 2 (files, measured
// frames, saving), the bad-pixel options and TDI; its colour-mode dialog offers the same
// coefficient controls for the eight channels of colour mode. Every change goes to the filter
// at once; the dialogs keep nothing of their own. GUI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <memory>

namespace Ui {
class DlgFFStg;
class DlgFFColor;
} // namespace Ui

namespace PluginSieveworks {

class FFFilter;
class DlgFFColor;

class DlgFFStg : public QDialog {
    Q_OBJECT

public:
    DlgFFStg(QWidget* parent, FFFilter* filter);
    ~DlgFFStg() override;

    void coeffLoad(int channel);
    void coeffSave(int channel);
    void coeffAllFrames(int channel);
    void coeffLastFrame(int channel);
    // Shows the channel's source text in the fields that show that channel.
    void setTextCoeffsData(int channel);
    void setTextToCoeffData(int channel, QLineEdit* edit);
    DlgFFColor* colorDialog() const { return mColorDlg.get(); }

private slots:
    void on_btCoeffLoadCH0_clicked();
    void on_btCoeffLoadCH1_clicked();
    void on_btCoeffSaveCH0_clicked();
    void on_btCoeffSaveCH1_clicked();
    void on_btCoeffAllFramesCH0_clicked();
    void on_btCoeffAllFramesCH1_clicked();
    void on_btCoeffLastFrameCH0_clicked();
    void on_btCoeffLastFrameCH1_clicked();
    void on_chbTDI_clicked();
    void on_chbInterpolate_clicked();
    void on_chbDevMask_clicked();
    void on_rbBadFF_clicked();
    void on_rbZeroPixels_clicked();
    void on_rbMaskFile_clicked();
    void on_btOpenColorMode_clicked();
    void on_btResetCoeffAll_clicked();
    void on_btClose_clicked();

private:
    // The option boxes as the filter has them, without running their slots.
    void showOptions();
    // Coefficients from the device's measured frames; a failure is explained in a warning.
    void coeffFromAcquisition(int channel, bool allFrames);

    std::unique_ptr<Ui::DlgFFStg> ui;
    FFFilter* mFilter;
    std::unique_ptr<DlgFFColor> mColorDlg;
};

class DlgFFColor : public QDialog {
    Q_OBJECT

public:
    DlgFFColor(QWidget* parent, DlgFFStg* stg);
    ~DlgFFColor() override;

    // The field of channel 0-7, or null.
    QLineEdit* coeffsField(int channel) const;

private slots:
    void on_btCloseButton_clicked();

private:
    std::unique_ptr<Ui::DlgFFColor> ui;
    DlgFFStg* mStg;
};

} // namespace PluginSieveworks
