// Saving a view's settings store with its failure reported. GUI thread.
#pragma once

namespace zv {
class ISettings;
} // namespace zv

namespace PluginAssaykit {

// Saves the store; a failure goes to the debug output with the store's reason. The store's
// result of save().
int saveSettingsFile(zv::ISettings* settings);

} // namespace PluginAssaykit
