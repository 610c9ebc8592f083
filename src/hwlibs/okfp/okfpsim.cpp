/*
 * Simulates FPGA boards in memory: a boards file or a test's BoardSpec goes to Registry, which
 * checks it, picks a model factory by family name and keeps the resulting Board in an ordered
 * list. Each Board joins a recursive lock and a list of faults to a BoardModel, which turns wire,
 * register and pipe traffic into state changes; pushed data and piped serial-flash answers leave
 * through one output FIFO. Where locks nest, the family or trace lock comes first and the registry
 * lock second, and the registry lock is released before a listed board is locked. A boards file is
 * parsed and checked on local data first, so a bad one leaves the boards as they were.
 */
#include "okfpsim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace okfpsim {

namespace {

// Indexed by FaultKind, so the order must match the enum exactly: "readPipe" is entry 12 and so is
// FaultKind::ReadPipe. A new kind needs its name at the same position here.
const char* const kFaultNames[] = {
    "open", "configure", "enable", "info", "reset", "setWireIn", "updateWireIns",
    "updateWireOuts", "getWireOut", "writeRegister", "readRegister", "writePipe", "readPipe",
    "flashRead", "flashWrite", "flashErase", "any",
};
constexpr size_t kFaultKinds = sizeof(kFaultNames) / sizeof(kFaultNames[0]);

constexpr uint32_t kPipeInSize = 0x01000000;
constexpr uint32_t kPipeOutSize = 0x02000000;
constexpr uint32_t kPipeOutFifo = 0x02000001;
constexpr uint32_t kPipeOutTimeout = 0x02000002;
constexpr uint32_t kSpiStg = 0x03000000;
constexpr uint32_t kSpiSend = 0x03000001;
constexpr unsigned kSpiPeripheral = 3;
constexpr uint32_t kSpiPipeMode = 1u << 18;
constexpr uint32_t kSpiDac = 1u << 24;
constexpr uint32_t kSpiAdc = 1u << 25;
constexpr uint32_t kSpiFlash = 1u << 27;

// Function-local statics, here and in families(), are built on first use, so a family can be
// registered from another file's static initialiser.
std::mutex& familyMutex()
{
    static std::mutex m;
    return m;
}

// The caller must hold familyMutex() for as long as it uses the map or an iterator into it.
std::map<std::string, ModelFactory>& families()
{
    static std::map<std::string, ModelFactory> f = {
        {"generic", [](const BoardSpec& s) { return std::make_unique<BoardModel>(s); }},
        {"tpxusb3", [](const BoardSpec& s) { return std::make_unique<TpxUsb3Model>(s); }},
        {"mtp", [](const BoardSpec& s) { return std::make_unique<MtpModel>(s); }},
    };
    return f;
}

// Bytes not covered by the contents read 0xFF, like erased flash; contents longer than the size
// are cut.
void fillMemory(std::vector<uint8_t>& memory, size_t size, const std::vector<uint8_t>& contents)
{
    memory.assign(size, 0xFF);
    std::copy_n(contents.begin(), std::min(size, contents.size()), memory.begin());
}

} // namespace

const char* faultKindName(FaultKind kind)
{
    size_t i = static_cast<size_t>(kind);
    // A value outside the table gives "?" instead of reading past its end.
    return i < kFaultKinds ? kFaultNames[i] : "?";
}

