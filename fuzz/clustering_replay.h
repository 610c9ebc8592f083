// The clustering plug-in's replay readers on files from disk, written by other programs,
// cut short or made by hand: every reader must end on any content (truncated headers,
// over-long lines, huge coordinates, unknown versions, empty files), keep its events inside
// the frame, and never hand on more events than the file can hold.
//
// Each target writes the input as the file and replays it through one reader of a manager
// without a device (64 x 64 pixels, no per-pixel spectra, every cluster log on).
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "clustermgr.h"
#include "fuzzscratch.h"

namespace clusterfuzz {

enum class Reader { ClusterLog, T3pa, T3r, T3p };

inline PluginClustering::ClusterMgr& manager()
{
    static PluginClustering::ClusterMgr* made = [] {
        // The readers' event counts on the debug output would only slow the runs down.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        auto* m = new PluginClustering::ClusterMgr(nullptr, nullptr);
        m->frameWidth = 64;
        m->frameHeight = 64;
        m->generatePerPixSpectra = false;
        m->useChipLayoutIndex = false;
        m->clearData();
        return m;
    }();
    return *made;
}

inline int run(Reader reader, const char* name, const uint8_t* data, size_t size)
{
    const std::string& dir = fuzzscratch::dir("clustering");
    const std::string path = dir + "/" + name;
    fuzzscratch::writeFile(path, data, size);
    PluginClustering::ClusterMgr& m = manager();
    m.clearData();
    m.setLogAllFile(dir + "/all.clog");
    m.setLogOkFile(dir + "/ok.clog");
    m.setLogBadFile(dir + "/bad.clog");
    m.stopRequested = false;
    m.clusterer.clear();
    m.clusterer.reinit(64, 64);
    int rc = 0;
    uint64_t most = 0;
    switch (reader) {
    case Reader::ClusterLog:
        rc = m.loadAndProcessFramesFromClusterLog(path.c_str(), 64, 64);
        most = 0;
        break;
    case Reader::T3pa:
        rc = m.loadAndProcessFramesFromTimepix3Pixels(path.c_str(), 64, 64);
        most = size / 12 + 1;   // a row is at least six numbers and their separators
        break;
    case Reader::T3r:
        rc = m.loadAndProcessFramesFromTimepix3RawData(path.c_str(), 64, 64);
        most = size > 16 ? (size - 16) / 6 : 0;
        break;
    case Reader::T3p:
        rc = m.loadAndProcessFramesFromTimepix3PixelsBinary(path.c_str(), 64, 64);
        most = size / 16;
        break;
    }
    if (rc != 0 && rc != -1013)
        std::abort();
    if (m.pixelCount.load() > most)
        std::abort();
    // Only pixels of the frame reach the frames: the raw sum is finite everywhere.
    Buffer<double>* raw = nullptr;
    if (!m.doubleFrame(PluginClustering::ClusterMgr::FRAME_RAW_SUM, 0, &raw, 0) || !raw || raw->size != 64 * 64)
        std::abort();
    if (m.okClusterCount.load() > m.clusterCount.load())
        std::abort();
    return 0;
}

} // namespace clusterfuzz
