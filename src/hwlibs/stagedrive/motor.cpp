// One motor channel: parameter copies, moves, the parameter list and the reports.
#include "motor.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "stagedrive.h"
#include "hexascii.h"
#include "strutils.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace HwStagedrive {

namespace {

// Keeps the local copy of one channel's parameters and turns moves and settings into commands on
// the link. The position is held twice, as absPos in steps and unitPos in units, tied by coeff
// steps per unit. The link's reader brings changes through onAsyncParam(), and a blocking move
// watches the mode value they set. motorLock guards the operations; textLock guards names and
// identity, so these can be read while a move holds motorLock. An identity of sixteen 'F' stands
// for an empty channel.
const std::string kNoMotor(16, 'F');

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Motor lock for the scope, skipped while a blocking move holds it for the reader.
class ReportHold {
public:
    ReportHold(ThreadSyncObject& lock, bool take) : mLock(lock), mTaken(take)
    {
        if (mTaken)
            mLock.lock(ZV_TIMEOUT_INFINITE);
    }
    ~ReportHold()
    {
        if (mTaken)
            mLock.unlock();
    }

private:
    ThreadSyncObject& mLock;
    // Remembers the choice made on entry. The waiting flag may change while the object lives, and
    // asking it again could leave the lock held or release one never taken.
    bool mTaken;
};

} // namespace

Motor::Motor(zv::IZarvo* core, FtdiModule* link, AvrModule* board, FileLog* log, int channel, int twia)
    : core(core), link(link), board(board), log(log), motorChannel(channel), twia(twia)
{
    info.type = ZV_DEVINFO_TYPE_POS_CNTRL;
    info.vendor = ZV_DEVINFO_VENDOR_OSTREL;
    // Two numbers per board keep the channels apart: board 10 has 20 and 21.
    info.serial = uint32_t(channel + 2 * twia);
    info.dataFormat = 0;
    motorNameText = link->serialNumber();
    linkDescription = link->descriptionText();
    infoName = linkDescription;
    // info.name points into infoName, so it must be set again whenever that text is assigned.
    info.name = infoName.c_str();
}

Motor::~Motor()
{
    // A caller inside an operation (a blocking move ends once the link is gone) leaves first.
    SyncHold hold(motorLock);
    // An empty channel has no position worth storing, and without a usable link nothing could be
    // sent.
    if (link->canSend() && isPlugged()) {
        saveAbsPosition(true);
        writeToMemory(false);
    }
    if (params)
        params->destroy();
    if (inDevParams)
        inDevParams->destroy();
}

int Motor::deviceType()
{
    return ZV_DEVTYPE_MOTOR;
}

int Motor::devInfo(zv::_DevInfo* out)
{
    if (!out)
        return ZV_ERR_INVALID_ARG;
    // The copy shares the name pointer into infoName, so the caller may use it only until the name
    // is next assigned.
    SyncHold hold(textLock);
    *out = info;
    return 0;
}

bool Motor::isPlugged() const
{
    SyncHold hold(textLock);
    return owId != kNoMotor;
}

bool Motor::isConnected()
{
    return isPlugged() && link->isOpen();
}

void Motor::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    eventFunc = func;
    eventUser = user;
}

const char* Motor::deviceName()
{
    SyncHold hold(textLock);
    // The pointer outlives the lock but not the next assignment of infoName in readName().
    return infoName.c_str();
}

const char* Motor::deviceStatusText()
{
    return modeValue > 1 ? "running" : "idle";
}

int Motor::sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t)
{
    return ZV_ERR_NOT_SUPPORTED;
}

int Motor::receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t)
{
    return ZV_ERR_NOT_SUPPORTED;
}

int Motor::executeCE(uint16_t, void**, void*)
{
    return ZV_ERR_NOT_SUPPORTED;
}

int Motor::motorName(zv::IString* out) const
{
    if (!out)
        return ZV_ERR_INVALID_ARG;
    SyncHold hold(textLock);
    out->set(infoName.c_str());
    return 0;
}

std::string Motor::oneWireId() const
{
    SyncHold hold(textLock);
    return owId;
}

std::string Motor::name() const
{
    SyncHold hold(textLock);
    return motorNameText;
}

