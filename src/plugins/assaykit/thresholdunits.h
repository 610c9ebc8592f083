// The unit of the thresholds a threshold scan asks for: a threshold given in energy reaches a
// chip as energy only through the chip's threshold calibration, and every chip without one
// takes the number as DAC steps. So the scan's fields, plot and deconvolution speak of keV
// only on a device whose chips are all calibrated, and of DAC steps otherwise.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>

namespace zv {
class IDev;
} // namespace zv

namespace PluginAssaykit {

// Whether every chip of a Medipix2/Timepix, Medipix3 or Timepix3 device has a threshold
// calibration (Medipix3: for threshold thresholdIndex in the device's current gain mode and
// counter depth; the other families have one threshold and ignore the index). False for a
// missing device, one without chips or another family. May wait up to the device mutex's
// bound: call it where a device call is allowed, never after the device went.
bool thresholdCalibrated(zv::IDev* device, int thresholdIndex);

// "keV" for a calibrated device, "DAC" otherwise.
QString thresholdUnitName(bool calibrated);

// Tells its owner when a device's threshold calibration may have changed: on the device's
// "DeviceCfgChanged" (configuration loaded, coefficients set) and "DacsChanged" (gain mode,
// counter depth or operation mode changed, thresholds written). The listeners run on the
// firing thread inside the device's locks and only post: reading the device there would wait
// for the device mutex that a thread removing a listener holds while it waits for this one.
// changed() arrives queued on the thread of this object, once for a burst of events.
class ThresholdUnitWatch : public QObject
{
    Q_OBJECT
public:
    ThresholdUnitWatch(zv::IDev* device, QObject* parent);
    // Stops listening unless detach() has (a listener in flight has returned by then).
    ~ThresholdUnitWatch() override;
    // Any thread, before the device goes: stops listening; a second call does nothing.
    void detach();

signals:
    void changed();

private:
    static void onDeviceEvent(long value, long user);
    zv::IDev* mDev;
    std::atomic<bool> mListening{false};
    // A changed() on its way: further events before it is delivered add nothing.
    std::atomic<bool> mPosted{false};
};

} // namespace PluginAssaykit
