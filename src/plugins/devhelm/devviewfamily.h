// The part the tabs of the pixel-device families (Medipix2/Timepix, Medipix3, Timepix2,
// Timepix3) have in common: how a tab is built, its column of panels (image properties,
// advanced image properties, measurement, detector settings, digital test and filters, image
// information, histogram), the Panels menu, the reset menu of pixel-configuration bits, and
// the remote operations that go to the measurement panel. A family tab supplies its
// controller and its measurement and settings panels and says in a Layout where it differs.
// GUI thread unless said otherwise.
#pragma once

#include <functional>

#include "devview.h"

namespace PluginDevhelm {

class PnlFilters;
class PnlMeasurementBase;

class DevViewFamily : public DevViewMpx
{
    Q_OBJECT
public:
    // Where a family's tab differs from the others.
    struct Layout {
        // The filters panel above the digital test in the column (else below it).
        bool filtersAboveDigTest = false;
        // Whether the Panels menu shows the filters panel at first.
        bool filtersShown = true;
        // The column's minimum width leaves room for its vertical scroll bar.
        bool roomForScrollBar = true;
        // "Reset THL bits" sets every pixel's THL to 0 (else to the highest value).
        bool thlResetToZero = false;
    };

    // Mutes the listeners first; a digital test still running is waited for while the
    // controller exists. The family tabs have no destructor of their own: what a tab must do
    // as it goes belongs here, after the listeners are muted.
    ~DevViewFamily() override;

    void onExit() override;
    void enableGui(bool enable, bool running) override;
    // The column, top down, and the Panels menu.
    void setupPanels() override;
    virtual void setupPanelsMenu();
    // The reset button with all, mask, test and THL bits, and THH bits where hasThhBits().
    QWidget* initResetBitsMenu() override;
    // Remote operations, any thread: passed to the measurement panel (nothing without one),
    // whose operations only emit its own signals.
    void setAcqParams(int acqCount, double acqTime) override;
    void setAcqType(int acqType) override;
    void setOutputParams(const char* fileName, bool outputEnabled) override;
    void setRepeatParams(int repeatCount, bool repeatEnabled) override;
    void start() override;
    int startUnattended(QString* refusal) override;
    void stop() override;

    PnlFilters* filtersPanel() const { return filters; }
    PnlDigTest* digTestPanel() const { return digTest; }
    PnlImageProps* imagePropsPanel() const { return imageProps; }
    PnlImagePropsAdv* imagePropsAdvPanel() const { return imagePropsAdv; }

public slots:
    void onAcqFinished();
    void on_acResetAllBits_triggered();
    void on_acResetMaskBits_triggered();
    void on_acResetTestBits_triggered();
    void on_acResetThlBits_triggered();

protected:
    DevViewFamily(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device, Layout layout);

    // The family's measurement and detector-settings panels, made while the column is built
    // (the settings panel through bindSettingsPanel).
    virtual PnlMeasurementBase* makeMeasurementPanel() = 0;
    virtual QWidget* makeSettingsPanel() = 0;
    // Whether the reset menu offers the THH bits; not here.
    virtual bool hasThhBits() const;

    // Makes panel the detector-settings panel: enableGui and onExit reach it and the
    // pixel-configuration toggle is passed to it. Returns panel.
    template <class Panel>
    Panel* bindSettingsPanel(Panel* panel)
    {
        settingsPanel = panel;
        enableSettings = [panel](bool enable, bool running) { panel->enableGui(enable, running); };
        exitSettings = [panel] { panel->onExit(); };
        connect(this, &DevViewMpx::sigPixConfTriggered, panel, &Panel::onPixConfTriggered);
        return panel;
    }

private:
    const Layout layout;
    PnlMeasurementBase* measurement = nullptr;
    QWidget* settingsPanel = nullptr;
    std::function<void(bool, bool)> enableSettings;
    std::function<void()> exitSettings;
    PnlFilters* filters = nullptr;
};

} // namespace PluginDevhelm
