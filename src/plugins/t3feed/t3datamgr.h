// The conversion engine of the Timepix3 data window: raw ".t3r" files into pixel files
// (".t3pa" text or ".t3p" records), into raw files without filler words, or into multi-frame
// files of fixed duration with "TOA", "TOT" and "Event" sub-frames.
//
// One operation at a time, on the thread that calls it; the signals are emitted on that
// thread. abort() and lastError() may be called from any thread.
#pragma once

#include <QObject>

#include <atomic>
#include <mutex>
#include <string>

namespace zv {
class IZarvo;
}

namespace PluginT3feed {

class DataMgr : public QObject {
    Q_OBJECT
public:
    explicit DataMgr(zv::IZarvo* core, QObject* parent = nullptr);

    // Raw file of either layout into a pixel list: ".t3pa" text when the output path ends in
    // "t3pa", else binary records. index 0 starts a new output (text: with its header line);
    // any other appends. Rows are numbered from index, which is left at the next free value.
    bool convertTpx3RawFileToTpx3PixelFile(const char* input, const char* output, unsigned& index);
    // The same for 6-byte-packet files only.
    bool convertKavloTpx3RawToTpx3PixelFile(const char* input, const char* output, unsigned& index);
    // 8-byte-packet raw file into a new raw file without its filler words.
    bool filterTpx3RawFile(const char* input, const char* output);
    // 8-byte-packet raw file into frames of frameTime seconds saved to a multi-frame file.
    bool convertTpx3RawFileToFrames(const char* input, const char* output, double frameTime);

    // Asks the running operation to stop; it then ends with success and what it wrote so far.
    void abort() { mAbort.store(true); }
    std::string lastError() const;
    // Formats the text as printf does, keeps it as the last error and returns result.
    bool logError(bool result, const char* format, ...) __attribute__((format(printf, 3, 4)));

signals:
    void sigProgress(double percent);
    void sigFinished(bool ok);

private:
    bool fail(const char* format, const char* path);
    bool finish();
    bool writePixelFile(const char* input, const char* output, unsigned& index, int layout);

    zv::IZarvo* mCore;
    mutable std::mutex mErrorLock;
    std::string mLastError;
    std::atomic<bool> mAbort{false};
};

} // namespace PluginT3feed