// Rounds halves away from zero by adding or subtracting 0.5 before the cast cuts off the fraction:
// with coeff 2, 1.25 units are 2.5 and become 3 steps, and -1.25 units become -3.
int32_t Motor::toSteps(double units) const
{
    const double product = units * coeff;
    return int32_t(product > 0 ? product + 0.5 : product - 0.5);
}

double Motor::toUnits(int32_t steps) const
{
    // clearMotorParams() sets coeff to 0, so a division must be avoided here; the position is then
    // 0.0.
    return coeff == 0 ? 0.0 : steps / coeff;
}

int Motor::moveAbsolute(double target, bool wait)
{
    return runTo(target, wait, false);
}

int Motor::moveRelative(double distance, bool wait)
{
    return runTo(distance, wait, true);
}

int Motor::moveAbsoluteSteps(int target, bool wait)
{
    return runToSteps(target, wait, false);
}

int Motor::moveRelativeSteps(int distance, bool wait)
{
    return runToSteps(distance, wait, true);
}

int Motor::runTo(double target, bool wait, bool relative)
{
    SyncHold hold(motorLock);
    // The distance is added in units to the last target, so rounding does not pile up: with coeff
    // 1, three moves of 0.4 lead to 0.4, 0.8 and 1.2 and thus to step 1, whereas 0.4 rounded each
    // time would never move.
    if (relative)
        target += unitPos;
    // Mode 1 marks the low limit and mode 2 the high one, as applyAsyncParam() sets them. Only
    // moves further in that direction are refused; the way back stays open.
    if (auxMode == 1 && target < unitPos)
        return -2;
    if (auxMode == 2 && target > unitPos)
        return -1;
    // Keeps the exact request. positionIn() returns it once absPos equals its rounded steps.
    unitPos = target;
    return runToSteps(toSteps(target), wait, false);
}

int Motor::runToSteps(int target, bool wait, bool relative)
{
    SyncHold hold(motorLock);
    if (relative)
        target += absPos;
    // Computed in 64 bits, because two int values can lie further apart than an int can hold.
    const int64_t difference = int64_t(target) - absPos;
    int rc;
    // Old firmware takes the direction as a prefix and the distance without a sign. From step 100
    // to step 40 it gets "1d60c", while newer firmware gets "-60c".
    if (oldFw) {
        const int64_t magnitude = difference < 0 ? -difference : difference;
        rc = link->sendCommand(twia, motorChannel, target < absPos ? "1d" : "0d", int(magnitude), 'c', nullptr, false);
    } else {
        rc = link->sendCommand(twia, motorChannel, nullptr, int(difference), 'c', nullptr, false);
    }
    // Cleared after the command is sent, so an earlier stop does not end the wait below.
    stopFlag = false;
    if (wait && rc == 0) {
        // This thread keeps motorLock during the whole wait. The flag lets the reader apply
        // reports without that lock; otherwise the mode would never change and the loop would not
        // end.
        waiting = true;
        // Gives the first mode report time to arrive. Without the pause the motor could still look
        // idle and the wait would be over before the move began.
        sleepMs(200);
        // The wait also ends when the link becomes unusable, since no report could then announce
        // the end of the move.
        while (!stopFlag && isRunning() && link->usable())
            sleepMs(100);
        waiting = false;
    }
    return rc;
}

int Motor::stop()
{
    // Sent before motorLock is taken: a blocking move holds that lock until the motor stands
    // still, so the command would otherwise come too late.
    link->sendCommand(twia, motorChannel, nullptr, 9, 'j', nullptr, false);
    SyncHold hold(motorLock);
    stopFlag = true;
    return 0;
}

int Motor::setZero()
{
    reset();
    return 0;
}

void Motor::reset()
{
    SyncHold hold(motorLock);
    // Parameter 1 is the controller's step counter. It and both local positions go to zero under
    // one lock, so no caller sees them disagree.
    setParam(1, 0);
    absPos = 0;
    unitPos = 0;
}

double Motor::position() const
{
    // The cast is needed because asking for the position may refresh the stored values.
    return const_cast<Motor*>(this)->positionIn(true);
}

int Motor::positionSteps() const
{
    return int(const_cast<Motor*>(this)->positionIn(false));
}

