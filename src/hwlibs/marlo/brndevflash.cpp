// The device configuration kept in the board's serial flash, the custom commands the core
// forwards, and the programming of the board CPU's firmware.
#include "brncfgblock.h"
#include "brndev.h"

#include "zv/ISettings.h"
#include "zv/containers.h"

namespace HwMarlo {

bool BrnDev::hasConfigurationInDevice()
{
    // Reads just the first bytes and tests their magic, so true does not prove that the whole
    // block loads. A missing connection and a failed read both come back as false, the same as an
    // absent configuration.
    logFunction("Has configuration in flash");
    SyncHold hold(devLock);
    if (!cmdMgr)
        return false;
    unsigned char head[kCfgProbeRead] = {};
    return cmdMgr->marloFlashReadData(kCfgFlashAddress, head, sizeof head) == 0 && isCfgBlockMagic(head, sizeof head);
}

int BrnDev::loadConfigurationFromDevice(zv::ISettingsBin* settings)
{
    logFunction("Load configuration from flash");
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(kCfgFlashError, "Device not connected");
    BrnCmdMgr* mgr = cmdMgr.get();
    std::string error;
    // The loader reaches the flash through these two callbacks, one to read and one to fetch the
    // manager's error text. They capture a raw pointer, so they must not outlive cmdMgr.
    const int rc = loadCfgBlock(
        [mgr](uint32_t address, unsigned char* buffer, size_t length) {
            return mgr->marloFlashReadData(address, buffer, length);
        },
        [mgr] { return mgr->lastError(); }, settings, &error);
    if (rc != 0)
        return logError(rc, "%s", error.c_str());
    return 0;
}

int BrnDev::saveConfigurationToDevice(zv::ISettingsBin* settings)
{
    logFunction("Save configuration in flash");
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(kCfgFlashError, "Device not connected");
    std::vector<unsigned char> block;
    std::string error;
    // The block is built before the flash is touched, so settings that cannot be packed leave the
    // stored configuration as it was.
    const int built = buildCfgBlock(settings, &block, &error);
    if (built != 0)
        return logError(built, "%s", error.c_str());

    if (!cmdMgr->isMarloFlashConnected())
        logAt(LL_ERR, "The readout flash does not identify itself; saving anyway.");
    cmdMgr->switchDataPerif(PERF_SPI, LOG);
    // Whatever happens below, the data connection carries the chips' data again afterwards.
    struct BackToMpx3 {
        BrnCmdMgr* mgr;
        // Being declared after hold, this object is destroyed first, so the switch back still
        // happens under devLock, on the error returns too.
        ~BackToMpx3() { mgr->switchDataPerif(PERF_MPX3, LOG); }
    } back{cmdMgr.get()};

    const uint64_t total = block.size();
    const uint64_t n = total - 8;
    // Rounds up: a block one byte longer than a sector erases two sectors.
    const uint64_t sectors = (total + kCfgSectorSize - 1) / kCfgSectorSize;
    long lastSent = 0;
    // Repeated percentages are dropped, and since lastSent starts at 0, an initial 0 is not sent
    // either.
    auto progress = [this, &lastSent](long percent) {
        if (percent != lastSent) {
            lastSent = percent;
            dispatcher.setEvent(ZV_HWEVT_CFG_SAVE_PROGRESS, percent, false);
        }
    };
    // Erasing fills the first half of the progress: three sectors report 0, 16 and 33. All sectors
    // are erased before the first page is written, so a failure from here on leaves no complete
    // configuration in the flash.
    for (uint64_t i = 0; i < sectors; ++i) {
        progress(long(i * 50 / sectors));
        const int rc = cmdMgr->marloFlashEraseSector(kCfgFlashAddress + uint32_t(i * kCfgSectorSize));
        if (rc < 0)
            return logError(kCfgFlashError, "Error erasing flash (rc=%d)", rc);
    }
    // An empty payload would divide by zero: the block's own length stands in for it.
    const uint64_t scale = n ? n : total;
    for (uint64_t o = 0; o < total; o += BrnCmdMgr::FLASH_PAGE_SIZE) {
        progress(long(o * 50 / scale) + 50);
        // The last page carries just the bytes that remain, so nothing is read past the end of the
        // block.
        const size_t length = size_t(std::min<uint64_t>(BrnCmdMgr::FLASH_PAGE_SIZE, total - o));
        const int rc = cmdMgr->marloFlashWritePage(kCfgFlashAddress + uint32_t(o), block.data() + o, length);
        if (rc != 0)
            return logError(kCfgFlashError, "Error writting flash (rc=%d)", rc);
    }
    // The loop may already have reported 100, so resetting lastSent makes sure the final event
    // goes out.
    lastSent = -1;
    progress(100);
    return 0;
}

int BrnDev::flashCpuFirmware(const std::string& path, const IBCpuMgrMpx3::ProgressFunc& progress)
{
    logFunction("Flash CPU from file");
    SyncHold hold(devLock);
    if (!cpu)
        return logError(-1, "No board CPU to flash (%s)", path.c_str());
    try {
        // Failures thrown as std::string become a logged -1, while other exception types pass
        // through to the caller. devLock stays held until loadFw returns.
        return cpu->loadFw(path, progress);
    } catch (const std::string& text) {
        return logError(-1, "%s (%s)", text.c_str(), path.c_str());
    }
}

int BrnDev::executeCE(uint16_t command, void** args, void* /*output*/)
{
    // Numbered commands unpack their parameters from args, and those that use args[0] refuse a
    // null one with -1.
    int rc = -1;
    switch (command) {
    case 1: rc = initDevice(); break;
    case 2: rc = closeBoard(); break;
    case 3:
        if (!args || !args[0])
            return -1;
        loadSettings(static_cast<zv::IString*>(args[0])->get());
        rc = 0;
        break;
    case 4:
        if (!args || !args[0])
            return -1;
        setEventFunc(*static_cast<zv::HwDevEventFunc*>(args[0]), args[1]);
        rc = 0;
        break;
    case 5: rc = 0; break;
    case 6: {
        if (!args || !args[0])
            return -1;
        const std::string path = static_cast<zv::IString*>(args[0])->get();
        rc = flashCpuFirmware(path, [this](double* fraction, const char*) {
            dispatcher.setEvent(ZV_HWEVT_FLASH_PROGRESS, reinterpret_cast<long>(fraction), false);
        });
        break;
    }
    default: return -1;
    }
    // The result is narrowed to a signed 16-bit value: -1024 survives, but 40000 would come back
    // as -25536.
    return int(int16_t(rc));
}

} // namespace HwMarlo
