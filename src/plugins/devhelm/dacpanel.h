// The DAC panel of a pixel device's view: the DAC values of the device's own set, one chip at
// a time, each DAC in a spin box. A change goes through the acquisition controller, which
// writes it at once or holds it while a run goes on; with a DAC's "All" box checked the
// change reaches every chip (absolutely, or by the same step with "Relative"), clamped to the
// DAC's range and sent as one DAC set.
//
// GUI thread only. The device's "DacsChanged" listener runs on the thread that fires the
// event and only emits sigDacsChanged(); it never reaches a destroyed panel.
#pragma once

#include <QList>
#include <QWidget>

#include <cstdint>

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QSpacerItem;
class QSpinBox;
class QToolButton;
class QAdjustingScrollArea;
class QHorizontalScrollArea;
class QSwitchableButtonBar;

namespace zv {
class IDevMpx;
}

// The panel's fixed widgets; the DAC columns are built by the panel itself.
class Ui_DacPanel
{
public:
    QHBoxLayout* horizontalLayout;
    QWidget* widget_2;
    QGridLayout* gridLayout;
    QHorizontalScrollArea* saChips;
    QWidget* saChipsContent;
    QHBoxLayout* horizontalLayout_2;
    QSwitchableButtonBar* sbbChips;
    QCheckBox* chbRelative;
    QToolButton* btResetDacs;
    QAdjustingScrollArea* saDacs;
    QWidget* scrollAreaWidgetContents;
    QSpacerItem* verticalSpacer;

    void setupUi(QWidget* form);
    void retranslateUi(QWidget* form);
};

namespace PluginDevhelm {

class DevCtrlMpx;

class DacPanel : public QWidget
{
    Q_OBJECT
public:
    // Borrows the device and the controller (both outlive the panel); registers the
    // "DacsChanged" listener (removed by the destructor) and builds the DAC columns.
    DacPanel(QWidget* parent, zv::IDevMpx* device, DevCtrlMpx* controller);
    ~DacPanel() override;

    // Shows the current chip's values of the device's set in the boxes (unmarked, without
    // writing anything back).
    void loadDacValues();

    int currentChip() const { return mCurrentChip; }
    const QList<QSpinBox*>& spinBoxes() const { return mSpinBoxes; }
    // Empty on a device of one chip.
    const QList<QCheckBox*>& allBoxes() const { return mAllBoxes; }
    Ui_DacPanel* form() const { return mForm; }

signals:
    void sigDacsChanged();

public slots:
    void onDacsChanged();
    void onDacChange(int value);
    void onChipChange(int chip);
    void on_btResetDacs_clicked();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setupGui();
    // Writes value of DAC dac (its box) for the current chip, or for every chip.
    void writeDac(int dac, int value);
    static void dacsChangedListener(long value, long user);

    Ui_DacPanel* mForm;
    zv::IDevMpx* mDevice;
    DevCtrlMpx* mController;
    int mCurrentChip = 0;
    bool mUpdating = false;
    QList<QSpinBox*> mSpinBoxes;
    QList<QCheckBox*> mAllBoxes;
    // The listener's user datum: the key under which the panel is found while it lives.
    long mListenerKey = 0;
};

} // namespace PluginDevhelm
