/*
 * Stands in for the boards that have no driver here, so that each of them can be created, asked
 * for its name and refused in the usual way. The four device constructors pass their serial,
 * device ID, type code and kind text to UnsupportedBoardDev, which keeps copies of the strings.
 * initDevice builds the error text from them, while the raw data and CE calls all end in
 * notSupported.
 */
#include "otherdevs.h"

namespace HwVessa {

namespace {
constexpr int kNotSupported = -1026;
constexpr uint32_t kDevTypeMpx2 = 1;
constexpr uint32_t kDevTypeMpx3 = 2;
constexpr uint32_t kDevTypeTpx3 = 3;
constexpr uint32_t kDevInfoTypeDaskor = 16;
} // namespace

// Null strings become empty ones here, because building a std::string from a null pointer is
// undefined.
UnsupportedBoardDev::UnsupportedBoardDev(const char* boardSerial, const char* deviceId, zv::IZarvo* core,
                                         int deviceType, const char* kindName)
    : serial(boardSerial ? boardSerial : ""), name(deviceId ? deviceId : ""), core(core), type(deviceType),
      kind(kindName)
{
}

int UnsupportedBoardDev::devInfo(zv::_DevInfo* info)
{
    if (!info)
        return -1005;
    // This pointer leads into the device's own string, so it is valid only while the device
    // exists; destroy ends that.
    info->name = name.c_str();
    info->type = kDevInfoTypeDaskor;
    info->vendor = 0;
    info->serial = 0;
    info->dataFormat = 0;
    return 0;
}

int UnsupportedBoardDev::initDevice()
{
    // The text is kept in a member because lastError hands out its c_str(). It is set before the
    // core check, so it can be read even when there is no core to log to.
    lastErrorText = kind + " boards are not supported (" + name + ", " + serial + ").";
    if (core)
        core->logMsg("vessa", 0, "%s", lastErrorText.c_str());
    return kNotSupported;
}

int UnsupportedBoardDev::notSupported()
{
    return kNotSupported;
}

int UnsupportedBoardDev::sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t)
{
    return notSupported();
}

int UnsupportedBoardDev::receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t)
{
    return notSupported();
}

int UnsupportedBoardDev::executeCE(uint16_t, void**, void*)
{
    return notSupported();
}

// The two unnamed strings, a log directory and a settings path, are accepted but not used.
Tpx3Dev::Tpx3Dev(const std::string& boardSerial, const std::string& deviceId, const std::string&,
                 const std::string&, zv::IZarvo* core, KorvDevType devType)
    : UnsupportedBoardDev(boardSerial.c_str(), deviceId.c_str(), core, kDevTypeTpx3, "Timepix3"), devType(devType)
{
}

Tpx3DevQuad::Tpx3DevQuad(const std::string& boardSerial, const std::string& deviceId, const std::string&,
                         const std::string&, zv::IZarvo* core)
    : UnsupportedBoardDev(boardSerial.c_str(), deviceId.c_str(), core, kDevTypeTpx3, "Quad Timepix3")
{
}

BrnMpx3Dev::BrnMpx3Dev(const std::string& boardSerial, const std::string& deviceId, const std::string&,
                       const std::string&, zv::IZarvo* core)
    : UnsupportedBoardDev(boardSerial.c_str(), deviceId.c_str(), core, kDevTypeMpx3, "Brennor Medipix3")
{
}

Brn7Dev::Brn7Dev(const std::string& boardSerial, const std::string& deviceId, const std::string&,
                 const std::string&, zv::IZarvo* core)
    : UnsupportedBoardDev(boardSerial.c_str(), deviceId.c_str(), core, kDevTypeMpx2, "Brennor 1x7")
{
}

} // namespace HwVessa
