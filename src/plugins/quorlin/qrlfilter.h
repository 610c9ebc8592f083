// The data filter "Quorlin": moves the four chips of a 512 x 512 frame of the 2 x 2 detector
// by their offsets. Every instance shares the plug-in's one set of offsets; the window (when
// there is one) shows the correction of the frame the filter saw last.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "chipoffsets.h"
#include "zv/IDataFilter.h"

namespace PluginQuorlin {

class QrlFilter : public zv::IDataFilter {
public:
    // Shows the window with the frame given (null: none yet); called on the GUI thread. Empty
    // where there is no window to show (no GUI services).
    using ShowWindow = std::function<void(zv::IMpxFrame* frame)>;

    QrlFilter(zv::IZarvo* core, std::shared_ptr<ChipOffsets> offsets, ShowWindow showWindow);

    int filterType() const override;
    void filterNameStr(zv::IString* name) const override;
    void filterDescriptionStr(zv::IString* description) const override;
    zv::IDev* device() const override;
    bool isDataSupported(zv::IData* data) const override;
    zv::IDataFilter* createNewInstance() const override;
    zv::IData* applyFilter(const zv::IData* data, int frameIndex) override;
    int applyFilterReplace(zv::IData* data, int frameIndex) override;
    zv::IParamMgr* parameters() const override;
    bool hasConfigGUI() const override;
    void showConfigGUI() override;
    int saveToSettings(zv::ISettings* settings) override;
    int loadFromSettings(zv::ISettings* settings) override;
    zv::IObject* privateInterface() override;
    void destroy() override;

    virtual ~QrlFilter();

private:
    // The frame of data when it is a frame, else null.
    static zv::IMpxFrame* frameOf(zv::IData* data);
    zv::IMpxFrame* transform(zv::IMpxFrame* frame);

    zv::IZarvo* mCore;
    std::shared_ptr<ChipOffsets> mOffsets;
    ShowWindow mShowWindow;
    // The data last passed to applyFilter, with one reference; read by showConfigGUI on the
    // GUI thread.
    std::mutex mLastMutex;
    zv::IData* mLast = nullptr;
};

} // namespace PluginQuorlin
