// The plug-in of the 2 x 2 detector: registers the data filter "Quorlin", which moves the four
// chips of a frame by their offsets, and adds the top-level menu item "Elvask 2x2 Data" that
// shows the window of offsets, preview and file converter.
#pragma once

#include <memory>

#include "chipoffsets.h"
#include "zv/IZvPlugin.h"

namespace zv {
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginQuorlin {

class MainWindow;
class QrlFilter;

class Quorlin : public zv::IZvPlugin {
public:
    static const char* const PLUGIN_NAME;
    static const char* const PLUGIN_DESC;

    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    // Closes the window, which saves the offsets; the filter keeps working with them.
    int onClose() override;
    const char* name() const override;
    const char* description() const override;
    zv::IObject* privateInterface() override;
    virtual ~Quorlin() = default;

    MainWindow* window() const { return mWindow; }
    // The registered filter (the filter manager owns it), or null.
    QrlFilter* filter() const { return mFilter; }
    std::shared_ptr<ChipOffsets> offsets() const { return mOffsets; }

    // Menu callback: makes the window when there is none and shows it. GUI thread.
    static void onMenuItem(unsigned long long user);
    static void createViewWrapper(unsigned long long user);

private:
    void createView();
    // Shows the window with the filter's last frame; GUI thread.
    void showWindow(zv::IMpxFrame* frame);

    zv::IZarvo* mCore = nullptr;
    MainWindow* mWindow = nullptr;
    QrlFilter* mFilter = nullptr;
    std::shared_ptr<ChipOffsets> mOffsets;
};

extern Quorlin quorlin;

} // namespace PluginQuorlin
