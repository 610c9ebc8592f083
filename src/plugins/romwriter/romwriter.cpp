#include "romwriter.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "marloctrldev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"
#include "zv/containers.h"

namespace PluginRomwriter {

namespace {

// The FPGA image's tail that stays out of the flash.
constexpr size_t kFpgaTrailer = 104;
constexpr uint32_t kSector = 65536;
constexpr double kLockWaitLimit = 10.0;

std::string code(int rc) { return std::to_string(int(int16_t(rc))); }

int deviceHwType(zv::IDevMpx* dev)
{
    zv::_DevInfo info{};
    dev->deviceInfo(&info);
    return int(info.type);
}

// Both board generations keep their FPGA image in the flash behind the control port; the
// window, which only boards of type 23 get, would otherwise offer an FPGA flash that no
// board it opens for could take.
bool fpgaFlashable(int hwType)
{
    return hwType == kHwTypeMarloBrnMpx3 || hwType == kHwTypeMarloBrnMpx3PoeV2;
}

} // namespace

RomWriter::RomWriter(zv::IZarvo* core) : core(core) {}

RomWriter::~RomWriter() = default;

void RomWriter::pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string RomWriter::progressMessage() const
{
    std::lock_guard<std::mutex> hold(messageLock);
    return progressMsg;
}

void RomWriter::updateProgress(double value, const std::string& message)
{
    progressValue.store(value);
    if (!message.empty()) {
        std::lock_guard<std::mutex> hold(messageLock);
        progressMsg = message;
    }
}

void RomWriter::run()
{
    if (!device)
        throw std::string("RomWriter::run - device is not given");
    if (fwFilePath.empty())
        throw std::string("RomWriter::run - path to FW file was not given");
    if (hwFlashType != HW_FLASH_CPU && hwFlashType != HW_FLASH_FPGA)
        throw std::string("RomWriter::run - no HW type given (FPGA or CPU)");
    progressValue.store(0.01);
    // A run that flashed nothing must not look like a successful one.
    const bool fits = hwFlashType == HW_FLASH_CPU ? deviceHwType(device) == kHwTypeMarloBrnMpx3PoeV2
                                                  : fpgaFlashable(deviceHwType(device));
    if (!fits)
        throw std::string("RomWriter::run - device type does not match the firmware kind");
    const std::string path = fwFilePath;
    if (hwFlashType == HW_FLASH_CPU)
        flashCpuMarloBrnMpx3(device, path);
    else
        flashFpgaMarloBrnMpx3(device, path);
    progressValue.store(1.0);
}

void RomWriter::flashCpu(zv::IDevMpx* dev, const std::string& path)
{
    if (dev && deviceHwType(dev) == kHwTypeMarloBrnMpx3PoeV2)
        flashCpuMarloBrnMpx3(dev, path);
}

void RomWriter::flashFpga(zv::IDevMpx* dev, const std::string& path)
{
    if (dev && fpgaFlashable(deviceHwType(dev)))
        flashFpgaMarloBrnMpx3(dev, path);
}

bool RomWriter::checkFileType(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    const std::string extension = path.substr(dot + 1);
    return extension == "bin" || extension == "bit";
}

void RomWriter::loadFwFromFile(const std::string& path, std::vector<uint8_t>& data)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open())
        throw "loadFwFromFile: could not open firmware file: " + path;
    // A folder opens for reading but reports a nonsense end.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw "loadFwFromFile: could not read firmware file: " + path;
    const std::streamoff size = in.tellg();
    if (size < 0)
        throw "loadFwFromFile: could not read firmware file: " + path;
    in.seekg(0, std::ios::beg);
    try {
        data.assign(size_t(size), 0);
    } catch (const std::exception&) {
        throw "loadFwFromFile: could not read firmware file: " + path;
    }
    in.read(reinterpret_cast<char*>(data.data()), size);
    if (in.fail() || in.bad())
        throw "loadFwFromFile: could not read firmware file: " + path;
}

void RomWriter::closeDevice(zv::IDevMpx* dev)
{
    if (!dev)
        throw std::string("closeDevice: no dev given");
    const int rc = dev->executeCE(2, nullptr, nullptr);
    if (rc != 0)
        throw "closeDevice: close of device failed with rc = " + code(rc);
}

void RomWriter::initDevice(zv::IDevMpx* dev)
{
    if (!dev)
        throw std::string("init device: no dev given");
    const int rc = dev->executeCE(1, nullptr, nullptr);
    if (rc != 0)
        throw "initDevice: init of device failed with rc = " + code(rc);
}

void RomWriter::lockWithin(zv::IDevMpx* dev, double* waited, const char* failure)
{
    while (dev->lockDevice() != 0) {
        pauseMs(100);
        *waited += 0.1;
        if (*waited > kLockWaitLimit)
            throw std::string(failure);
    }
}

void RomWriter::waitForDeviceRestart(zv::IDevMpx* dev, bool skipWait)
{
    if (!skipWait) {
        // Waits until this thread holds the lock, not merely until some thread does.
        double waited = 0;
        lockWithin(dev, &waited, "waitForDeviceRestart - can not lock device");
    }
    closeDevice(dev);
}

bool RomWriter::isReverted(zv::IDevMpx* dev)
{
    auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(dev);
    return mpx3 && mpx3->isFWReverted();
}

void RomWriter::confirmReversion(zv::IDevMpx* dev, bool confirm)
{
    if (auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(dev))
        mpx3->confirmFWReversion(confirm);
}

