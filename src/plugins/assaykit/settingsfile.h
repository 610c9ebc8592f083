// Saving a view's settings store: the store writes only over a file that exists, so the first
// save of a view (or of a device's view) makes the file. GUI thread.
#pragma once

namespace zv {
class ISettings;
} // namespace zv

namespace PluginAssaykit {

// Saves the store, making its file first when there is none yet; a failure goes to the debug
// output with the store's reason. The store's result of save().
int saveSettingsFile(zv::ISettings* settings);

} // namespace PluginAssaykit
