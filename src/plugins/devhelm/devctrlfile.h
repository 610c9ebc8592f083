// The acquisition controller of the file-replay device: the pixel-device controller with a
// replay run that plays series after series until the data run out or the user stops, a stop
// on the calling thread, the choice of the replayed files, and frames counted per data item.
#pragma once

#include "devctrlmpx.h"
#include "zv/IDevFile.h"

namespace PluginDevhelm {

class DevCtrlFile : public DevCtrlMpx
{
    Q_OBJECT
public:
    DevCtrlFile(zv::IZarvo* zarvo, zv::IDevFile* dev, QMpxFrame* frame, QTabBar* tabBar);
    // Ends a replay under way while run and onAcqFinish are still this class's.
    ~DevCtrlFile() override;

    void stopAcq() override;
    unsigned acqDataCount() const override;
    unsigned acqFrameCount() const override;
    zv::IMpxFrame* frame(unsigned long index) const override;
    zv::IData* acqData(unsigned long index) const override;
    // The replay on the worker thread: series of count frames, repeated without end.
    void run() override;
    // One replayed frame (index within its series); a negative value is the device's error
    // code and only ends the run.
    void onAcqFinish(long index) override;

    virtual zv::IDevFile* devFile();
    // A data file (its numbered series) or a folder of data files; the device logs a failure.
    virtual void setData(QString path);

private:
    zv::IDevFile* mDevFile;
};

} // namespace PluginDevhelm
