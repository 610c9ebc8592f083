// The compensation: the quality measure, the three searches over the calibration images and
// their quality-values file and image dumps.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "aic.h"
#include "filesave.h"

namespace PluginSieveworks {

namespace {

// The starting quality of the linear and mosaic searches. A candidate must be strictly below it,
// so neither NaN nor FLT_MAX itself can win.
constexpr float kWorst = FLT_MAX;

// A record with v 1, t 2 and e 3.5 gives the prefix followed by "cs_v1.0_t2.0_e3.5.txt" for the
// first dump format. The part after the prefix is cut at 127 characters.
std::string formatName(const std::string& prefix, const char* format, const ImageContainer& record)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, double(record.v), double(record.t), double(record.e));
    return prefix + buffer;
}

} // namespace

// ---- quality ----------------------------------------------------------------------------------

int c_AIC::QualityFunctionPreProcess(AICImage image, AICImage* out)
{
    // Both masks may be on, and their factors then multiply. They act before the filter, so the
    // filter already sees the masked image.
    if (qfCustomMaskOn)
        image.mul(qfCustomMask);
    if (borderMaskOn)
        image.mul(borderMask);
    if (!out)
        return 0;
    AICImage::filter2D(std::move(image), out, kernelValues.data(), kernelSize);
    // Without this, responses of opposite sign would cancel in the sums. With the default kernel a
    // 3 among ones gives 11 at its own place but -1 at each of its four axis neighbours.
    out->abs();
    return 0;
}

void c_AIC::tileSums(const AICImage& highPass, AICImage* tiles) const
{
    const int t = cfg.qfTileSize;
    // Only whole tiles count: 100 x 70 pixels with tiles of 16 give 6 x 4 tiles, leaving out the
    // last 4 columns and 6 rows. The tile size must be at least 1, which the callers check before
    // they come here.
    const int tx = highPass.cols() / t, ty = highPass.rows() / t;
    tiles->zeros(tx, ty);
    float* out = tiles->data();
    for (int x = 0; x < tx; ++x)
        for (int y = 0; y < ty; ++y)
            out[x + int64_t(y) * tx] = highPass.sum(x * t, y * t, t, t);
}

// Lower is better. The image is filtered, summed by tile, and the tiles above the configured
// quantile are left out of the total, so a few loud tiles do not decide between calibration
// images.
int c_AIC::QualityFunction(AICImage image, float* quality)
{
    AICImage h;
    QualityFunctionPreProcess(std::move(image), &h);
    // A tile size below 1 turns tiling off: every pixel counts and no quantile is applied.
    if (cfg.qfTileSize < 1) {
        if (quality)
            *quality = h.sum();
        return 0;
    }
    AICImage tiles;
    tileSums(h, &tiles);
    float thr = 0;
    if (int r = Quantile(tiles, cfg.qfTileThreshold / 100.0f, &thr, tiles.max_val())) {
        log("c_AIC::QuailityFunction preprocessing quantile");
        return r;
    }
    double sum = 0.0;
    const float* p = tiles.data();
    // The negated test keeps a NaN tile in the sum. The quality then becomes NaN, and the searches
    // never prefer it.
    for (int64_t i = 0; i < tiles.size(); ++i)
        if (!(p[i] > thr))
            sum += p[i];
    if (quality)
        *quality = float(sum);
    return 0;
}

// Gives the tile sums without the quantile cut, since the mosaic search judges each tile on its
// own. A tile size below 1 returns 0 with an empty matrix, so a caller that needs tiles must check
// the size first. The unnamed parameter has no effect.
int c_AIC::QualityMatrix(AICImage image, int, AICImage* matrix)
{
    AICImage h;
    QualityFunctionPreProcess(std::move(image), &h);
    if (!matrix)
        return 0;
    matrix->release();
    if (cfg.qfTileSize < 1) {
        log("c_AIC::QualityMatrix size of windows = 0");
        return 0;
    }
    tileSums(h, matrix);
    return 0;
}

// ---- outputs ----------------------------------------------------------------------------------