// The match is exact, case included; on false *kind keeps its old value.
bool faultKindFromName(const std::string& name, FaultKind* kind)
{
    for (size_t i = 0; i < kFaultKinds; ++i) {
        if (name == kFaultNames[i]) {
            *kind = static_cast<FaultKind>(i);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// BoardModel

BoardModel::BoardModel(const BoardSpec& spec)
    : mSpec(spec)
{
    // The flash memories are filled here and not in reset(), so what was written to them survives
    // a reset of the board.
    fillMemory(mFlash, spec.flashSize, spec.flash);
    fillMemory(mSpiFlash, spec.spiFlashSize, spec.spiFlash);
    // Inside a constructor the call reaches BoardModel::reset, not an override, so a derived model
    // must set up its own state itself.
    reset();
}

BoardModel::~BoardModel() = default;

// Rebuilds the volatile state from mSpec, dropping what tests changed through setReg, setWireOut,
// setAdc or setStuckFifoWords. The pipe-in record (lastPipeIn, pipeInCount) is left alone and
// keeps counting across resets.
void BoardModel::reset()
{
    std::fill(std::begin(mWireIns), std::end(mWireIns), 0u);
    mWireOuts = mSpec.wireOuts;
    // Set after the copy, so firmwareWord wins over an entry for 0x20 in the spec's wireOuts.
    mWireOuts[0x20] = mSpec.firmwareWord;
    mRegs = mSpec.registers;
    mOutput.assign(mSpec.output.begin(), mSpec.output.end());
    mStuckFifoWords = mSpec.stuckFifoWords;
    mPipeInSize = 0;
    mOutputWords = 0;
    mSentWords = 0;
    mOutputTimeout = 0;
    mSpiStg = 0;
    mSpiRx = 0;
    // -1 means that no code has been sent to the bias DAC since the reset; real codes are 0 to
    // 255.
    mBiasDacCode = -1;
    mAdc = mSpec.adc;
}

void BoardModel::wireInsUpdated() {}

uint32_t BoardModel::wireOut(unsigned endpoint)
{
    auto it = mWireOuts.find(endpoint);
    return it == mWireOuts.end() ? 0 : it->second;
}

int BoardModel::writeRegister(uint32_t address, uint32_t value)
{
    switch (address) {
    case kPipeInSize:
        mPipeInSize = value;
        break;
    case kPipeOutSize:
        mOutputWords = value;
        // Restarts the count that a read of this same address returns, so the progress of a new
        // transfer starts from zero.
        mSentWords = 0;
        break;
    case kPipeOutFifo:
        mOutputTimeout = value;
        break;
    case kSpiStg:
        mSpiStg = value;
        break;
    // SEND acts on the STG value written before it, so STG must be written first. When several
    // device bits are set, the DAC wins over the ADC and the ADC over the flash.
    case kSpiSend: {
        unsigned n = (mSpiStg >> 20) & 0xF;
        if (mSpiStg & kSpiDac) {
            mBiasDacCode = int(value >> 24);
        } else if (mSpiStg & kSpiAdc) {
            // SEND bits 26-24 become channel bits 3-1 and SEND bit 23 becomes bit 0: 0x02800000
            // gives 2 << 1 | 1, channel 5.
            unsigned channel = ((value >> 24) & 7) << 1 | ((value >> 23) & 1);
            auto it = mAdc.find(channel);
            // A channel without a value reads 0; otherwise the low 12 bits are placed in bits
            // 27-16, so 0xABC reads back as 0x0ABC0000.
            mSpiRx = uint32_t(it == mAdc.end() ? 0 : it->second & 0xFFF) << 16;
        } else if ((mSpiStg & kSpiFlash) && n >= 1 && n <= 4) {
            // Bytes leave from the top of the word, bits 31-24 first. The answer is packed at the
            // bottom with its last byte in bits 7-0, so with n = 2 miso[0] lands in bits 15-8.
            std::vector<uint8_t> mosi(n);
            for (unsigned i = 0; i < n; ++i)
                mosi[i] = uint8_t(value >> (24 - 8 * i));
            std::vector<uint8_t> miso = spiFlashExchange(mosi);
            mSpiRx = 0;
            for (unsigned i = 0; i < n; ++i)
                mSpiRx |= uint32_t(miso[i]) << (8 * (n - 1 - i));
        }
        break;
    }
    default:
        // Addresses without a meaning of their own are stored as plain registers; a derived model
        // can handle its own addresses first and pass the rest on to here.
        mRegs[address] = value;
        break;
    }
    return OKFP_NO_ERROR;
}

int BoardModel::readRegister(uint32_t address, uint32_t* value)
{
    switch (address) {
    case kPipeOutSize:
        *value = uint32_t(mSentWords);
        break;
    // Rounds up to whole words, so 5 bytes in the FIFO read as 2. A stuck count of 0 or more
    // replaces the real fill level.
    case kPipeOutFifo:
        *value = mStuckFifoWords >= 0 ? uint32_t(mStuckFifoWords) : uint32_t((mOutput.size() + 3) / 4);
        break;
    case kPipeOutTimeout:
        *value = mOutputTimeout;
        break;
    // Reading STG gives the last SPI answer, not the STG value that was written.
    case kSpiStg:
        *value = mSpiRx;
        break;
    default: {
        // Looked up with find so that reading an unwritten address gives 0 without creating an
        // entry.
        auto it = mRegs.find(address);
        *value = it == mRegs.end() ? 0 : it->second;
        break;
    }
    }
    return OKFP_NO_ERROR;
}

long BoardModel::pipeIn(unsigned /*endpoint*/, const uint8_t* data, size_t length)
{
    // The pipe moves padded blocks: with a size of 10 and a 16-byte transfer the peripheral sees
    // 10 bytes. A size of 0, or one above the length, means the whole transfer. The size stays in
    // force until it is rewritten or the board is reset.
    size_t used = (mPipeInSize > 0 && mPipeInSize <= length) ? mPipeInSize : length;
    mLastPipeIn.assign(data, data + used);
    ++mPipeInCount;
    dataIn(selectedPeripheral(), data, used);
    // Reports the full length, padding included, since that is what went over the pipe.
    return long(length);
}

// Hands out bytes in FIFO order and checks the fill level before taking any, so a time-out leaves
// the FIFO and the sent count untouched.
long BoardModel::pipeOut(unsigned /*endpoint*/, uint8_t* data, size_t length, size_t blockSize)
{
    // A stuck FIFO answers every read with zeros and takes nothing from mOutput.
    if (mStuckFifoWords >= 0) {
        std::memset(data, 0, length);
    } else {
        // Only the last block may be partly filled. For 1024 bytes in 512-byte blocks, 512 bytes
        // in the FIFO fail (512 + 512 <= 1024), while 513 pass and are followed by 511 zeros.
        if (length > 0 && mOutput.size() + blockSize <= length)
            return OKFP_TIMEOUT;
        size_t n = std::min(length, mOutput.size());
        std::copy_n(mOutput.begin(), n, data);
        mOutput.erase(mOutput.begin(), mOutput.begin() + long(n));
        std::memset(data + n, 0, length - n);
    }
    // Counts the words of the whole transfer, zero fill included, so 1024 bytes add 256 however
    // few of them were real data.
    mSentWords += length / 4;
    return long(length);
}

void BoardModel::dataIn(unsigned peripheral, const uint8_t* data, size_t length)
{
    // Needs wire-in 0 to select peripheral 3 and STG to have both the flash and the pipe-mode bit;
    // other pipe data are dropped here, though pipeIn has already recorded them.
    if (peripheral == kSpiPeripheral && (mSpiStg & kSpiFlash) && (mSpiStg & kSpiPipeMode)) {
        std::vector<uint8_t> miso = spiFlashExchange(std::vector<uint8_t>(data, data + length));
        pushOutput(miso.data(), miso.size());
    }
}

// SPI shifts both ways at once, so the answer is as long as the question and its first four bytes,
// clocked out during command and address, are zero. Sending 03 00 01 00 and two more bytes returns
// four zeros, then flash bytes 0x100 and 0x101. Other commands are answered with zeros.
std::vector<uint8_t> BoardModel::spiFlashExchange(const std::vector<uint8_t>& mosi)
{
    std::vector<uint8_t> miso(mosi.size(), 0);
    if (mosi.size() >= 4 && mosi[0] == 0x03) {
        size_t address = size_t(mosi[1]) << 16 | size_t(mosi[2]) << 8 | mosi[3];
        for (size_t i = 4; i < mosi.size(); ++i) {
            size_t a = address + i - 4;
            // Past the end of the memory the read gives 0xFF; the address does not wrap round.
            miso[i] = a < mSpiFlash.size() ? mSpiFlash[a] : 0xFF;
        }
    }
    return miso;
}

uint32_t BoardModel::wireIn(unsigned endpoint) const
{
    // Endpoints 32 and up are outside the array: they read 0 here and setWireIn ignores them.
    return endpoint < 32 ? mWireIns[endpoint] : 0;
}

void BoardModel::setWireIn(unsigned endpoint, uint32_t value)
{
    if (endpoint < 32)
        mWireIns[endpoint] = value;
}

void BoardModel::setWireOut(unsigned endpoint, uint32_t value)
{
    mWireOuts[endpoint] = value;
}

uint32_t BoardModel::reg(uint32_t address) const
{
    auto it = mRegs.find(address);
    return it == mRegs.end() ? 0 : it->second;
}

void BoardModel::setReg(uint32_t address, uint32_t value)
{
    mRegs[address] = value;
}

void BoardModel::pushOutput(const uint8_t* data, size_t length)
{
    mOutput.insert(mOutput.end(), data, data + length);
}

// Counts in 32-bit words, so the FIFO grows by four times `words` bytes, each equal to `fill`.
void BoardModel::pushOutputWords(size_t words, uint8_t fill)
{
    mOutput.insert(mOutput.end(), words * 4, fill);
}


// ---------------------------------------------------------------------------------------
// Board

Board::Board(const BoardSpec& spec, std::unique_ptr<BoardModel> model)
    : frontPanelEnabled(spec.frontPanelEnabled)
    , mSpec(spec)
    , mModel(std::move(model))
{
    for (const Fault& f : spec.faults)
        addFault(f);
}

void Board::addFault(const Fault& fault)
{
    std::lock_guard g(mMutex);
    // The fault starts with no calls seen and no hits, so `after` counts from this moment, not
    // from the creation of the board.
    mFaults.push_back({fault, 0, 0});
}

void Board::clearFaults()
{
    std::lock_guard g(mMutex);
    mFaults.clear();
}

// Walks the whole list even after a hit, so every matching fault counts the call. With after = 2
// and times = 1 the first two calls pass, the third hits and the fourth passes again. The returned
// pointer goes into mFaults, so it holds only until addFault or clearFaults changes the list; the
// mutex is recursive, so a caller can keep Board::lock() across this call and the use of the
// result.
const Fault* Board::takeFault(FaultKind kind)
{
    std::lock_guard g(mMutex);
    const Fault* hit = nullptr;
    for (FaultState& s : mFaults) {
        if (s.fault.kind != kind && s.fault.kind != FaultKind::Any)
            continue;
        // Counted before the tests below, so a fault hidden behind an earlier hit still ages; its
        // `times` budget is not spent.
        int seen = s.seen++;
        if (hit || seen < s.fault.after)
            continue;
        // A negative `times` never runs out.
        if (s.fault.times >= 0 && s.hits >= s.fault.times)
            continue;
        ++s.hits;
        hit = &s.fault;
    }
    return hit;
}

// ---------------------------------------------------------------------------------------
// Registry

Registry& Registry::instance()
{
    static Registry* registry = new Registry();  // never destroyed: kit calls may come late
    return *registry;
}

// Runs inside the static initialisation in instance(), so nothing called from here, model
// factories included, may call instance() again. A custom family named in the boards file must be
// registered before the first instance() call, which registerFamily allows because it is static.
Registry::Registry()
{
    // The result is not checked because setTraceFile prints its own failure; loadFile only records
    // one, hence the message below.
    if (const char* trace = std::getenv("ZV_FP_SIM_TRACE"); trace && *trace)
        setTraceFile(trace);
    if (const char* boards = std::getenv("ZV_FP_SIM_BOARDS"); boards && *boards) {
        if (loadFile(boards) != 0)
            std::fprintf(stderr, "okFrontPanel: %s\n", lastError().c_str());
    }
}

std::shared_ptr<Board> Registry::addBoard(const BoardSpec& spec)
{
    ModelFactory factory;
    {
        // The factory is copied out so that the family lock is released before the registry lock
        // is taken; an empty factory marks an unknown family further down.
        std::lock_guard g(familyMutex());
        auto it = families().find(spec.family);
        if (it != families().end())
            factory = it->second;
    }
    std::lock_guard g(mMutex);
    if (spec.serial.empty()) {
        mLastError = "Board without a serial";
        return nullptr;
    }
    for (const auto& b : mBoards) {
        if (b->spec().serial == spec.serial) {
            mLastError = "Duplicate board serial \"" + spec.serial + "\"";
            return nullptr;
        }
    }
    if (!factory) {
        mLastError = "Unknown board family \"" + spec.family + "\" of board \"" + spec.serial + "\"";
        return nullptr;
    }
    // The factory runs with mMutex held, and that mutex is not recursive: a model constructor that
    // calls a locking Registry method would block for ever.
    auto board = std::make_shared<Board>(spec, factory(spec));
    mBoards.push_back(board);
    return board;
}

void Registry::removeBoard(const std::string& serial)
{
    // The board's lock is taken outside the registry's, as the kit's calls take them, and on
    // a reference of our own: the list may have held the last one.
    std::shared_ptr<Board> gone;
    {
        std::lock_guard g(mMutex);
        for (auto it = mBoards.begin(); it != mBoards.end(); ++it) {
            if ((*it)->spec().serial == serial) {
                gone = *it;
                mBoards.erase(it);
                break;
            }
        }
    }
    if (gone) {
        auto lock = gone->lock();
        // Waits until whoever holds the board's lock has released it, so a board does not vanish
        // in the middle of a locked section.
        gone->setVanished();
    }
}

void Registry::clear()
{
    std::vector<std::shared_ptr<Board>> old;
    {
        std::lock_guard g(mMutex);
        // The list is swapped out under the registry lock and the boards are locked one by one
        // after its release; loadText does the same.
        old.swap(mBoards);
        mLibraryLoads = true;
        mCountOverridden = false;
        mLastError.clear();
    }
    for (auto& b : old) {
        auto lock = b->lock();
        b->setVanished();
    }
    // Called with mMutex released, because setTraceFile takes the trace lock first and may then
    // take mMutex.
    setTraceFile("");
}

std::vector<std::shared_ptr<Board>> Registry::boards()
{
    std::lock_guard g(mMutex);
    // A copy, so the caller can walk it without the lock; boards removed meanwhile stay alive
    // through it but report vanished().
    return mBoards;
}

std::shared_ptr<Board> Registry::board(const std::string& serial)
{
    std::lock_guard g(mMutex);
    for (const auto& b : mBoards) {
        if (b->spec().serial == serial)
            return b;
    }
    return nullptr;
}

int Registry::loadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::lock_guard g(mMutex);
        mLastError = "Cannot open boards file " + path + " (" + std::strerror(errno) + ")";
        return -1;
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which the parser then rejects as not valid JSON.
    text << in.rdbuf();
    if (loadText(text.str()) != 0) {
        std::lock_guard g(mMutex);
        // Puts the path in front of the reason that loadText has just stored.
        mLastError = "Boards file " + path + ": " + mLastError;
        return -1;
    }
    return 0;
}

// Checks everything that can be wrong before the swap, which keeps the old boards in place on
// failure. On success the new list replaces the old one, so a text of {} unplugs every board; a
// device count override stays in force.
int Registry::loadText(const std::string& text)
{
    std::vector<BoardSpec> specs;
    bool loads = true;
    std::string error;
    if (parseBoards(text, &specs, &loads, &error) != 0) {
        std::lock_guard g(mMutex);
        mLastError = error;
        return -1;
    }
    {
        std::lock_guard g(familyMutex());
        for (const BoardSpec& s : specs) {
            if (!families().count(s.family)) {
                // Nested on purpose in the order family lock, then registry lock; code that needs
                // both must keep this order.
                std::lock_guard g2(mMutex);
                mLastError = "Unknown board family \"" + s.family + "\" of board \"" + s.serial + "\"";
                return -1;
            }
        }
    }
    std::vector<std::shared_ptr<Board>> old;
    {
        std::lock_guard g(mMutex);
        old.swap(mBoards);
        mLibraryLoads = loads;
    }
    // The old boards are marked as vanished before the new ones are added, so a handle on an old
    // board does not pass to a new one with the same serial.
    for (auto& b : old) {
        auto lock = b->lock();
        b->setVanished();
    }
    // The results are not looked at: parseBoards has refused empty and duplicate serials, and the
    // loop above unknown families.
    for (const BoardSpec& s : specs)
        addBoard(s);
    return 0;
}

namespace {

using nlohmann::json;

// Not derived from std::exception, so it needs its own catch clause in parseBoards.
struct ParseError {
    std::string what;
};

[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ParseError{where + ": " + what};
}

// Accepts a non-negative JSON integer or a text of digits, as map keys are always texts. "0x1F"
// gives 31, and "010" gives 10 because a leading zero does not mean octal.
unsigned long long number(const json& v, const std::string& where, unsigned long long max)
{
    unsigned long long n = 0;
    // Must come before the next test: the library counts unsigned values as integers too, so there
    // only negative ones are left.
    if (v.is_number_unsigned()) {
        n = v.get<unsigned long long>();
    } else if (v.is_number_integer()) {
        fail(where, "negative value " + std::to_string(v.get<long long>()));
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        const char* p = s.c_str();
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            p += 2;
            base = 16;
        }
        // strtoull alone would accept blanks, signs and trailing letters, so every character is
        // checked first. A bare "0x" is taken as decimal and fails here on the x.
        if (*p == 0 || std::strspn(p, base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != std::strlen(p))
            fail(where, "\"" + s + "\" is not a number");
        // strtoull reports overflow only through errno and does not clear it on success, so an old
        // value must go first.
        errno = 0;
        n = std::strtoull(p, nullptr, base);
        if (errno == ERANGE)
            fail(where, "\"" + s + "\" is out of range");
    } else {
        fail(where, "expected a number, got " + std::string(v.type_name()));
    }
    if (n > max)
        fail(where, "value " + std::to_string(n) + " is above " + std::to_string(max));
    return n;
}

// Takes JSON integers only, not digit texts. `max` must not be negative, since it is compared as
// an unsigned value.
long long signedNumber(const json& v, const std::string& where, long long min, long long max)
{
    if (!v.is_number_integer())
        fail(where, "expected an integer, got " + std::string(v.type_name()));
    // Caught before the conversion to signed: 18446744073709551615 would turn into -1, which is a
    // valid "times" meaning without end.
    bool tooLarge = v.is_number_unsigned() && v.get<unsigned long long>() > (unsigned long long)max;
    long long n = tooLarge ? max : v.get<long long>();
    if (tooLarge || n < min || n > max)
        fail(where, "value " + (tooLarge ? std::to_string(v.get<unsigned long long>()) : std::to_string(n)) +
                        " is outside " + std::to_string(min) + ".." + std::to_string(max));
    return n;
}

bool boolean(const json& v, const std::string& where)
{
    if (!v.is_boolean())
        fail(where, "expected true or false, got " + std::string(v.type_name()));
    return v.get<bool>();
}

std::string text(const json& v, const std::string& where, size_t maxLength)
{
    if (!v.is_string())
        fail(where, "expected a text, got " + std::string(v.type_name()));
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() > maxLength)
        fail(where, "text longer than " + std::to_string(maxLength) + " characters");
    if (s.find('\0') != std::string::npos)
        fail(where, "text holds a NUL character");
    return s;
}

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high digit first: "1F" gives 31. An empty text gives no bytes, and the
// position in an error is that of the pair's first digit.
std::vector<uint8_t> hexBytes(const json& v, const std::string& where)
{
    std::string s = text(v, where, kMaxSimBytes * 2);
    if (s.size() % 2)
        fail(where, "odd number of hex digits");
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(s[2 * i]);
        int lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            fail(where, "bad hex digit at position " + std::to_string(2 * i));
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

// Refuses unknown keys, so a misspelt option is an error and not a silent default. It also proves
// that the value is an object, which the key lookups after it rely on.
void checkKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys)
{
    if (!object.is_object())
        fail(where, "expected an object, got " + std::string(object.type_name()));
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }) == keys.end())
            fail(where, "unknown key \"" + it.key() + "\"");
    }
}

