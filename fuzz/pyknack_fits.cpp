// Spectra, fit windows and pixel events reach the module pyknack from scripts as arbitrary
// numbers. Every operation must end and stay within the caller's arrays.
// Byte 0: what runs (bit 0 the spectrum functions, bit 1 the events); bytes 1-8: four 16-bit
// window ends (first, last or end, and two more for the fits); byte 9: step limit (0-63);
// then up to 256 doubles of spectrum (their count in byte 10), and the rest as 16-byte events
// (time of arrival, energy, matrix index).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibcalc.h"
#include "fitfunc.h"
#include "pixelstoclusters.h"

namespace {

uint32_t u16At(const uint8_t* data, size_t size, size_t at)
{
    uint16_t v = 0;
    if (at + 2 <= size)
        std::memcpy(&v, data + at, 2);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The edge fit prints its trial point; the fuzzer has no use for it.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 11)
        return 0;
    const uint8_t what = data[0];
    const uint32_t w0 = u16At(data, size, 1), w1 = u16At(data, size, 3), w2 = u16At(data, size, 5),
                   w3 = u16At(data, size, 7);
    const unsigned steps = data[9] & 63;
    const size_t count = std::min<size_t>(data[10], (size - 11) / sizeof(double));
    // Exactly the spectrum's values in an array of their own, so that any read past them is
    // seen by the address sanitizer.
    std::vector<double> spectrum(count);
    if (count)
        std::memcpy(spectrum.data(), data + 11, count * sizeof(double));
    size_t pos = 11 + count * sizeof(double);

    if (what & 1) {
        double mean = 0, sigma = 0;
        const bool found = CalibCalc::fitSingleSpectrum(spectrum.data(), spectrum.size(), w0, w1, mean, sigma);
        if (!found && (mean != 0 || sigma != 0))
            std::abort();
        std::vector<double> x(count);
        for (size_t i = 0; i < count; ++i)
            x[i] = double(i);
        if (count) {
            const uint32_t n = uint32_t(count);
            CalibCalc::getMaxIndex(x.data(), spectrum.data(), n, w0, w1);
            CalibCalc::getMaxIndexFromRight(x.data(), spectrum.data(), n, w0, w1);
            CalibCalc::findPeakMeanX(x.data(), spectrum.data(), n, w0, w1);
            CalibCalc::getSigma(x.data(), spectrum.data(), n, w2 % n);
            CalibCalc::calculateMax(x.data(), spectrum.data(), count, w0, w1);
            CalibCalc::calculateCentroid(x.data(), spectrum.data(), count, w0, w1);
        }
        GerfFit edge;
        edge.InitFit(spectrum.data(), uint32_t(count), w0, w1, w3 & 1);
        edge.FinishFit(steps);
        TpxGaussFit peak;
        for (int i = 7; i < 12; ++i)
            peak.par[i] = 1.0 + double(u16At(data, size, size_t(2 * i)) % 200);
        peak.InitFit(spectrum.data(), uint32_t(count), w2, w3);
        peak.FinishFit(steps);
        std::vector<Pixel> points;
        for (size_t i = 0; i < count; ++i)
            points.push_back({spectrum[i], x[i]});
        FitFuncCalib calib;
        calib.points = &points;
        calib.FindTrialPoint();
        calib.FinishFit(steps);
    }
    if (what & 2) {
        std::vector<zv::_Tpx3Pixel> events;
        for (; pos + 16 <= size && events.size() < 4096; pos += 16) {
            zv::_Tpx3Pixel e;
            std::memcpy(&e.toa, data + pos, 8);
            std::memcpy(&e.tot, data + pos + 8, 4);
            std::memcpy(&e.index, data + pos + 12, 4);
            // Mostly inside the matrix, so that clusters form.
            if (!(what & 4))
                e.index %= 70000;
            events.push_back(e);
        }
        t3cl::Tpx3Clusterer clusterer(256, 256);
        pyknack::eventsToClusters(events.data(), events.size(), clusterer);
        for (t3cl::Cluster* c = clusterer.finishedClusters.first; c; c = c->next)
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
                if (p->index >= 65536)
                    std::abort();
        clusterer.finishedClusters.clear(true);
    }
    return 0;
}