int c_AIC::QFValuesOutput(position record, std::string prefix, bool append, bool* opened, float quality)
{
    // An empty path marks the first record of a search. Only then does append matter: it decides
    // whether the old file is replaced or continued. Later records go to the path chosen here
    // until closeQFValues empties it.
    if (qfValuesPath.empty()) {
        qfValuesPath = prefix + cfg.qfValuesFile;
        qfValuesFresh = !append;
    }
    std::ostringstream line;
    line << "[ " << record->v << ", " << record->t << ", " << record->e << ", " << quality << " ]\n";
    const std::string reason = zv::writeLogRecord(qfValuesPath, qfValuesFresh, line.str());
    if (!reason.empty()) {
        log("c_AIC::Init error opening quality_values_output_file file " + qfValuesPath + ": " + reason);
        qfValuesPath.clear();
        return -1;
    }
    // Cleared only after a successful write, so the records that follow are added behind this one.
    qfValuesFresh = false;
    if (opened)
        *opened = true;
    return 0;
}

// The divided image goes to the "cs" file and the calibration image to the "ff" file. The latter
// already has its small values replaced by 1, because divideBy ran on the record before.
int c_AIC::DumpCompensationImages(position record, AICImage divided, std::string prefix)
{
    calibrationImages->WriteImageTxt(std::move(divided), formatName(prefix, "cs_v%1.1f_t%1.1f_e%1.1f.txt", *record));
    calibrationImages->WriteImageTxt(record->image, formatName(prefix, "ff_v%1.1f_t%1.1f_e%1.1f.txt", *record));
    return 0;
}

// Writes the empty line that separates one search's block from the next, then forgets the path so
// that the next search chooses its own. Each exit of a search after its first record must pass
// here, or the following search would go on with this path and prefix.
void c_AIC::closeQFValues(bool opened)
{
    if (!opened || qfValuesPath.empty())
        return;
    const std::string reason = zv::writeLogRecord(qfValuesPath, false, "\n");
    if (!reason.empty())
        log("c_AIC::Init error opening quality_values_output_file file " + qfValuesPath + ": " + reason);
    qfValuesPath.clear();
}

// Changes the record held by calibrationImages, not a copy. Repeating it on later frames alters
// nothing more, since 1 is not below FLT_MIN.
void c_AIC::divideBy(const AICImage& pre, position record, AICImage* divided)
{
    // Zeros and negatives in a calibration image would divide by nothing: such pixels are
    // left as they are (divided by 1), and the stored image keeps the 1.
    record->image.threshold_min(FLT_MIN, 1.0f);
    AICImage::div(pre, record->image, divided);
}

// The results of the writes are not passed on: a full disk costs the diagnostics, not the
// correction.
void c_AIC::recordEvaluation(position record, const AICImage& divided, const std::string& prefix, bool append,
                             bool* opened, float quality)
{
    if (qfValuesOutputOn)
        QFValuesOutput(record, prefix, append, opened, quality);
    if (cfg.dumpCompensationImages)
        DumpCompensationImages(record, divided, prefix);
}

// ---- searches ---------------------------------------------------------------------------------