Fault parseFault(const json& f, const std::string& where)
{
    checkKeys(f, where, {"call", "code", "count", "stallMs", "vanish", "after", "times"});
    Fault fault;
    // Tested first because operator[] on a const json object requires the key to exist; the same
    // holds for the lookups below and in parseBoard.
    if (!f.contains("call"))
        fail(where, "missing \"call\"");
    std::string call = text(f["call"], where + ".call", 64);
    if (!faultKindFromName(call, &fault.kind))
        fail(where + ".call", "unknown call kind \"" + call + "\"");
    // Results are zero or negative. Keys left out keep the defaults of Fault, here OKFP_FAILED.
    if (f.contains("code"))
        fault.code = int(signedNumber(f["code"], where + ".code", -1000000, 0));
    if (f.contains("count"))
        fault.count = (long long)number(f["count"], where + ".count", kMaxSimBytes);
    if (f.contains("stallMs"))
        fault.stallMs = int(number(f["stallMs"], where + ".stallMs", 600000));
    if (f.contains("vanish"))
        fault.vanish = boolean(f["vanish"], where + ".vanish");
    if (f.contains("after"))
        fault.after = int(number(f["after"], where + ".after", 1000000000));
    if (f.contains("times"))
        fault.times = int(signedNumber(f["times"], where + ".times", -1, 1000000000));
    return fault;
}

