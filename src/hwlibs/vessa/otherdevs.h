// The board kinds this library recognises but does not drive: the Timepix3 boards (single
// chip: plain Daskor, Elvask T3W and new Daskor; four chips: Quorlin T3W) and the Brennor
// readout boards (multi-row Medipix3, seven-chip Timepix row). Each is a device class whose
// initDevice logs that the board is not supported and answers -1026, so the library destroys
// it at once and the board gets no device. The raw data format of the multi-row Medipix3
// board is registered all the same, so that the core knows its identifier.
#pragma once

#include <cstdint>
#include <string>

#include "zv/IDataMgr.h"
#include "zv/IHwDev.h"
#include "zv/IZarvo.h"

namespace HwVessa {

// Kind of a single-chip Timepix3 board.
enum KorvDevType : uint32_t {
    KORV_DASKOR = 0,
    KORV_ELVASK_T3W = 1,
    KORV_DASKOR_NEW = 2,
};

// A device of a board kind without a driver here: unconnected, named after the board's
// device-ID string; every operation but the queries answers -1026.
class UnsupportedBoardDev : public zv::IHwDev {
public:
    UnsupportedBoardDev(const char* boardSerial, const char* deviceId, zv::IZarvo* core, int deviceType,
                        const char* kindName);
    virtual ~UnsupportedBoardDev() = default;

    int deviceType() override { return type; }
    int devInfo(zv::_DevInfo* info) override;
    // Logs "<kind> boards are not supported (<device ID>, <serial>)." to the core log. -1026.
    int initDevice() override;
    int closeDevice() override { return 0; }
    bool isConnected() override { return false; }
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc, void*) override {}
    zv::IData* lastData() override { return nullptr; }
    zv::IParamMgr* parameters() override { return nullptr; }
    zv::IParamMgr* inDeviceConfigParameters() override { return nullptr; }
    const char* lastError() override { return lastErrorText.c_str(); }
    void setLogMsgFunc(zv::HwLogMsgFunc, void*) override {}
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return "Not supported"; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override;
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override;
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override;
    void* statusCE() override { return nullptr; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

protected:
    int notSupported();

    std::string serial;
    std::string name;
    zv::IZarvo* core;
    int type;
    std::string kind;
    std::string lastErrorText;
};

class Tpx3Dev : public UnsupportedBoardDev {
public:
    Tpx3Dev(const std::string& boardSerial, const std::string& deviceId, const std::string& logDir,
            const std::string& settingsPath, zv::IZarvo* core, KorvDevType devType);
    KorvDevType korvDevType() const { return devType; }

private:
    KorvDevType devType;
};

class Tpx3DevQuad : public UnsupportedBoardDev {
public:
    Tpx3DevQuad(const std::string& boardSerial, const std::string& deviceId, const std::string& logDir,
                const std::string& settingsPath, zv::IZarvo* core);
};

class BrnMpx3Dev : public UnsupportedBoardDev {
public:
    BrnMpx3Dev(const std::string& boardSerial, const std::string& deviceId, const std::string& logDir,
               const std::string& settingsPath, zv::IZarvo* core);
};

class Brn7Dev : public UnsupportedBoardDev {
public:
    Brn7Dev(const std::string& boardSerial, const std::string& deviceId, const std::string& logDir,
            const std::string& settingsPath, zv::IZarvo* core);
};

// The raw data format of the multi-row Medipix3 board. It makes no data objects (the board
// has no driver here), and its data go into no file type.
class BrnMpx3RawDataFormat : public zv::IDataFormat {
public:
    static constexpr uint32_t ID = 1574352000u;
    explicit BrnMpx3RawDataFormat(zv::IZarvo* core) : core(core) {}
    virtual ~BrnMpx3RawDataFormat() = default;

    uint32_t dataFormatID() override { return ID; }
    const char* dataFormatName() override { return "BrnMpx3Raw"; }
    zv::IData* createData() override { return nullptr; }
    bool isSavableInFileType(const zv::IFileType*) override { return false; }
    zv::IZarvo* coreObject() const { return core; }

private:
    zv::IZarvo* core;
};

} // namespace HwVessa
