// The choice of the sub-frame that measured frames contribute to a filter's reference: an
// item dialog with the names of the last frame's sub-frames, asked on the GUI thread.
#pragma once

#include <string>
#include <vector>

namespace zv {
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginSieveworks {

// The dialog itself ("Sub-frame selection", the label, the names, the first preselected):
// the index of the chosen name, -1 when it is cancelled. GUI thread only.
int chooseSubFrameName(const std::vector<std::string>& names, const char* label);

// The sub-frame index for frames like last: -1 when last is null or has no sub-frames, or
// when the user cancels. Off the GUI thread the dialog runs there through the core's GUI
// services, waiting; without a GUI *noGui is set and -1 returned.
int askSubFrame(zv::IZarvo* core, zv::IMpxFrame* last, const char* label, bool* noGui);

} // namespace PluginSieveworks
