// Shared pieces of the pixel-configuration tests: a fake owning device that counts the
// writes it receives, the five families behind one factory, chip layouts and scratch files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "data/multichiplayout.h"
#include "logcapture.h"
#include "pixcfg/mpx2mxrpixcfg.h"
#include "pixcfg/mpx2tpxpixcfg.h"
#include "pixcfg/mpx3pixcfg.h"
#include "pixcfg/pixcfgowner.h"
#include "pixcfg/tpx2pixcfg.h"
#include "pixcfg/tpx3pixcfg.h"
#include "zv/IMpxPixCfg.h"

namespace pixtest {

// Stands in for the device family: keeps what it was handed and the errors it was told.
struct FakeOwner : zv::PixCfgOwner {
    // Counts calls of setPixCfg, so a test can check that one operation reaches the device once,
    // or not at all.
    int writes = 0;
    // What setPixCfg returns. A test sets it non-zero to play a device that refuses the write.
    int result = 0;
    const zv::IMpxPixCfg* lastCfg = nullptr;
    std::vector<uint8_t> written;
    std::vector<std::string> errors;
    std::vector<int> codes;

    int setPixCfg(const zv::IMpxPixCfg* cfg) override
    {
        ++writes;
        lastCfg = cfg;
        // Copies the records at the moment of the write, so later changes to the configuration do
        // not alter what the test compares.
        written.assign(cfg->rawConst(), cfg->rawConst() + cfg->byteSize());
        return result;
    }

    int logErrorV(int code, const char* format, va_list args) override
    {
        // vsnprintf cuts a longer message to 2047 characters and still terminates it.
        char text[2048];
        vsnprintf(text, sizeof(text), format, args);
        errors.emplace_back(text);
        codes.push_back(code);
        return code;
    }

    // Gives an empty string when nothing was logged, since back() on an empty vector is undefined.
    std::string lastError() const { return errors.empty() ? std::string() : errors.back(); }
};

using CfgPtr = std::shared_ptr<zv::IMpxPixCfg>;

// The device releases its own configuration; tests do the same through the concrete class.
template <typename C>
CfgPtr hold(C* cfg)
{
    // The deleter captures the concrete pointer and ignores its own argument, because it calls
    // detachFromOwner through C. Detaching must come first: destroy on an object that still has
    // its owner is refused with ZV_ERR_NOT_SUPPORTED and would leave it alive.
    return CfgPtr(static_cast<zv::IMpxPixCfg*>(cfg), [cfg](zv::IMpxPixCfg*) {
        cfg->detachFromOwner();
        cfg->destroy();
    });
}

inline std::vector<std::string> chipIds(uint32_t chips)
{
    // Chip 0 becomes "W0-K00" and chip 3 "W3-K03", so the ids within one configuration differ.
    std::vector<std::string> ids;
    for (uint32_t c = 0; c < chips; ++c)
        ids.push_back("W" + std::to_string(c) + "-K0" + std::to_string(c));
    return ids;
}

// Hides the concrete class behind std::function members, so one test body can loop over the chip
// classes. A Family's operations expect a configuration of that same family.
struct Family {
    const char* name;
    int type;
    uint32_t bytesPerPixel;
    uint8_t maxThl;
    // First record byte of a fresh configuration, and of its default.
    uint8_t freshLow;
    std::function<CfgPtr(zv::PixCfgOwner*, std::vector<std::string>, uint64_t, uint64_t, const zv::MultiChipLayout*)>
        make;
    // Builds a configuration from another one's contents; the result is released through hold like
    // those from make.
    std::function<CfgPtr(const zv::IMpxPixCfg*)> copy;
    // The template's operations outside the interface, reached through the concrete class.
    std::function<bool(zv::IMpxPixCfg*)> hasDefault;
    std::function<void(zv::IMpxPixCfg*, uint32_t, const uint8_t*)> setBits;
    std::function<void(zv::IMpxPixCfg*, uint32_t, uint8_t*)> getBits;
};

// C is fixed when the template is instantiated, so the lambdas need no captures. They dereference
// the dynamic_cast to C directly, which makes passing a configuration of class C a precondition.
template <typename C>
Family family(const char* name, int type, uint32_t bpp, uint8_t maxThl, uint8_t freshLow)
{
    return Family{name, type, bpp, maxThl, freshLow,
                  [](zv::PixCfgOwner* owner, std::vector<std::string> ids, uint64_t w, uint64_t h,
                     const zv::MultiChipLayout* layout) { return hold(new C(owner, std::move(ids), w, h, layout)); },
                  [](const zv::IMpxPixCfg* source) { return hold(new C(source)); },
                  [](zv::IMpxPixCfg* cfg) { return dynamic_cast<C*>(cfg)->hasDefault(); },
                  [](zv::IMpxPixCfg* cfg, uint32_t kind, const uint8_t* data) { dynamic_cast<C*>(cfg)->setBits(kind, data); },
                  [](zv::IMpxPixCfg* cfg, uint32_t kind, uint8_t* data) { dynamic_cast<C*>(cfg)->getBits(kind, data); }};
}

inline std::vector<Family> families()
{
    // The order matters: tests pick entries by index, for example 0 for Timepix and 2 for
    // Medipix3. Medipix3 is the one with two bytes per pixel, so its freshLow covers just the
    // first of them.
    return {family<zv::Mpx2TpxPixCfg>("Timepix", ZV_PIXCFG_TPX, 1, 15, 0x3F),
            family<zv::Mpx2MxrPixCfg>("MXR", ZV_PIXCFG_MXR, 1, 7, 0xFF),
            family<zv::Mpx3PixCfg>("Medipix3", ZV_PIXCFG_MPX3, 2, 31, 0x7B),
            family<zv::Tpx3PixCfg>("Timepix3", ZV_PIXCFG_TPX3, 1, 15, 0x00),
            family<zv::Tpx2PixCfg>("Timepix2", ZV_PIXCFG_TPX2, 1, 31, 0x00)};
}

// A layout of width x height chips with the given order and angles.
inline std::unique_ptr<zv::MultiChipLayout> makeLayout(uint32_t width, uint32_t height,
                                                       std::vector<uint32_t> order = {},
                                                       std::vector<uint32_t> angles = {})
{
    auto layout = std::make_unique<zv::MultiChipLayout>();
    // An empty vector is passed on as null, because data() of an empty vector need not be null.
    layout->setLayout(width, height, order.empty() ? nullptr : order.data(), angles.empty() ? nullptr : angles.data());
    return layout;
}

inline std::vector<uint8_t> recordsOf(const zv::IMpxPixCfg* cfg)
{
    // A snapshot of byteSize() bytes; for Medipix3 that is two entries per pixel.
    return std::vector<uint8_t>(cfg->rawConst(), cfg->rawConst() + cfg->byteSize());
}

// Gives each test a directory of its own, removed with its contents afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_pixcfg_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with a
        // terminating zero instead of the string itself.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name.data();
        logcapture::clear();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

inline std::string readFile(const std::string& path)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    // Replaces earlier content. The stream is closed on return, so a test can load the file
    // straight after.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace pixtest
