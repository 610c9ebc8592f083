// The device-control plug-in's settings store of one device: "devhelm_<device ID>.ini" in the
// configurations directory, seeded from the plug-in-wide "devhelm.ini" when the device's file
// does not exist yet.
#pragma once

namespace zv {
class IDev;
class ISettings;
class IZarvo;
} // namespace zv

namespace PluginDevhelm {

// The device's store, loaded, or null when the core cannot make one. A missing device file
// is created first: a copy of the plug-in-wide file when there is one, otherwise empty, so
// that saving the store later finds its file. The caller releases it with destroy().
zv::ISettings* openDeviceSettings(zv::IZarvo* zarvo, zv::IDev* device);

} // namespace PluginDevhelm
