// The engine of the adaptive flat-field correction: it preprocesses a frame (bad pixels
// replaced, normalised, clamped to two quantiles), divides it by the calibration images of a
// heap file and keeps the division that leaves the flattest image, measured by the sum of the
// absolute high-pass filtered image over its quieter tiles; the result is rescaled.
//
// Three searches: every calibration image in turn, the six axis neighbours of the best of
// every second image, or a mosaic that takes each tile from the image that flattens it best.
//
// Every operation returns 0 or a negative code; diagnostics go as single flushed lines to the
// engine's own log file (none while no log file is configured). Images are copies: callers'
// images are never changed. No lock: one call at a time per engine. Operations on AICImage
// may throw (std::bad_alloc, std::length_error, std::out_of_range); the owner catches them.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "aicimage.h"
#include "calibrationimages.h"

namespace PluginSieveworks {

class c_AIC {
public:
    struct AICCfg {
        std::string heapFile;
        int32_t interpolation = 0; // c_CalibrationImages::InterpolationType
        int32_t search = 0;        // 0 linear, 1 look-around, 2 mosaic
        std::string logFile;
        std::string qfValuesFile;
        bool dumpCompensationImages = false;
        bool ppEnabled = true;
        float ppBadPixelsDetectorMultiplicator = 3.0f;
        std::string ppBadPixelsCustomMaskFile;
        float ppMedianMin = 0.05f;
        float ppMedianMax = 0.95f;
        std::string qfCustomMaskFile;
        int32_t qfBorderMaskSize = 2;
        std::vector<float> kernel = defaultKernel();
        int32_t qfTileSize = 16;
        float qfTileThreshold = 80.0f;
    };
    using position = c_CalibrationImages::ImagePos;

    // The sharpening kernel the configuration starts with.
    static std::vector<float> defaultKernel() { return {0, -1, 0, -1, 5, -1, 0, -1, 0}; }
    // The kernel from its stored text: the pieces between "," read as floats from their start
    // (leading blanks skipped, trailing text ignored); pieces that begin with no finite
    // number are dropped. No value left gives the default kernel.
    static std::vector<float> parseKernel(const std::string& text);
    // The stored text: every value as "%f" formats it, joined by ",".
    static std::string kernelText(const std::vector<float>& kernel);

    c_AIC();
    ~c_AIC();
    c_AIC(const c_AIC&) = delete;
    c_AIC& operator=(const c_AIC&) = delete;

    // Reads the heap file and the masks that cfg names: 0; -2 when the log file cannot be
    // opened; -1 (with a log line) for a heap file, mask or kernel that cannot be used.
    int Init(AICCfg cfg);

    // Preprocessing (sets scale).
    int PreProcess(AICImage input, AICImage* out);
    int RemoveBadPixels(AICImage input, AICImage* out);
    int MaskPixelByMedian(AICImage image, AICImage mask, AICImage* out);
    int TruncateToMedian(AICImage input, AICImage* out, float qMin, float qMax, float range);
    // Histogram quantiles over [0, range]: the value K / n * range of the first bin K whose
    // accumulated fraction reaches q (the last bin when none does).
    int Quantile2(AICImage input, float qLow, float qHigh, float* low, float* high, float range);
    int Quantile(AICImage input, float q, float* value, float range);
    // max(128, pixels / 128) bins over [0, range]; NaN values are skipped, the others
    // clamped into the first or the last bin.
    int Histogram(AICImage input, std::vector<float>* bins, float range);

    // The whole correction: out->image the corrected frame, quality its quality value.
    int CompensateImage(AICImage input, ImageContainer* out, float* quality, std::string prefix, bool timing);
    int FindOptimalCompensationLinearSearch(AICImage pre, ImageContainer* out, int step, float* quality,
                                            position* best, std::string prefix);
    int FindOptimalCompensationLookAround(AICImage pre, position base, ImageContainer* out, float* quality,
                                          std::string prefix);
    int FindOptimalCompensationMosaic(AICImage pre, ImageContainer* out, int step, float* quality,
                                      std::string prefix);
    int QualityFunction(AICImage image, float* quality);
    int QualityMatrix(AICImage image, int n, AICImage* matrix);
    int QualityFunctionPreProcess(AICImage image, AICImage* out);
    int QFValuesOutput(position record, std::string prefix, bool append, bool* opened, float quality);
    int DumpCompensationImages(position record, AICImage divided, std::string prefix);

    // For the owner and the tests.
    const AICCfg& config() const { return cfg; }
    float getScale() const { return scale; }
    int getSearchMode() const { return searchMode; }
    int getKernelSize() const { return kernelSize; }
    bool isBorderMaskOn() const { return borderMaskOn; }
    const AICImage& getBorderMask() const { return borderMask; }
    c_CalibrationImages* images() { return calibrationImages.get(); }

private:
    void log(const std::string& line);
    // Makes the calibration image's values below the smallest normal float 1 and divides
    // pre by it into divided.
    void divideBy(const AICImage& pre, position record, AICImage* divided);
    // The quality-values line and the dumps of one evaluation.
    void recordEvaluation(position record, const AICImage& divided, const std::string& prefix, bool append,
                          bool* opened, float quality);
    // Ends the quality-values block of a search that wrote one.
    void closeQFValues(bool opened);
    // The tile sums of the high-pass image, tile (x, y) at x + y * TX.
    void tileSums(const AICImage& highPass, AICImage* tiles) const;

    std::unique_ptr<c_CalibrationImages> calibrationImages;
    AICCfg cfg;
    std::ofstream logStream;
    // The quality values file of the search that runs, empty between searches: each record
    // is written whole to it (the first one of a search that does not append replaces the
    // old file), so a failed write never leaves a cut line or harms what was there.
    std::string qfValuesPath;
    bool qfValuesFresh = false;
    bool borderMaskOn = false;
    AICImage borderMask;
    bool qfCustomMaskOn = false;
    AICImage qfCustomMask;
    bool qfValuesOutputOn = false;
    std::vector<float> kernelValues;
    int32_t kernelSize = 0;
    bool ppBadPixelMaskOn = false;
    AICImage ppBadPixelMask;
    float scale = 1.0f;
    int32_t searchMode = 0;
    // The size of the calibration images, which every frame and mask must have.
    int imageCols = 0, imageRows = 0;
};

} // namespace PluginSieveworks
