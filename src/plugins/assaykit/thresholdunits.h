// The unit of the thresholds a threshold scan asks for: a threshold given in energy reaches a
// chip as energy only through the chip's threshold calibration, and every chip without one
// takes the number as DAC steps. So the scan's fields, plot and deconvolution speak of keV
// only on a device whose chips are all calibrated, and of DAC steps otherwise.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

namespace zv {
class IDev;
} // namespace zv

namespace PluginAssaykit {

// Whether every chip of a Medipix2/Timepix, Medipix3 or Timepix3 device has a threshold
// calibration (Medipix3: for threshold thresholdIndex in the device's current gain mode and
// counter depth; the other families have one threshold and ignore the index). False for a
// missing device or another family. May wait up to the device mutex's bound: call it where
// a device call is allowed, never after the device went.
bool thresholdCalibrated(zv::IDev* device, int thresholdIndex);

// "keV" for a calibrated device, "DAC" otherwise.
QString thresholdUnitName(bool calibrated);

// Keeps whether a device's thresholds are calibrated and tells its owner when that may have
// changed: on the device's "DeviceCfgChanged" (configuration loaded, coefficients set) and
// "DacsChanged" (gain mode, counter depth or operation mode changed, thresholds written). The
// device is read on the firing thread, inside the device's operation, so that the window's
// thread never waits for the device; changed() arrives queued on the thread of this object,
// once for a burst of events.
class ThresholdUnitWatch : public QObject
{
    Q_OBJECT
public:
    // Reads the device once (on the calling thread), then listens.
    ThresholdUnitWatch(zv::IDev* device, QObject* parent);
    // Stops listening unless detach() has (a listener in flight has returned by then).
    ~ThresholdUnitWatch() override;
    // Any thread, before the device goes: stops listening; a second call does nothing. The
    // last reading stays.
    void detach();
    // The last reading of thresholdCalibrated for the index (0 to 7); any thread.
    bool calibrated(int thresholdIndex) const;

signals:
    void changed();

private:
    static constexpr int kThresholds = 8;
    static void onDeviceEvent(long value, long user);
    // Reads every threshold index; of readings that overlap, the one begun last is kept.
    void read();
    zv::IDev* mDev;
    std::atomic<bool> mListening{false};
    std::atomic<bool> mCalibrated[kThresholds] = {};
    std::atomic<unsigned> mTickets{0};
    std::mutex mStoreLock;
    unsigned mStoredTicket = 0;
    // A changed() on its way: further events before it is delivered add nothing.
    std::atomic<bool> mPosted{false};
};

} // namespace PluginAssaykit
