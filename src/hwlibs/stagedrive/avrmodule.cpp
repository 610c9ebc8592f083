// One controller board: its identity reads and its two motor channels.
#include <cstring>

#include "motor.h"
#include "stagedrive.h"
#include "hexascii.h"
#include "strutils.h"

namespace HwStagedrive {

// Holds one board's address, its identity values and its two motors, and reads all of them through
// the shared link. The constructor creates the motors at once, so initialize() only has to read
// the firmware text and pass the resulting oldFw flag on to them. Reports decoded by the link
// enter through onAsyncParam and go to the motor of that channel. close() deletes the motors,
// whose destructors still use the link, so the link must outlive the board.
AvrModule::AvrModule(zv::IZarvo* core, FtdiModule* link, FileLog* log, int twia)
    : core(core), link(link), log(log), twia(uint8_t(twia))
{
    initMotors();
}

AvrModule::~AvrModule()
{
    close(true);
}

void AvrModule::initMotors()
{
    for (int c = 0; c < 2; ++c)
        if (!motors[c])
            motors[c] = new Motor(core, link, this, log, c, twia);
    motorCount = 2;
}

int AvrModule::initialize()
{
    readFwVersion();
    for (Motor* m : motors)
        if (m)
            m->initialize(oldFw);
    return 0;
}

int AvrModule::readFwVersion()
{
    char text[32];
    // Motor -1 addresses the board itself. A failed read leaves fwVersion and oldFw as they were.
    if (link->readParamBuff(twia, -1, 7, 'V', text) == 0) {
        fwVersion = str::hexToAscii(text);
        oldFw = fwVersion == "20130101";
    }
    if (log)
        log->log(LL_DBG, "Firmware: %s", fwVersion.c_str());
    return 0;
}

int AvrModule::readAvrID()
{
    link->readParamVal(twia, -1, 0, 'V', &avrId);
    if (log)
        log->log(LL_DBG, "AvrID: %d", avrId);
    return 0;
}

int AvrModule::readMotorCount()
{
    int32_t v = 0;
    if (link->readParamVal(twia, -1, 1, 'V', &v) == 0 && v >= 0 && v <= 2)
        motorCount = uint8_t(v);
    return 0;
}

int AvrModule::readTwiAddr()
{
    int32_t v = 0;
    if (link->readParamVal(twia, -1, 2, 'V', &v) == 0)
        twia = uint8_t(v);
    return 0;
}

int AvrModule::readBoxNumber()
{
    link->readParamVal(twia, -1, 3, 'V', &boxNumber);
    if (log)
        log->log(LL_DBG, "BoxNumber: %d", boxNumber);
    return 0;
}

int AvrModule::readOffsetInBox()
{
    link->readParamVal(twia, -1, 4, 'V', &offsetInBox);
    if (log)
        log->log(LL_DBG, "OffsetInBox: %d", offsetInBox);
    return 0;
}

int AvrModule::readBoxName()
{
    char first[32], second[32];
    if (link->readParamBuff(twia, -1, 5, 'V', first) != 0)
        return 0;
    std::string name = std::string(first).substr(0, 8);
    // A first part of sixteen 'F' skips the second read. Otherwise up to 8 characters of each are
    // joined: "ABCDEFGHIJ" and "12" give "ABCDEFGH12".
    if (std::string(first) != std::string(16, 'F') && link->readParamBuff(twia, -1, 6, 'V', second) == 0)
        name += std::string(second).substr(0, 8);
    snprintf(boxName, sizeof boxName, "%s", name.c_str());
    if (log)
        log->log(LL_DBG, "BoxName: %s", boxName);
    return 0;
}

void AvrModule::close(bool silent)
{
    for (Motor*& m : motors) {
        if (!m)
            continue;
        if (!silent && m->isPlugged())
            link->motorDisconnected(m);
        delete m;
        m = nullptr;
    }
    motorCount = 0;
}

void AvrModule::onAsyncParam(int motor, int number, int32_t value, const char* text)
{
    // readMotorCount() can lower motorCount, which puts an existing motor out of reach here.
    if (motor < 0 || motor >= motorCount || !motors[motor])
        return;
    motors[motor]->onAsyncParam(number, value, text);
}

} // namespace HwStagedrive
