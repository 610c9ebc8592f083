// The tab of the file-replay device: the pixel-device window with the replay controller and a
// panel column of image properties, the replay's measurement panel, filters, image
// information and histogram. GUI thread.
#pragma once

#include "devview.h"

namespace zv {
class IDevFile;
}

namespace PluginDevhelm {

class DevCtrlFile;
class PnlFilters;
class PnlMeasurementFile;

class DevViewFile : public DevViewMpx
{
    Q_OBJECT
public:
    DevViewFile(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void onExit() override;
    void enableGui(bool enable, bool flag) override;
    void initialize() override;
    void setupPanels() override;
    void loadSettings() override;
    void saveSettings() override;
    virtual void setupPanelsMenu();

    DevCtrlFile* fileController() const { return mCtrlFile; }
    PnlMeasurementFile* measurementPanel() const { return mMeasurement; }
    PnlFilters* filtersPanel() const { return mFilters; }
    PnlImageProps* imagePropsPanel() const { return imageProps; }
    PnlImagePropsAdv* imagePropsAdvPanel() const { return imagePropsAdv; }
    PnlImageInfo* imageInfoPanel() const { return imageInfo; }
    PnlHistogram* histogramPanel() const { return histogram; }

public slots:
    void onAcqFinished();

private:
    DevCtrlFile* mCtrlFile = nullptr;
    zv::IDevFile* mDevFile = nullptr;
    PnlFilters* mFilters = nullptr;
    PnlMeasurementFile* mMeasurement = nullptr;
};

} // namespace PluginDevhelm
