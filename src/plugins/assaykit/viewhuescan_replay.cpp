// The spectral-imaging window: replay of recorded files. Pixel files and cluster logs go
// through the view's own clusterer and the cluster road; frame files frame by frame through
// the calibration and the frame accumulation.
#include "viewhuescan.h"

#include <QDebug>

#include <memory>
#include <new>

#include "engineshared.h"
#include "imagingshared.h"
#include "t3parows.h"
#include "tpx3clogfile.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginAssaykit {

namespace {

// The batch sizes of the two cluster roads: the pixel replay gets kPixelChunk as its batchSize,
// the cluster log hands kClogChunk to each load. Calibration, log output, statistics and progress
// run once per batch, so these numbers also set how often the window is updated.
constexpr size_t kPixelChunk = 500000;
constexpr size_t kClogChunk = 1000;

bool endsWith(const char* path, const char* tail) { return zvproc::endsWith(path, tail); }

} // namespace

// Chooses the road by the kind that replayKind derives from the path. A path of no known kind is
// not an error: nothing is read and the result is 0, as after a complete replay.
int ViewHuescan::loadAndProcessDataFromFile(const char* path)
{
    switch (zvproc::replayKind(path)) {
    case zvproc::ReplayKind::Pixels: return loadAndProcessTpx3PixelsFile(path);
    case zvproc::ReplayKind::ClusterLog: return loadAndProcessClogFile(path);
    case zvproc::ReplayKind::Frames: return loadAndProcessFrameFiles(path);
    case zvproc::ReplayKind::None: break;
    }
    return 0;
}