bool Motor::isRunning() const
{
    // Modes 0 and 1 count as standing still, and so does the -1 set when the motor is unplugged.
    return modeValue > 1;
}

double Motor::positionIn(bool units)
{
    SyncHold hold(motorLock);
    refreshPosition();
    if (!units)
        return absPos;
    // Prefers the requested value if it rounds to the present step: with coeff 2, unitPos 1.3 and
    // absPos 3 the answer is 1.3 and not 1.5.
    return toSteps(unitPos) == absPos ? unitPos : toUnits(absPos);
}

void Motor::refreshPosition()
{
    SyncHold hold(motorLock);
    // The controller is asked only during a move; at rest the value from the last report or read
    // is used.
    if (!isConnected() || !isRunning())
        return;
    readAbsPos();
    if (modeValue == 0) {
        if (stopFlag) {
            unitPos = toUnits(absPos);
            stopFlag = false;
        }
        saveAbsPosition(false);
    }
}

int Motor::initialize(bool oldFirmware)
{
    SyncHold hold(motorLock);
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->log(LL_DBG, "Initializing motor (Twia = %d, Motor = %d):", twia, motorChannel);
    }
    oldFw = oldFirmware;
    readOneWireID();
    // The identity is read first, so an empty channel ends here and does not wait for parameter
    // answers.
    if (!isConnected())
        return -1;
    readAllMotorParams();
    fillParams();
    // initialize() runs again whenever a motor is plugged in, so existing parameter lists are
    // kept.
    if (!inDevParams && core)
        inDevParams = core->createParamMgr();
    return 0;
}

int Motor::readOneWireID()
{
    char text[32];
    const int rc = link->readParamBuff(twia, motorChannel, 26, 'P', text);
    if (rc != 0)
        return rc;
    {
        // textLock covers the assignment and not the exchange before it, so callers asking for a
        // name do not wait for the link.
        SyncHold hold(textLock);
        owId = text;
    }
    if (log)
        log->log(LL_DBG, "Parameter[OneWireID]: %s", text);
    return 0;
}

int Motor::readBasicParam(int number, int32_t* value)
{
    int32_t v = 0;
    const int rc = link->readParamVal(twia, motorChannel, number, 'P', &v);
    // A failed read leaves the caller's value alone, and the log line below then shows that old
    // value.
    if (rc == 0)
        *value = v;
    if (log)
        log->log(LL_DBG, "Parameter[%s]: %d", parName(number), *value);
    return rc;
}

namespace {

template <class T>
void readInto(Motor* motor, int number, T* field)
{
    // Passing through an int32_t lets fields of any width share readBasicParam(). It starts from
    // the present value, so a failed read writes back what was there.
    int32_t v = int32_t(*field);
    motor->readBasicParam(number, &v);
    *field = T(v);
}

} // namespace

void Motor::readBasicParams()
{
    SyncHold hold(motorLock);
    readInto(this, 2, &fwCnt);
    readInto(this, 3, &srPar);
    readInto(this, 4, &accur);
    readInto(this, 5, &pCurr);
    readInto(this, 6, &sMin);
    readInto(this, 7, &sMax);
    readInto(this, 8, &sDiff);
    readInto(this, 11, &unit);
    // Joins bits 6 and 3 of srPar into a code from 0 to 3: 0x08 gives 1, 0x40 gives 2 and 0x48
    // gives 3, matching the alias order in fillParams().
    microSteps = 2 * ((srPar >> 6) & 1) + ((srPar >> 3) & 1);
}

