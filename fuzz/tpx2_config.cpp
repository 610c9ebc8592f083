// A Timepix2 device configuration as stored in a settings store: the "Settings" keys (clock,
// divider, mode, chip options, calibration use), the per-chip DAC values, threshold
// coefficients and calibration matrices. Input: lines "section|key|value", where a value
// starting with "#" is a buffer item of the hex bytes that follow. Whatever the store holds,
// loading must leave the divider and the mode in range, the calibration matrices complete or
// absent and a frame calibratable, and whatever it accepted or kept must save and load again
// into a new device unchanged (a refused part of a configuration leaves nothing half-applied
// that the new device would refuse).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "datamgr.h"
#include "devices/devtpx2.h"
#include "settings/SettingsMem.h"
#include "settinglines.h"
#include "simtpx2dev.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"

namespace {

std::vector<uint8_t> hexBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

void fillStore(zv::SettingsMem& store, const std::string& text)
{
    settinglines::forEach(text, [&](const std::string& section, const std::string& key, const std::string& value) {
        if (!value.empty() && value[0] == '#') {
            std::vector<uint8_t> bytes = hexBytes(value.substr(1));
            store.setBuffer(section.c_str(), key.c_str(), bytes.data(), bytes.size());
        } else {
            store.setString(section.c_str(), key.c_str(), value.c_str());
        }
    });
}

void check(zv::DevTpx2& dev, zv::DataMgr& mgr)
{
    if (dev.toaDivider() >= 31 || dev.operationMode() < 0 || dev.operationMode() > ZV_TPX2_OPM_LIMIT)
        std::abort();
    if (dev.hasCalibration()) {
        std::vector<double> a(65536), b(65536), c(65536), t(65536);
        for (int chip = 0; chip < 2; ++chip)
            if (dev.calibrationDataAbct(chip, a.data(), b.data(), c.data(), t.data()) != 0)
                std::abort();
    }
    zv::IMpxFrame* frame = mgr.createFrame(512, 256, ZV_FRAMETYPE_U32);
    for (uint64_t i = 0; i < frame->size(); i += 97)
        frame->dataU32()[i] = static_cast<uint32_t>(i * 2654435761u) & 0x0FFFFFFFu;
    dev.createSubFrames(frame);
    if (dev.hasCalibration())
        dev.calibrateFrame(frame);
    frame->destroy();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv::SettingsMem store("");
    fillStore(store, std::string(reinterpret_cast<const char*>(data), size));

    zv::DataMgr mgr;
    simhw::SimTpx2Dev hw(2, &mgr);
    zv::DevTpx2 dev(&hw, &mgr);
    dev.initDevice();
    dev.loadConfigFromSettings(&store);
    check(dev, mgr);

    zv::SettingsMem saved("");
    if (dev.saveConfigToSettings(&saved) != 0)
        std::abort();
    simhw::SimTpx2Dev hw2(2, &mgr);
    zv::DevTpx2 again(&hw2, &mgr);
    again.initDevice();
    if (again.loadConfigFromSettings(&saved) != 0)
        std::abort();
    check(again, mgr);
    if (again.operationMode() != dev.operationMode() || again.toaDivider() != dev.toaDivider())
        std::abort();
    zv::IMpxDacs* dacs = dev.dacs();
    zv::IMpxDacs* dacsAgain = again.dacs();
    const unsigned perChip = dacs->singleChipCount();
    for (unsigned i = 0; i < dacs->count(); ++i) {
        const int chip = static_cast<int>(i / perChip);
        if (dacsAgain->dac(i % perChip, chip) != dacs->dac(i % perChip, chip))
            std::abort();
    }
    dev.closeDevice();
    again.closeDevice();
    return 0;
}