BoardSpec parseBoard(const json& b, const std::string& where)
{
    checkKeys(b, where, {"serial", "deviceId", "family", "usbSpeed", "deviceVersion", "firmwareWord",
                         "openable", "frontPanelEnabled", "wireOuts", "registers", "output",
                         "stuckFifoWords", "flashSize", "flash", "spiFlashSize", "spiFlash", "adc", "faults"});
    BoardSpec s;
    if (!b.contains("serial"))
        fail(where, "missing \"serial\"");
    s.serial = text(b["serial"], where + ".serial", 64);
    if (s.serial.empty())
        fail(where + ".serial", "empty serial");
    if (b.contains("deviceId"))
        s.deviceId = text(b["deviceId"], where + ".deviceId", 256);
    if (b.contains("family"))
        s.family = text(b["family"], where + ".family", 64);
    if (b.contains("usbSpeed"))
        s.usbSpeed = int(number(b["usbSpeed"], where + ".usbSpeed", 10));
    if (b.contains("deviceVersion")) {
        const json& v = b["deviceVersion"];
        if (!v.is_array() || v.size() != 2)
            fail(where + ".deviceVersion", "expected [major, minor]");
        s.majorVersion = int(number(v[0], where + ".deviceVersion[0]", 0x7FFFFFFF));
        s.minorVersion = int(number(v[1], where + ".deviceVersion[1]", 0x7FFFFFFF));
    }
    if (b.contains("firmwareWord"))
        s.firmwareWord = uint32_t(number(b["firmwareWord"], where + ".firmwareWord", 0xFFFFFFFF));
    if (b.contains("openable"))
        s.openable = boolean(b["openable"], where + ".openable");
    if (b.contains("frontPanelEnabled"))
        s.frontPanelEnabled = boolean(b["frontPanelEnabled"], where + ".frontPanelEnabled");
    // Only the type is checked here; parseBoards reads the entries of both maps.
    if (b.contains("wireOuts") && !b["wireOuts"].is_object())
        fail(where + ".wireOuts", "expected an object");
    if (b.contains("registers") && !b["registers"].is_object())
        fail(where + ".registers", "expected an object");
    if (b.contains("output"))
        s.output = hexBytes(b["output"], where + ".output");
    if (b.contains("stuckFifoWords"))
        s.stuckFifoWords = (long long)number(b["stuckFifoWords"], where + ".stuckFifoWords", 0xFFFFFFFF);
    if (b.contains("flashSize"))
        s.flashSize = number(b["flashSize"], where + ".flashSize", kMaxSimBytes);
    if (b.contains("flash"))
        s.flash = hexBytes(b["flash"], where + ".flash");
    // Compared after both keys are read, and also when flashSize is left out, in which case the
    // limit is the default of 1 MiB.
    if (s.flash.size() > s.flashSize)
        fail(where + ".flash", "longer than flashSize");
    if (b.contains("spiFlashSize"))
        s.spiFlashSize = number(b["spiFlashSize"], where + ".spiFlashSize", kMaxSimBytes);
    if (b.contains("spiFlash"))
        s.spiFlash = hexBytes(b["spiFlash"], where + ".spiFlash");
    if (s.spiFlash.size() > s.spiFlashSize)
        fail(where + ".spiFlash", "longer than spiFlashSize");
    if (b.contains("adc")) {
        const json& adc = b["adc"];
        if (!adc.is_object())
            fail(where + ".adc", "expected an object");
        for (auto it = adc.begin(); it != adc.end(); ++it) {
            // The key is wrapped as a JSON text so that number() can read it. "0xA" and "10" name
            // the same channel; keys are visited in sorted order, so the value of "10" is kept.
            unsigned channel = unsigned(number(json(it.key()), where + ".adc key", 15));
            s.adc[channel] = uint16_t(number(it.value(), where + ".adc." + it.key(), 0xFFF));
        }
    }
    if (b.contains("faults")) {
        const json& faults = b["faults"];
        if (!faults.is_array())
            fail(where + ".faults", "expected an array");
        for (size_t i = 0; i < faults.size(); ++i)
            s.faults.push_back(parseFault(faults[i], where + ".faults[" + std::to_string(i) + "]"));
    }
    return s;
}

} // namespace