void Motor::readAllMotorParams()
{
    SyncHold hold(motorLock);
    // No other command may go out (or be suppressed) while the answers are taken.
    SyncHold exchange(link->exchangeLock());
    // One 'N' command brings the whole set of answers, and the reads below only collect them.
    link->sendCommand(twia, motorChannel, 'N', nullptr);
    link->suppressSending = true;
    int32_t discard = 0;
    // Values that are not kept must still be read in their turn. The order of the reads follows
    // the answers, because awaitReply() queues a line with another number as a report and the read
    // for it would then find nothing.
    readBasicParam(0, &discard);
    readInto(this, 1, &absPos);
    readInto(this, 2, &fwCnt);
    readInto(this, 3, &srPar);
    readInto(this, 4, &accur);
    readInto(this, 5, &pCurr);
    readInto(this, 6, &sMin);
    readInto(this, 7, &sMax);
    readInto(this, 8, &sDiff);
    readBasicParam(9, &discard);
    readBasicParam(10, &discard);
    readInto(this, 11, &unit);
    // The coefficient must be known before the unit position, which is compared with absPos
    // through it.
    readUnitCoeff();
    readUnitAbsPos();
    readName();
    readInto(this, 15, &lowLimit);
    readInto(this, 16, &highLimit);
    char text[32];
    link->readParamBuff(twia, motorChannel, 17, 'P', text);
    microSteps = 2 * ((srPar >> 6) & 1) + ((srPar >> 3) & 1);
    link->suppressSending = false;
}

int Motor::readUnitCoeff()
{
    char text[32];
    if (link->readParamBuff(twia, motorChannel, 12, 'P', text) != 0)
        return -1;
    hexToDouble(text, &coeff);
    if (log)
        log->log(LL_DBG, "Parameter[UCoeff]: %f", coeff);
    // A new coefficient changes what a step is worth, so unitPos is worked out again and kept only
    // if it still rounds to absPos.
    unitPos = positionIn(true);
    return 0;
}

int Motor::readUnitAbsPos()
{
    char text[32];
    if (link->readParamBuff(twia, motorChannel, 13, 'P', text) != 0)
        return -1;
    hexToDouble(text, &unitPos);
    if (log)
        log->log(LL_DBG, "Parameter[UPos]: %f", unitPos);
    const int64_t steps = toSteps(unitPos);
    // A stored unit position within one step of the counter is kept, otherwise the counter wins.
    // With coeff 100 and absPos 250, 2.51 stays and 2.6 becomes 2.5.
    if (steps - absPos > 1 || absPos - steps > 1)
        unitPos = toUnits(absPos);
    return 0;
}

int Motor::readName()
{
    char text[32];
    if (link->readParamBuff(twia, motorChannel, 14, 'P', text) != 0)
        return -1;
    const std::string decoded = str::hexToAscii(text);
    if (log)
        log->log(LL_DBG, "Parameter[Name]: %s", decoded.c_str());
    SyncHold hold(textLock);
    // An empty name keeps the earlier text, which is at first the serial number of the link.
    if (!decoded.empty())
        motorNameText = decoded;
    infoName = motorNameText;
    // The assignment may have moved the characters, so the pointer is renewed under the same lock.
    info.name = infoName.c_str();
    return 0;
}

int Motor::readAbsPos()
{
    return readInto(this, 1, &absPos), 0;
}

int Motor::readMode()
{
    int32_t v = modeValue;
    const int rc = readBasicParam(24, &v);
    modeValue = v;
    return rc;
}

int Motor::readAuxMode()
{
    return readBasicParam(35, &auxMode);
}

int Motor::readAllParamsCompact()
{
    char buffer[128];
    return link->readCommandData(twia, motorChannel, 'N', buffer);
}

int Motor::setParam(int number, uint32_t value)
{
    SyncHold hold(motorLock);
    // The value travels in hexadecimal between brackets, while the parameter number behind it is
    // decimal.
    const std::string data = "[" + str::toHex(value) + "]";
    const int rc = link->sendCommand(twia, motorChannel, data.c_str(), number, 'S', nullptr, false);
    if (number <= 35 && log)
        log->log(LL_DBG, "Set Parameter[%s]: %d", parName(number), int32_t(value));
    // Parameter 3 contains the micro step bits, so after a change it is stored and the local
    // copies, microSteps among them, are read back.
    if (number == 3)
        writeToMemory(true);
    return rc;
}

int Motor::writeToMemory(bool reread)
{
    SyncHold hold(motorLock);
    if (link->sendCommand(twia, motorChannel, nullptr, 1, 'F', nullptr, false) != 0)
        return -1;
    sleepMs(100);
    if (reread)
        readBasicParams();
    return 0;
}

