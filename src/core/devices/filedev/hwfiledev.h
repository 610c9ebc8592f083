// The built-in file-replay library: a hardware library that is not loaded from a file but
// lives as one static object of the core, and its hardware device, which lists frame files
// and serves the frame at its position through the core's data manager.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "zv/IHwDevFile.h"
#include "zv/IHwLib.h"

class FileLog;

namespace zv {
class IDataMgr;
class IZarvo;
} // namespace zv

namespace HwFileDev {

// One replayed file and the number of frames in it.
struct DataFileInfo {
    std::string path;
    uint32_t frameCount = 0;
};

// The hardware device. Its log file is open between initDevice and closeDevice. It raises
// no events: the core device fires every event itself.
class Mpx2Dev final : public zv::IHwDevFile {
public:
    // core: the core object, for the data manager and the parameter lists; logDir and
    // iniPath as the library gives them; index: the serial number.
    Mpx2Dev(zv::IZarvo* core, const std::string& logDir, const std::string& iniPath, uint32_t index);
    ~Mpx2Dev();

    Mpx2Dev(const Mpx2Dev&) = delete;
    Mpx2Dev& operator=(const Mpx2Dev&) = delete;

    int deviceType() override;
    int devInfo(zv::_DevInfo* info) override;
    int initDevice() override;
    int closeDevice() override;
    bool isConnected() override;
    bool isBusy() override;
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    // The frame at the position, loaded through the data manager (the caller owns it); null
    // before the first step, and when the file cannot be loaded (the last error then names
    // the file and the loader's reason).
    zv::IData* lastData() override;
    zv::IParamMgr* parameters() override;
    zv::IParamMgr* inDeviceConfigParameters() override;
    const char* lastError() override;
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() override;
    zv::IObject* privateInterface() override;
    const char* deviceStatusText() override;
    int deviceStatus() override;
    void setIDevice(zv::IDev* device) override;
    int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override;
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override;
    void destroy() override;
    int executeCE(uint16_t command, void** args, void* result) override;
    void* statusCE() override;
    void* lastDataCE() override;
    void destroyCE() override;

    int prepareNextData() override;
    bool isNextData() override;
    int setData(const char* path) override;
    int currentFile(zv::IString* path) override;
    uint32_t frameCount() override;
    uint32_t currentFrameIndex() override;

    // The replay list in replay order.
    const std::vector<DataFileInfo>& files() const { return dataFiles; }

private:
    // Writes the message to the log file (ERR) and the log function, keeps it as the last
    // error and returns code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int loadDirectory(const std::string& dir);
    int loadSeries(const std::string& first);
    // Sorts the paths, drops ".dsc" / ".idx" companions and lists the frame files.
    void addFrameFiles(std::vector<std::string> paths);
    zv::IDataMgr* dataMgr() const;

    zv::_DevInfo info{};
    std::string name = "filedev";
    zv::IZarvo* core;
    std::string logDir;
    std::string iniPath;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDevParams = nullptr;
    bool busy = false;
    bool connected = false;
    FileLog* log = nullptr;
    std::string lastErrorText;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logUser = nullptr;
    std::vector<DataFileInfo> dataFiles;
    // -1 / -1 before the first step.
    int64_t fileIndex = -1;
    int64_t frameIndex = -1;
    uint32_t totalFrames = 0;
};

// The library: creates the devices that "./filedev.ini" asks for when it is opened.
class HwLib : public zv::IHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;
    int deviceList(zv::IPtrList<zv::IHwDev*>* devices) override;
    int refreshDevices() override;
    void setLibEventFunc(zv::HwLibEventFunc func, void* user) override;
    zv::IParamMgr* parameters() override;

private:
    zv::IZarvo* core = nullptr;
    long deviceCount = 1;
    std::vector<Mpx2Dev*> devices;
    zv::HwLibEventFunc libEventFunc = nullptr;
    void* libEventUser = nullptr;
};

// The library object of the core.
zv::IHwLib* getFileDev();

} // namespace HwFileDev