int c_AIC::FindOptimalCompensationLinearSearch(AICImage pre, ImageContainer* out, int step, float* quality,
                                               position* best, std::string prefix)
{
    const char* failure = "c_AIC::FindOptimalCompensationLinearSearch calibration image get error";
    float bestQ = kWorst;
    // Set before the checks, so a caller that ignores a failure reads the worst quality rather
    // than an old value.
    if (quality)
        *quality = bestQ;
    if (!calibrationImages || pre.cols() != imageCols || pre.rows() != imageRows) {
        log("c_AIC::FindOptimalCompensationLinearSearch image size does not match calibration image size");
        return -1;
    }
    int count = 0;
    calibrationImages->GetImagesNumber(&count);
    if (count == 0) {
        log(failure);
        return -1;
    }
    bool opened = false;
    bool kept = false;
    position pos;
    c_CalibrationImages::ResultType result;
    calibrationImages->GetFirstImage(pos, &result);
    AICImage divided;
    for (;;) {
        divideBy(pre, pos, &divided);
        float q = kWorst;
        // QualityFunction takes its image by value, so divided is still whole for the dump and for
        // out.
        if (QualityFunction(divided, &q) != 0) {
            log(failure);
            closeQFValues(opened);
            return -1;
        }
        recordEvaluation(pos, divided, prefix, false, &opened, q);
        // On a tie the earlier record stays: qualities 5, 3, 3 keep the second one.
        if (q < bestQ) {
            bestQ = q;
            kept = true;
            if (quality)
                *quality = q;
            if (out) {
                out->image = divided;
                out->v = pos->v;
                out->t = pos->t;
                out->e = pos->e;
            }
            if (best)
                *best = pos;
        }
        bool more = true;
        // Step 2 visits records 0, 2, 4 and so on. A step below 1 counts as 1, since otherwise the
        // position would never move and the loop never end.
        for (int s = 0; s < std::max(step, 1) && more; ++s) {
            calibrationImages->GetNextImage(pos, &result, false);
            more = result == c_CalibrationImages::ResultOk;
        }
        if (!more)
            break;
    }
    closeQFValues(opened);
    // Qualities that are not numbers (a frame that preprocessing divided by zero) are never
    // better than the start: no record is kept, and there is nothing to correct with.
    if (!kept) {
        log(failure);
        return -1;
    }
    return 0;
}

int c_AIC::FindOptimalCompensationLookAround(AICImage pre, position base, ImageContainer* out, float* quality,
                                             std::string prefix)
{
    using CI = c_CalibrationImages;
    struct Candidate {
        CI::ParamType axis;
        bool forward;
    };
    static const Candidate candidates[] = {{CI::ParamV, true}, {CI::ParamV, false}, {CI::ParamT, true},
                                           {CI::ParamT, false}, {CI::ParamE, true}, {CI::ParamE, false}};
    // The base record is not evaluated again: quality and out must come in holding its result from
    // the linear search, and they change only when a neighbour is better. With no better neighbour
    // the call still returns 0.
    bool opened = false;
    AICImage divided;
    for (const Candidate& c : candidates) {
        position found = base;
        CI::ResultType result = CI::ResultError;
        const int r = c.forward ? calibrationImages->GetNextImage(base, found, c.axis, &result, true)
                                : calibrationImages->GetPreviousImage(base, found, c.axis, &result, true);
        if (r != 0) {
            log("c_AIC::FindOptimalCompensationLookAround calibration image get error");
            closeQFValues(opened);
            return -1;
        }
        // The call can succeed without finding a neighbour along this axis. That is no failure,
        // and the remaining candidates are still tried.
        if (result != CI::ResultOk)
            continue;
        divideBy(pre, found, &divided);
        float q = kWorst;
        if (int rc = QualityFunction(divided, &q)) {
            closeQFValues(opened);
            return rc;
        }
        // Appending keeps the block that the linear search has just written to the same file.
        recordEvaluation(found, divided, prefix, true, &opened, q);
        if (quality && q < *quality) {
            *quality = q;
            if (out) {
                out->image = divided;
                out->v = found->v;
                out->t = found->t;
                out->e = found->e;
            }
        }
    }
    closeQFValues(opened);
    return 0;
}