int Motor::saveAbsPosition(bool store)
{
    SyncHold hold(motorLock);
    if (!isConnected())
        return -1;
    // The parentheses enclose the sixteen hex digits of the double, the form readUnitAbsPos()
    // decodes.
    const std::string data = "(" + doubleToHex(unitPos) + ")";
    int rc = link->sendCommand(twia, motorChannel, data.c_str(), 13, 'S', nullptr, false);
    // The saves at the end of a move leave out this additional 'F' command; the destructor asks
    // for it.
    if (store)
        rc += link->sendCommand(twia, motorChannel, 'F', nullptr);
    if (log)
        log->log(LL_DBG, "Position saved: %f", unitPos);
    return rc;
}

int Motor::setCoeff(double c)
{
    SyncHold hold(motorLock);
    if (c == coeff)
        return 0;
    const std::string data = "(" + doubleToHex(c) + ")";
    if (link->sendCommand(twia, motorChannel, data.c_str(), 12, 'S', nullptr, false) != 0)
        return -1;
    // Changed only after the command went out, so a failed send leaves the old factor in use.
    coeff = c;
    return 0;
}

int Motor::setMicroSteps(int code)
{
    SyncHold hold(motorLock);
    if (code < 0 || code > 3)
        return ZV_ERR_INVALID_ARG;
    if (code != microSteps) {
        if (link->sendCommand(twia, motorChannel, nullptr, code, 'u', nullptr, false) != 0)
            return -1;
        microSteps = code;
    }
    // srPar holds the same two bits, so its copy is read again after the change.
    readInto(this, 3, &srPar);
    return 0;
}

int Motor::setCurrent(int number, int milliamps)
{
    SyncHold hold(motorLock);
    // The controller counts in 5 mA units and the division rounds down: 152 mA becomes 30, which
    // is 150 mA. The highest value is 255, or 1275 mA.
    const int value = milliamps / 5;
    if (value < 0 || value > 255)
        return ZV_ERR_INVALID_ARG;
    // An unchanged value is not sent; -2 reports this for the active current and -1 for the
    // passive one.
    if (number == 4 && value == accur)
        return -2;
    if (number == 5 && value == pCurr)
        return -1;
    if (number != 4 && number != 5)
        return ZV_ERR_INVALID_ARG;
    if (setParam(number, uint32_t(value)) != 0)
        return -3;
    (number == 4 ? accur : pCurr) = uint8_t(value);
    return 0;
}

int Motor::current(int number) const
{
    return number == 4 ? accur * 5 : number == 5 ? pCurr * 5 : 0;
}

int Motor::setLimit(int number, double units)
{
    // The conversion uses the present coefficient, so that must be set first. A negative limit
    // travels as its 32-bit pattern: -1 step is FFFFFFFF.
    return setParam(number, uint32_t(toSteps(units))) == 0 ? 0 : -1;
}

bool Motor::rename(const std::string& newName)
{
    SyncHold hold(motorLock);
    if (newName == name()) {
        readName();
        return true;
    }
    // The name travels between '<' and '>' inside a command: nothing may end it early.
    for (char c : newName)
        if (c == '*' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            if (log)
                log->log(LL_ERR, "Motor name refused (it holds '*', '<', '>' or a control character)");
            return false;
        }
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->log(LL_DBG, "Rename %s -> %s", name().c_str(), newName.c_str());
    }
    // Only the first ten bytes are sent, so the name read back below can be shorter than the one
    // asked for.
    const std::string data = "<" + newName.substr(0, 10) + ">";
    if (link->sendCommand(twia, motorChannel, data.c_str(), 14, 'S', nullptr, false) != 0)
        return false;
    readName();
    return true;
}

void Motor::clearMotorParams()
{
    SyncHold hold(motorLock);
    fwCnt = 0;
    srPar = accur = pCurr = unit = 0;
    sMin = sMax = sDiff = 0;
    absPos = 0;
    lowLimit = highLimit = 0;
    coeff = 0;
    unitPos = 0;
    SyncHold text(textLock);
    motorNameText = link->serialNumber();
}

void Motor::unplug()
{
    {
        // The identity changes first, so listeners of the removal already find the motor
        // unplugged. textLock is released before clearMotorParams() takes motorLock and then
        // textLock, which keeps the lock order the same.
        SyncHold hold(textLock);
        owId = kNoMotor;
    }
    clearMotorParams();
    link->motorDisconnected(this);
}

