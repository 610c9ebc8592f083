#include "eqcommon.h"
#include "cnumbers.h"

#include "filesave.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"

namespace PluginEqualization {

FrameReader::FrameReader(zv::IMpxFrame* frame)
{
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: i16 = frame->dataI16(); break;
    case ZV_FRAMETYPE_U32: u32 = frame->dataU32(); break;
    case ZV_FRAMETYPE_U64: u64 = frame->dataU64(); break;
    case ZV_FRAMETYPE_DOUBLE: dbl = frame->dataDouble(); break;
    default: break;
    }
    size = valid() ? frame->size() : 0;
}

std::string formatText(const char* format, va_list args)
{
    const cnum::Scope numbers;
    std::vector<char> text(512);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int needed = std::vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        if (needed < 0)
            return std::string();
        if (size_t(needed) < text.size())
            break;
        text.resize(size_t(needed) + 1);
    }
    return text.data();
}

void histogramStats(const uint32_t* hist, uint32_t chips, uint32_t bins, double* means, double* sigmas)
{
    if (!hist || bins == 0)
        return;
    for (uint32_t c = 0; c < chips; ++c) {
        uint64_t n = 0, s1 = 0, s2 = 0;
        for (uint32_t b = 0; b < bins; ++b) {
            const uint64_t h = hist[uint64_t(c) * bins + b];
            n += h;
            s1 += uint64_t(b) * h;
            s2 += uint64_t(b) * b * h;
        }
        if (n < 2)
            continue;
        const double mean = double(s1) / double(n);
        const double var = (double(s2) / double(n) - mean * mean) * double(n) / double(n - 1);
        means[c] = mean;
        sigmas[c] = std::sqrt(std::max(var, 0.0));
    }
}

uint32_t maxRange(const uint32_t* from, const uint32_t* to, uint32_t n)
{
    uint32_t best = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (to[i] > from[i])
            best = std::max(best, to[i] - from[i]);
    return best;
}

bool writeHistograms(const char* path, std::initializer_list<const Buffer<uint32_t>*> hists, std::string* error)
{
    zv::SaveFile out(path ? path : "");
    FILE* file = path && out.open() ? out.file() : nullptr;
    if (file) {
        for (const Buffer<uint32_t>* hist : hists) {
            for (uint64_t i = 0; i < hist->size; ++i)
                std::fprintf(file, "%u\t", hist->data[i]);
            std::fputc('\n', file);
        }
        // The stream's errors are found here, and the old file stays on any of them.
        if (out.commit())
            return true;
    }
    if (error)
        *error = path ? out.error() : "no file name";
    return false;
}

bool waitCleared(const std::atomic<bool>& flag, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flag) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void setFinalThlDacs(zv::IDevMpx* device, uint32_t chips, uint32_t dac, const double* means, const double* sigmas,
                     double k, bool negativePolarity)
{
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    if (!dacs)
        return;
    for (uint32_t c = 0; c < chips; ++c) {
        const double value = negativePolarity ? means[c] + k * sigmas[c] : means[c] - k * sigmas[c];
        dacs->setDac(dac, int(c), int(uint16_t(int(std::trunc(value)))));
    }
    device->setDacs(dacs);
    dacs->destroy();
}

} // namespace PluginEqualization
