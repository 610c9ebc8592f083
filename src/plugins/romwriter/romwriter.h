// The worker of the firmware flasher: one flash of the board CPU or FPGA firmware of a
// network Medipix3 readout, run on the window's worker thread. Everything it does to the
// device goes through the core's device interfaces (custom commands 1, 2 and 6 and the
// "FwFlashProgress" event); only the FPGA procedure talks to the board itself, over its
// control connection, after taking the device out of service.
//
// Every failure is thrown as one std::string holding the whole message.
//
// Threads: run() and the procedures on the worker thread; progress and the abort flag are
// atomics because the device's event thread writes the one and the window's watcher reads
// both; the progress message is guarded by a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zv {
class IDevMpx;
class IZarvo;
} // namespace zv

namespace PluginRomwriter {

enum HwFlashType : int32_t { HW_FLASH_CPU = 0, HW_FLASH_FPGA = 1, HW_FLASH_NONE = 2 };

// Hardware types of the device information record the procedures serve.
constexpr int kHwTypeMarloBrnMpx3 = 20;
constexpr int kHwTypeMarloBrnMpx3PoeV2 = 23;

class RomWriter {
public:
    explicit RomWriter(zv::IZarvo* core);
    virtual ~RomWriter();
    RomWriter(const RomWriter&) = delete;
    RomWriter& operator=(const RomWriter&) = delete;

    void run();
    // Run the procedure when the device's hardware type is the one it serves; otherwise
    // nothing.
    void flashCpu(zv::IDevMpx* dev, const std::string& path);
    void flashFpga(zv::IDevMpx* dev, const std::string& path);
    void flashCpuMarloBrnMpx3(zv::IDevMpx* dev, const std::string& path);
    void flashFpgaMarloBrnMpx3(zv::IDevMpx* dev, const std::string& path);

    static bool checkFileType(const std::string& path);
    static void loadFwFromFile(const std::string& path, std::vector<uint8_t>& data);
    void closeDevice(zv::IDevMpx* dev);
    void initDevice(zv::IDevMpx* dev);
    void waitForDeviceRestart(zv::IDevMpx* dev, bool skipWait);
    bool isReverted(zv::IDevMpx* dev);
    void confirmReversion(zv::IDevMpx* dev, bool confirm);
    void updateProgress(double value, const std::string& message);

    double progress() const { return progressValue.load(); }
    std::string progressMessage() const;
    void setProgress(double value) { progressValue.store(value); }

    zv::IZarvo* core;
    std::atomic<double> progressValue{0.0};
    std::atomic<bool> abortFlag{false};
    HwFlashType hwFlashType = HW_FLASH_NONE;
    zv::IDevMpx* device = nullptr;
    std::string fwFilePath;

protected:
    // The pauses between steps and lock polls; tests make them short.
    virtual void pauseMs(int ms);

private:
    // Polls the device lock every 100 ms; *waited (seconds) carries over between calls, and
    // past 10 s the failure text is thrown.
    void lockWithin(zv::IDevMpx* dev, double* waited, const char* failure);

    mutable std::mutex messageLock;
    std::string progressMsg;
};

// Listener of the device event "FwFlashProgress": value is the address of a double with the
// fraction done, user the worker.
void clbOnFlashCpuProgress(long value, long user);

} // namespace PluginRomwriter