void clbOnFlashCpuProgress(long value, long user)
{
    if (!value || !user)
        return;
    reinterpret_cast<RomWriter*>(user)->setProgress(*reinterpret_cast<const double*>(value));
}

void RomWriter::flashCpuMarloBrnMpx3(zv::IDevMpx* dev, const std::string& path)
{
    std::vector<std::string> failures;
    double waited = 0;
    int locks = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool listening = false;
        try {
            lockWithin(dev, &waited, "can not lock device");
            ++locks;
            zv::String text(path.c_str());
            auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(dev);
            if (!mpx3)
                throw std::string("the device is not a Medipix3 device");
            listening = mpx3->registerEvent("FwFlashProgress", &clbOnFlashCpuProgress, reinterpret_cast<long>(this)) > 0;
            void* args[1] = {static_cast<zv::IString*>(&text)};
            const int rc = dev->executeCE(6, args, nullptr);
            if (rc != 0)
                throw "failed to execute cmd flash cpu with rc  = " + code(rc);
            closeDevice(dev);
            if (listening)
                dev->unregisterEvent("FwFlashProgress", &clbOnFlashCpuProgress, reinterpret_cast<long>(this));
            // The device stays locked by this thread (once) until it is power-cycled.
            for (; locks > 1; --locks)
                dev->unlockDevice(false);
            return;
        } catch (const std::string& text) {
            if (listening)
                dev->unregisterEvent("FwFlashProgress", &clbOnFlashCpuProgress, reinterpret_cast<long>(this));
            failures.push_back(text);
        }
    }
    for (; locks > 0; --locks)
        dev->unlockDevice(false);
    std::string message = "flashCpuMarloBrnMpx3 - failed to flash CPU, msgs:";
    for (const std::string& text : failures)
        message += text + ";";
    throw message;
}

void RomWriter::flashFpgaMarloBrnMpx3(zv::IDevMpx* dev, const std::string& path)
{
    const double p0 = progress();
    std::vector<uint8_t> image;
    try {
        loadFwFromFile(path, image);
    } catch (const std::string& text) {
        throw "flashFpgaMarloBrnMpx3: failed to load data from file - " + text;
    }
    if (image.size() <= kFpgaTrailer)
        throw std::string("flashFpgaMarloBrnMpx3: firmware file too short");
    zv::IParamMgr* params = dev->parameters();
    if (!params || !params->hasParam("IpAdress") || !params->hasParam("ControlPort"))
        throw std::string("flashFpgaMarloBrnMpx3: dev missing IP address or control port params");
    zv::String addressText;
    params->get("IpAdress")->getIString(&addressText);
    const std::string address = addressText.get();
    const uint32_t port = params->get("ControlPort")->getU32();

    closeDevice(dev);

    auto board = std::make_unique<MarloCtrlDev>(std::string());
    auto progressFunc = [this](double fraction) { setProgress(fraction); };
    auto abortFunc = [this] { return abortFlag.load(); };
    try {
        updateProgress(progress(), "Erasing memory.");
        int rc = board->open(address, int(port), 2.0);
        if (rc != 0)
            throw "flashFpgaMarloBrnMpx3: failed to open the marlo device with rc = " + code(rc);
        const uint32_t n = uint32_t(image.size());
        const uint32_t count = n / kSector + 2;
        for (uint32_t i = 0; i < count; ++i) {
            setProgress(p0 + i * (0.11 - p0) / count);
            rc = board->eraseFlashSector(i * kSector, 2.0);
            if (rc != 0)
                throw "flashFpgaMarloBrnMpx3: failed to erase memory before write with rc = " + code(rc);
        }
        board->close();
        pauseMs(1000);
        updateProgress(progress(), "Writing data to memory.");
        rc = board->open(address, int(port), 2.0);
        if (rc != 0)
            throw "flashFpgaMarloBrnMpx3: failed to open the marlo device with rc = " + code(rc);
        const uint32_t length = n - uint32_t(kFpgaTrailer);
        rc = board->writeFlash(0, image.data(), length, 0.5, progressFunc, abortFunc, 0.11, 0.56);
        if (rc != 0)
            throw "flashFpgaMarloBrnMpx3: failed to write data into memory with rc = " + code(rc);
        board->close();
        pauseMs(1000);
        updateProgress(progress(), "Verification of written data.");
        if (board->open(address, int(port), 1.0) != 0)
            throw std::string("flashFpgaMarloBrnMpx3: failed to open the marlo device");
        std::vector<uint8_t> readBack(length, 0);
        rc = board->readFlash(0, readBack.data(), length, 0.5, progressFunc, abortFunc, 0.56, 0.98);
        // A failed read verifies nothing: it fails at the first byte.
        size_t mismatch = rc != 0 ? 0 : length;
        for (size_t i = 0; rc == 0 && i < length; ++i)
            if (readBack[i] != image[i]) {
                mismatch = i;
                break;
            }
        if (mismatch != length)
            throw "flashFpgaMarloBrnMpx3: verification failed at byte " + std::to_string(mismatch);
        board->close();
        pauseMs(1000);
    } catch (const std::string&) {
        board.reset();
        initDevice(dev);
        throw;
    }
    board.reset();
    updateProgress(0.99, "Reconnecting to device.");
    initDevice(dev);
}

} // namespace PluginRomwriter