int c_AIC::FindOptimalCompensationMosaic(AICImage pre, ImageContainer* out, int step, float* quality,
                                         std::string prefix)
{
    const int t = cfg.qfTileSize;
    if (quality)
        *quality = kWorst;
    // Must come before the divisions by t below.
    if (t < 1) {
        log("c_AIC::FindOptimalCompensationMosaic tile size below 1");
        return -1;
    }
    const int w = imageCols, h = imageRows;
    const int tx = w / t, ty = h / t;
    if (!calibrationImages || pre.cols() != w || pre.rows() != h) {
        log("c_AIC::FindOptimalCompensationMosaic image size does not match calibration image size");
        return -1;
    }
    int count = 0;
    calibrationImages->GetImagesNumber(&count);
    if (count == 0) {
        log("c_AIC::FindOptimalCompensationMosaic no calibration image");
        return -1;
    }
    if (tx == 0 || ty == 0) {
        log("c_AIC::FindOptimalCompensationMosaic no whole tile in the image");
        return -1;
    }
    const int64_t tiles = int64_t(tx) * ty;
    // One best quality for each tile. A tile whose sums are 4, 6, 3 over three records is copied
    // from the first record and later overwritten from the third.
    std::vector<float> bestQ(size_t(tiles), kWorst);
    // Each tile is copied when its record becomes the best, so no divided image has to be
    // kept; a tile that no record improves keeps the first record's division, as it would
    // with the first record's index.
    AICImage mosaic;
    mosaic.zeros(w, h);
    bool opened = false;
    position pos;
    c_CalibrationImages::ResultType result;
    calibrationImages->GetFirstImage(pos, &result);
    AICImage divided, matrix;
    for (bool first = true;; first = false) {
        divideBy(pre, pos, &divided);
        QualityMatrix(divided, 0, &matrix);
        const float* m = matrix.data();
        for (int y = 0; y < ty; ++y)
            for (int x = 0; x < tx; ++x) {
                const int64_t k = x + int64_t(y) * tx;
                const bool better = m[k] < bestQ[size_t(k)];
                if (better)
                    bestQ[size_t(k)] = m[k];
                if (better || first)
                    divided.copyTo(&mosaic, x * t, y * t, t, t);
            }
        // The quality written here is the sum over all tiles of this record, without the quantile
        // cut, so it is not comparable with the values the other searches write.
        recordEvaluation(pos, divided, prefix, false, &opened, matrix.sum());
        bool more = true;
        for (int s = 0; s < std::max(step, 1) && more; ++s) {
            calibrationImages->GetNextImage(pos, &result, false);
            more = result == c_CalibrationImages::ResultOk;
        }
        if (!more)
            break;
    }
    closeQFValues(opened);
    // Adds up each tile's own best, so before rounding the total is never above that of a single
    // record whose tile sums are all numbers.
    double sum = 0.0;
    for (float q : bestQ) {
        // A tile whose qualities were never numbers has no record to come from.
        if (q == kWorst) {
            log("c_AIC::FindOptimalCompensationMosaic calibration image get error");
            return -1;
        }
        sum += q;
    }
    if (quality)
        *quality = float(sum);
    if (out) {
        out->image = std::move(mosaic);
        // The tiles may come from different records, so no single v, t and e applies.
        out->v = out->t = out->e = -1;
    }
    return 0;
}

// The frame is preprocessed, handed to the search that Init chose, and multiplied by the scale
// that PreProcess left behind. The quality is written even when the search fails, so the return
// code must be checked first.
int c_AIC::CompensateImage(AICImage input, ImageContainer* out, float* quality, std::string prefix, bool timing)
{
    if (input.empty()) {
        log("c_AIC::CompensateImage no image passed");
        return -1;
    }
    AICImage pre;
    if (int r = PreProcess(std::move(input), &pre)) {
        log("c_AIC::CompensateImage FindOptimalCompensation error");
        return r;
    }
    ImageContainer local;
    // The searches and the rescaling work on a real container even when the caller wants only the
    // quality.
    ImageContainer* result = out ? out : &local;
    float q = kWorst;
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    switch (searchMode) {
    // Both calls share q and result, so the second only improves on the first. With 27 records
    // this takes 14 evaluations and at most 6 more, instead of 27.
    case 1: {
        position best;
        rc = FindOptimalCompensationLinearSearch(pre, result, 2, &q, &best, prefix);
        if (rc == 0)
            rc = FindOptimalCompensationLookAround(pre, best, result, &q, prefix);
        break;
    }
    case 2:
        rc = FindOptimalCompensationMosaic(pre, result, 1, &q, prefix);
        break;
    default:
        rc = FindOptimalCompensationLinearSearch(pre, result, 1, &q, nullptr, prefix);
        break;
    }
    // Undoes the normalisation: with a scale of 300, a corrected value of 1 becomes 300.
    result->image.mul(scale);
    if (quality)
        *quality = q;
    if (timing) {
        // The clock started after PreProcess, so the time covers the search and the rescaling
        // only.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        std::cout << "CompensateImage: FindOptimalCompensation:  " << micros << ' ' << std::flush;
    }
    return rc;
}

} // namespace PluginSieveworks