void Motor::getMotorHwAddr(char address[64], int* outTwia, int* outChannel) const
{
    snprintf(address, 64, "%s", link->serialNumber().c_str());
    *outTwia = twia;
    *outChannel = motorChannel;
}

void Motor::raiseStatus()
{
    link->motorStatusChanged(this, modeValue);
    if (eventFunc)
        eventFunc(ZV_HWEVT_MOTOR_STATUS_CHANGED, long(this), eventUser);
}

void Motor::onAsyncParam(int number, int32_t value, const char* text)
{
    // A motor plugged in or pulled out is told to the link once the motor's lock is let go:
    // the core's device events run from there, and their listeners may call motors.
    void (FtdiModule::*tellLink)(Motor*) = nullptr;
    {
        // While a blocking move waits, its thread owns motorLock and expects this report, so the
        // lock is not taken.
        ReportHold hold(motorLock, !waiting);
        applyAsyncParam(number, value, text, &tellLink);
    }
    if (tellLink)
        (link->*tellLink)(this);
}

void Motor::applyAsyncParam(int number, int32_t value, const char* text, void (FtdiModule::**tellLink)(Motor*))
{
    switch (number) {
    case 1:
        absPos = value;
        // At rest the position is final and is sent back in units; during a move only the step
        // count is updated.
        if (modeValue == 0) {
            // After a stop the requested target was not reached, so unitPos is taken from the
            // steps.
            if (stopFlag) {
                unitPos = toUnits(absPos);
                stopFlag = false;
            }
            saveAbsPosition(false);
        }
        break;
    case 24:
        modeValue = value;
        if (value == 0 || value == 5)
            raiseStatus();
        break;
    case 26: {
        // An identity shorter than nine digits arrives as a number and is turned back into hex
        // text without leading zeros. The sixteen 'F' of an empty channel arrive as text.
        const std::string id = text ? text : str::format("%X", unsigned(value));
        {
            SyncHold t(textLock);
            owId = id;
        }
        if (log) {
            log->logNoTime(LL_DBG, std::string(61, '-') + "\n");
            log->log(LL_DBG, "Parameter[OneWireID]: %s", id.c_str());
        }
        if (isConnected()) {
            modeValue = 0;
            if (log)
                log->log(LL_MSG, "New motor with ID: %s", id.c_str());
            // This runs in the reader thread, which waits for the answers itself. That works
            // because the reader has released linkLock and queueLock before it hands out a report.
            initialize(oldFw);
            *tellLink = &FtdiModule::motorConnected;
        } else {
            modeValue = -1;
            if (log)
                log->log(LL_MSG, "Motor unplugged.");
            *tellLink = &FtdiModule::motorDisconnected;
        }
        break;
    }
    case 35:
        auxMode = value;
        // At a limit the controller's counter is set to the stored limit value, and unitPos
        // follows.
        if (value == 1) {
            setParam(1, uint32_t(lowLimit));
            unitPos = toUnits(lowLimit);
        } else if (value == 2) {
            setParam(1, uint32_t(highLimit));
            unitPos = toUnits(highLimit);
        }
        break;
    default:
        break;
    }
}

int Motor::onParamReadSetFunc(zv::IParam* param, bool read, long user)
{
    // The user value is the motor's own address, as given by fillParams().
    return reinterpret_cast<Motor*>(user)->onParamChanged(param, read);
}

