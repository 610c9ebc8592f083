// The neutron-imaging window: replay of recorded files into the cluster image. Pixel files
// and cluster logs go through the window's own clusterer and the cluster image; frame files
// frame by frame through the frame path.
#include "mainwindow.h"


#include <cstdlib>
#include <memory>

#include "engineshared.h"
#include "imagingshared.h"
#include "t3parows.h"
#include "tpx3clogfile.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginSlowbeam {

namespace {

// Batch size for the pixel replay: after each batch the finished clusters go into the image and
// progress is emitted.
constexpr size_t kPixelChunk = 500000;
// Handed to each loadMoreClusters call, so that the abort flag and the progress get their turn
// between portions of a log.
constexpr size_t kClogChunk = 1000;

bool endsWith(const char* path, const char* tail) { return zvproc::endsWith(path, tail); }

} // namespace

// Gives 0 on success and -1 when reading failed. A path of no replayable kind is passed over and
// also gives 0.
int MainWindow::loadAndProcessDataFromFile(const char* path)
{
    switch (zvproc::replayKind(path)) {
    case zvproc::ReplayKind::Pixels: return loadAndProcessTpx3PixelsFile(path);
    case zvproc::ReplayKind::ClusterLog: return loadAndProcessClogFile(path);
    case zvproc::ReplayKind::Frames: return loadAndProcessFrameFiles(path);
    case zvproc::ReplayKind::None: break;
    }
    return 0;
}

int MainWindow::loadAndProcessTpx3PixelsFile(const char* path)
{
    Tpx3PixelFile file;
    if (file.openFile(path, Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return -1;
    // The reader, the clusterer and the image in turn, each cluster's properties found as it
    // finishes.
    zvproc::PixelFileReplay replay;
    replay.batchSize = kPixelChunk;
    replay.finished = [](t3cl::Cluster& c) { analyzeClusterProps(c); };
    // The finished hook has already set the clusters' properties, so only the image is fed here.
    // The cluster log path has no such hook and calls analyzeClusterProps itself.
    replay.batchDone = [&](int64_t position) {
        if (traceOn())
            trace(QStringLiteral("Clusters: %1").arg(mClusterer.finishedClusters.count));
        analyzeClusters(mClusterer.finishedClusters);
        emit sigProgress(zvproc::filePercent(position, file.fileSize));
    };
    // Reads the flag anew on each call, so a stop requested during the replay is seen.
    replay.abort = [this] { return bool(mAbort); };
    replay.run(file, mClusterer);
    // Sent after an abort or a damaged row as well, so the display does not stay at a partial
    // value.
    emit sigProgress(100);
    // What came before a damaged row is in the image; the file still counts as not read, as
    // does a list without any row.
    const std::string problem = file.t3paEndProblem(path, mAbort);
    return problem.empty() ? 0 : readFailed(problem);
}

// Keeps the reason in mReadFailure, logs it when there is a core, and returns -1 so that callers
// can return its result directly.
int MainWindow::readFailed(const std::string& reason)
{
    mReadFailure = QString::fromStdString(reason);
    if (mCore)
        mCore->logMsg("slowbeam", 0, "%s", reason.c_str());
    return -1;
}

int MainWindow::loadAndProcessClogFile(const char* path)
{
    Tpx3ClstClogFile file(&mClusterer);
    // Only a failure that comes with a text is kept and logged; otherwise the plain -1 has to do.
    if (file.openFile(path, 256, 256) != 0)
        return file.openProblem.empty() ? -1 : readFailed(file.openProblem);
    while (!file.endOfFile && !mAbort) {
        const int n = file.loadMoreClusters(mClusterer.finishedClusters, kClogChunk);
        analyzeClusterProps(mClusterer.finishedClusters);
        analyzeClusters(mClusterer.finishedClusters);
        emit sigProgress(zvproc::filePercent(file.position, file.fileSize));
        // Nothing loaded before the end of the file means the reader is stuck; without this exit
        // the loop would spin forever.
        if (n <= 0 && !file.endOfFile)
            break;
    }
    emit sigProgress(100);
    const std::string problem = file.endProblem(path);
    return problem.empty() ? 0 : readFailed(problem);
}

// Frames that cannot be loaded are skipped, and the result is 0 on each path.
int MainWindow::loadAndProcessFrameFiles(const char* path)
{
    zv::IDataMgr* data = mCore ? mCore->dataMgr() : nullptr;
    if (!data)
        return 0;
    const uint32_t n = data->frameCountInFile(path);
    double last = 0;
    // Emits only when at least one percent was gained. With n = 400 each frame adds 0.25, so
    // signals come at j = 4, 8, 12. A count of 0 would divide by zero and returns early.
    const auto progress = [&](uint64_t j) {
        if (!n)
            return;
        const double p = double(j) * 100.0 / double(n);
        if (p - last >= 1) {
            emit sigProgress(int(p));
            last = p;
        }
    };
    if (endsWith(path, ".bmf")) {
        zv::IBinaryMultiMpxFrame* multi = data->createBinaryMultiFrame();
        if (!multi)
            return 0;
        if (multi->load(path, 0) == 0) {
            const uint64_t count = multi->frameCount();
            for (uint64_t j = 0; j < count; ++j) {
                zv::IMpxFrame* frame = multi->asIMpxFrame(uint32_t(j));
                if (!frame)
                    continue;
                analyzeFrame(frame);
                // Released before the abort check, so that leaving the loop does not leak the
                // frame.
                frame->destroy();
                if (mAbort)
                    break;
                progress(j);
            }
        }
        // Reached whether or not the load succeeded, as the object exists in both cases.
        multi->destroy();
        return 0;
    }
    for (uint32_t j = 0; j < n; ++j) {
        zv::IMpxFrame* frame = data->loadFrame(path, j);
        if (!frame)
            continue;
        analyzeFrame(frame);
        frame->destroy();
        if (mAbort)
            break;
        progress(j);
    }
    return 0;
}

} // namespace PluginSlowbeam