// Works on locals and stores the results only at the very end, so on failure *boards and
// *libraryLoads are untouched. Each output pointer may be null.
int Registry::parseBoards(const std::string& textIn, std::vector<BoardSpec>* boards, bool* libraryLoads,
                          std::string* error)
{
    try {
        json doc;
        try {
            doc = json::parse(textIn);
        } catch (const json::exception& e) {
            throw ParseError{std::string("not valid JSON (") + e.what() + ")"};
        }
        checkKeys(doc, "top level", {"libraryLoads", "boards"});
        bool loads = true;
        if (doc.contains("libraryLoads"))
            loads = boolean(doc["libraryLoads"], "libraryLoads");
        std::vector<BoardSpec> specs;
        if (doc.contains("boards")) {
            const json& list = doc["boards"];
            if (!list.is_array())
                fail("boards", "expected an array");
            if (list.size() > kMaxSimBoards)
                fail("boards", "more than " + std::to_string(kMaxSimBoards) + " boards");
            std::set<std::string> serials;
            size_t memory = 0;
            for (size_t i = 0; i < list.size(); ++i) {
                std::string where = "boards[" + std::to_string(i) + "]";
                BoardSpec s = parseBoard(list[i], where);
                // Maps are read here, where the key texts are checked as numbers.
                if (list[i].contains("wireOuts")) {
                    for (auto it = list[i]["wireOuts"].begin(); it != list[i]["wireOuts"].end(); ++it) {
                        unsigned ep = unsigned(number(json(it.key()), where + ".wireOuts key", 0x3F));
                        // Wire-outs are endpoints 0x20 to 0x3F; number() has already enforced the
                        // upper end.
                        if (ep < 0x20)
                            fail(where + ".wireOuts", "endpoint " + it.key() + " is not a wire-out");
                        s.wireOuts[ep] = uint32_t(number(it.value(), where + ".wireOuts." + it.key(), 0xFFFFFFFF));
                    }
                }
                if (list[i].contains("registers")) {
                    for (auto it = list[i]["registers"].begin(); it != list[i]["registers"].end(); ++it) {
                        uint32_t address = uint32_t(number(json(it.key()), where + ".registers key", 0xFFFFFFFF));
                        s.registers[address] =
                            uint32_t(number(it.value(), where + ".registers." + it.key(), 0xFFFFFFFF));
                    }
                }
                // Summed before any model allocates its memory. Two boards with 64 MiB in each
                // flash reach exactly 256 MiB and pass, while one more output byte fails; 64
                // boards of default size need 128 MiB.
                memory += s.flashSize + s.spiFlashSize + s.output.size();
                if (memory > kMaxSimTotalBytes)
                    fail(where, "the boards' memories exceed " + std::to_string(kMaxSimTotalBytes) + " bytes");
                if (!serials.insert(s.serial).second)
                    fail(where + ".serial", "duplicate serial \"" + s.serial + "\"");
                specs.push_back(std::move(s));
            }
        }
        if (boards)
            *boards = std::move(specs);
        if (libraryLoads)
            *libraryLoads = loads;
        return 0;
    } catch (const ParseError& e) {
        if (error)
            *error = e.what;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return -1;
}

void Registry::setLibraryLoads(bool loads)
{
    std::lock_guard g(mMutex);
    mLibraryLoads = loads;
}

bool Registry::libraryLoads()
{
    std::lock_guard g(mMutex);
    return mLibraryLoads;
}

void Registry::setDeviceCountOverride(int count)
{
    std::lock_guard g(mMutex);
    mCountOverridden = true;
    mCountOverride = count;
}

int Registry::deviceCount()
{
    std::lock_guard g(mMutex);
    // The override applies to this number alone; boards() still lists the real boards.
    return mCountOverridden ? mCountOverride : int(mBoards.size());
}

// Closes the current trace before opening the next, so a failure leaves tracing off and does not
// return to the old file. The file is opened for appending, so earlier lines are kept.
int Registry::setTraceFile(const std::string& path)
{
    std::lock_guard g(mTraceMutex);
    if (mTrace) {
        std::fclose(mTrace);
        mTrace = nullptr;
    }
    mTracing = false;
    if (path.empty())
        return 0;
    mTrace = std::fopen(path.c_str(), "a");
    if (!mTrace) {
        // The reason is built before anything is printed, because printing may change errno.
        std::string reason = "Cannot open trace file " + path + " (" + std::strerror(errno) + ")";
        std::fprintf(stderr, "okFrontPanel: %s\n", reason.c_str());
        std::lock_guard g2(mMutex);
        mLastError = reason;
        return -1;
    }
    // Set last, once the file is open. tracing() reads this flag without a lock, so it is only a
    // hint for callers.
    mTracing = true;
    return 0;
}

void Registry::trace(const std::string& line)
{
    std::lock_guard g(mTraceMutex);
    // Checked again under the lock, since the file may have been closed after the caller looked at
    // tracing().
    if (!mTrace)
        return;
    std::fwrite(line.data(), 1, line.size(), mTrace);
    std::fputc('\n', mTrace);
    // Flushed line by line, so the trace is complete up to the last call even if the process ends
    // abruptly; the registry is never destroyed and does not close the file at exit.
    std::fflush(mTrace);
}

std::string Registry::lastError()
{
    std::lock_guard g(mMutex);
    return mLastError;
}

void Registry::registerFamily(const std::string& name, ModelFactory factory)
{
    std::lock_guard g(familyMutex());
    // An existing name, built-in ones included, is replaced. Boards added earlier keep the model
    // they were made with.
    families()[name] = std::move(factory);
}

bool Registry::hasFamily(const std::string& name)
{
    std::lock_guard g(familyMutex());
    return families().count(name) != 0;
}

} // namespace okfpsim