int Motor::onParamChanged(zv::IParam* param, bool read)
{
    // Only changes are acted on; the stored parameter values serve for reading.
    if (read || !param)
        return 0;
    SyncHold hold(motorLock);
    const std::string what = param->name();
    int rc = 0;
    if (what == "Name") {
        if (!rename(param->getString()))
            return ZV_ERR_INVALID_ARG;
    } else if (what == "Type") {
        unit = param->getByte();
        rc = setParam(11, unit);
    } else if (what == "Current Active" || what == "Current Passive") {
        const int value = param->getU16() / 5;
        // Checked before the copy is changed: 1280 mA would be 256 and no longer fit into a byte.
        if (value > 255)
            return ZV_ERR_INVALID_ARG;
        const int number = what == "Current Active" ? 4 : 5;
        (number == 4 ? accur : pCurr) = uint8_t(value);
        rc = setParam(number, uint32_t(value));
    } else if (what == "Micro Steps") {
        rc = setMicroSteps(param->getI32());
    } else if (what == "Coefficient") {
        rc = setCoeff(param->getDouble());
    } else if (what == "Acceleration") {
        const int length = param->getU16();
        // Turns a length in steps into the change of step time per step: with sMax 500, sMin 100
        // and length 80 it is 5. Length 0 gives 1 and avoids a division by zero.
        const int diff = length == 0 ? 1 : (int(sMax) - int(sMin)) / length;
        if (diff < 0 || diff > 0xFFFF)
            return ZV_ERR_INVALID_ARG;
        sDiff = uint16_t(diff);
        rc = setParam(8, sDiff);
    } else if (what == "Min Step Time" || what == "Max Step Time") {
        // Milliseconds become rounded tenths: 1.25 ms gives 13.0 and is stored as 13.
        const double tenths = double(param->getFloat()) * 10 + 0.5;
        // Written as a negated range so that a value that is not a number is refused too.
        if (!(tenths >= 0 && tenths < 65536))
            return ZV_ERR_INVALID_ARG;
        const int number = what == "Min Step Time" ? 6 : 7;
        (number == 6 ? sMin : sMax) = uint16_t(tenths);
        rc = setParam(number, number == 6 ? sMin : sMax);
    } else if (what == "SR Params") {
        srPar = param->getByte();
        rc = setParam(3, srPar);
    } else {
        return 0;
    }
    // Reached only for a known name whose value passed the checks above; unknown names and refused
    // values have returned by then.
    writeToMemory(false);
    return rc;
}

void Motor::fillParams()
{
    // Built once and kept when another motor is plugged in, so the list and its callbacks are not
    // doubled.
    if (params || !core)
        return;
    params = core->createParamMgr();
    if (!params)
        return;
    const long self = reinterpret_cast<long>(this);
    auto change = &Motor::onParamReadSetFunc;
    params->createString("Name", "Motor Name", name().c_str(), change, self, 0);
    zv::IParam* type = params->createByte("Type", "Type", unit, change, self, ZV_PAR_HAS_ALIASES);
    // The position in this array is the value sent as parameter 11, so the order must not change.
    const char* types[] = {"None", "X", "Y", "Z", "R", "X block", "Y block", "Z block", "R block"};
    for (int i = 0; type && i < 9; ++i)
        type->addAliasValue(types[i], i);
    params->createU16("Current Active", "Current Active [mA]", uint16_t(accur * 5), change, self, 0);
    params->createU16("Current Passive", "Current Passive [mA]", uint16_t(pCurr * 5), change, self, 0);
    zv::IParam* steps = params->createI32("Micro Steps", "Micro Steps", microSteps, change, self, ZV_PAR_HAS_ALIASES);
    const char* stepNames[] = {"1/1", "1/2", "1/4", "1/8"};
    for (int i = 0; steps && i < 4; ++i)
        steps->addAliasValue(stepNames[i], i);
    params->createDouble("Coefficient", "Coefficient [step/mm]", coeff, change, self, 0);
    // The reverse of the calculation in onParamChanged(): (500 - 100) / 5 shows 80 steps. A
    // difference of 0 is shown as 0.
    params->createU16("Acceleration", "Acceleration Length [steps]",
                      uint16_t(sDiff == 0 ? 0 : (int(sMax) - int(sMin)) / sDiff), change, self, 0);
    params->createFloat("Min Step Time", "Min Step Time [ms] (min 0.1 ms)", float(sMin) / 10, change, self, 0);
    params->createFloat("Max Step Time", "Max Step Time [ms] (min 0.1 ms)", float(sMax) / 10, change, self, 0);
    params->createByte("SR Params", "SR Params", srPar, change, self, 0);
    // Read-only, so it needs neither a callback nor the motor's address.
    params->createI32("FlashWriteCount", "Flash Write Count", fwCnt, nullptr, 0, ZV_PAR_READONLY);
}

} // namespace HwStagedrive