// Replays a pixel file through mClusterer, with the work of each batch hung into the replay as
// callbacks. batchDone captures locals such as file, output and clog by reference, so run() has to
// be done with it before this function returns.
int ViewHuescan::loadAndProcessTpx3PixelsFile(const char* path)
{
    Tpx3PixelFile file;
    if (file.openFile(path, Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return -1;
    const bool clog = mOutputFile.endsWith(QStringLiteral(".clog"));
    const QByteArray output = mOutputFile.toUtf8();
    const bool empty = file.fileSize == 0;
    // Without a calibration each cluster's properties are found as it finishes, while its
    // pixels are in the cache; a calibration changes the values first, batch by batch.
    const uint64_t n = mCalibA.size;
    // All four coefficient arrays must have the same nonzero length. Sizes of 65536, 65536, 65536
    // and 0 count as uncalibrated, and so do four empty arrays, which would otherwise compare as
    // equal.
    const bool calibrated = n && mCalibB.size == n && mCalibC.size == n && mCalibT.size == n;
    zvproc::PixelFileReplay replay;
    replay.batchSize = kPixelChunk;
    if (!calibrated)
        replay.finished = [this](t3cl::Cluster& c) { analyzeClusterProp(&c); };
    // Calibration comes first, so that the log and the statistics both see the changed values. The
    // properties must be there before analyzeClusters: found here for calibrated data, or already
    // found by the finished callback.
    replay.batchDone = [&](int64_t position) {
        qDebug().noquote() << "Clusters: " << mClusterer.finishedClusters.count;
        calibrateClusters(mClusterer.finishedClusters);
        if (clog && mClusterer.finishedClusters.first) {
            // The index goes through a local and is read back after the call, so the next batch
            // continues from where this one left the frame numbering.
            size_t frame = size_t(mClogFrameIndex);
            Tpx3ClstClogFile::saveClustersToFile(output.constData(), mClusterer.finishedClusters, frame, mClogTime,
                                                 mFrameToaDiff / 1e9, mFrameToaDiff, false);
            mClogFrameIndex = frame;
        }
        if (calibrated)
            analyzeClusterProps(mClusterer.finishedClusters);
        analyzeClusters(mClusterer.finishedClusters);
        if (!empty)
            emit sigProgress(zvproc::filePercent(position, file.fileSize));
    };
    replay.abort = [this] { return bool(mAbort); };
    replay.run(file, mClusterer);
    emit sigProgress(100);
    // What came before a damaged row has been clustered; the file still counts as not read,
    // as does a list without any row.
    const std::string problem = file.t3paEndProblem(path, mAbort);
    return problem.empty() ? 0 : readFailed(problem);
}

// Keeps the reason in mReadFailure for the caller and logs it. The text is passed as an argument
// of "%s", so a percent sign in a file name is not taken for a format.
int ViewHuescan::readFailed(const std::string& reason)
{
    mReadFailure = QString::fromStdString(reason);
    if (mZarvo)
        mZarvo->logMsg("assaykit", 0, "%s", reason.c_str());
    return logError(-1, "%s", reason.c_str());
}

int ViewHuescan::loadAndProcessClogFile(const char* path)
{
    if (mClusterer.width != 256 || mClusterer.height != 256)
        mClusterer.reinit(256, 256);
    Tpx3ClstClogFile file(&mClusterer);
    if (file.openFile(path, 256, 256) != 0)
        return file.openProblem.empty() ? -1 : readFailed(file.openProblem);
    const bool clog = mOutputFile.endsWith(QStringLiteral(".clog"));
    const QByteArray output = mOutputFile.toUtf8();
    while (!file.endOfFile) {
        const int n = file.loadMoreClusters(mClusterer.finishedClusters, kClogChunk);
        // A log may hold values that are calibrated already; calibrating them again would change
        // them twice.
        if (!isClustersCalibrated(mClusterer.finishedClusters))
            calibrateClusters(mClusterer.finishedClusters);
        if (clog && mClusterer.finishedClusters.first) {
            size_t frame = size_t(mClogFrameIndex);
            Tpx3ClstClogFile::saveClustersToFile(output.constData(), mClusterer.finishedClusters, frame, mClogTime,
                                                 mFrameToaDiff / 1e9, mFrameToaDiff, false);
            mClogFrameIndex = frame;
        }
        analyzeClusterProps(mClusterer.finishedClusters);
        analyzeClusters(mClusterer.finishedClusters);
        if (file.fileSize > 0)
            emit sigProgress(zvproc::filePercent(file.position, file.fileSize));
        // Abort is tested after the batch has been counted, so loaded clusters are not lost. The
        // test of n ends the loop when a load brings nothing although endOfFile is not set.
        if (mAbort || n <= 0)
            break;
    }
    emit sigProgress(100);
    const std::string problem = file.endProblem(path);
    return problem.empty() ? 0 : readFailed(problem);
}

int ViewHuescan::loadAndProcessFrameFiles(const char* path)
{
    zv::IDataMgr* data = mZarvo ? mZarvo->dataMgr() : nullptr;
    if (!data)
        return 0;
    const uint32_t count = data->frameCountInFile(path);
    int reported = 0;
    const auto progress = [&](uint64_t i, uint64_t n) {
        if (!n)
            return;
        // Reports whole percents only, each once. With n = 400, frames 0 to 3 give 0 and stay
        // silent, frame 4 gives 1 and is emitted, and frames 5 to 7 give 1 again and are not.
        const int p = int(i * 100 / n);
        if (p >= reported + 1) {
            emit sigProgress(p);
            reported = p;
        }
    };
    // Frames of another size than the accumulation would land on the wrong pixels.
    const auto fits = [this](zv::IMpxFrame* frame) {
        if (frame->width() == mWidth && frame->height() == mHeight)
            return true;
        logError(false, "Replayed frame %ux%u differs from %ux%u; frame skipped", frame->width(), frame->height(),
                 mWidth, mHeight);
        return false;
    };
    // A .bmf file is loaded once and its frames are taken from the container by index. The other
    // frame files are asked for one frame at a time through the data manager.
    if (endsWith(path, ".bmf")) {
        zv::IBinaryMultiMpxFrame* multi = data->createBinaryMultiFrame();
        if (!multi)
            return 0;
        if (multi->load(path, 0) == 0) {
            const uint64_t n = multi->frameCount();
            for (uint64_t i = 0; i < n; ++i) {
                if (zv::IMpxFrame* frame = multi->asIMpxFrame(uint32_t(i))) {
                    if (fits(frame)) {
                        calibrateFrame(frame);
                        analyzeFrame(frame);
                    }
                    frame->destroy();
                }
                if (mAbort)
                    break;
                progress(i, n);
            }
        }
        multi->destroy();
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        zv::IMpxFrame* frame = data->loadFrame(path, i);
        // A frame that cannot be loaded is passed over and the replay goes on with the next index.
        // Each loaded frame is destroyed here, also when its size does not fit.
        if (!frame)
            continue;
        if (fits(frame)) {
            calibrateFrame(frame);
            analyzeFrame(frame);
        }
        frame->destroy();
        if (mAbort)
            break;
        progress(i, count);
    }
    return 0;
}

} // namespace PluginAssaykit
