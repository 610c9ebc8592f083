// The SPI bridge (register mode up to 8 bytes, block mode over the data connection), the ADC
// and the readout's serial flash.
#include "brncmdmgr.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace HwMarlo {

namespace {

constexpr uint32_t kBlockModeField = 0x240000;
constexpr uint32_t kAdcClock = 80;
constexpr uint32_t kFlashClockId = 25;
constexpr uint32_t kFlashClockCmd = 10;
constexpr uint32_t kFlashClockRead = 8;
constexpr size_t kRegisterModeMax = 8;

// Left-aligns short input and pads it with zeros: the two bytes 12 34 give 0x12340000.
uint32_t be32(const unsigned char* p, size_t count)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | (i < count ? p[i] : 0);
    return v;
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

// Up to 8 bytes fit the two 32-bit data registers; from 9 on the data connection is used.
// delaySeconds has an effect only in register mode and switchPerif only in block mode, so a longer
// transfer with switchPerif false relies on TOP_MUX being at PERF_SPI already.
int BrnCmdMgr::spiReadWrite(const unsigned char* transmit, unsigned char* receive, size_t length, size_t* received,
                            uint8_t chipSelect, uint32_t clock, bool switchPerif, double delaySeconds)
{
    if (length > 0 && !transmit)
        return log(-1005, LL_ERR, "Cannot transfer %zu SPI bytes from no buffer.", length);
    if (length <= kRegisterModeMax)
        return spiRegisterMode(transmit, receive, length, received, chipSelect, clock, delaySeconds);
    return spiBlockMode(transmit, receive, length, received, chipSelect, clock, switchPerif);
}

int BrnCmdMgr::spiRegisterMode(const unsigned char* transmit, unsigned char* receive, size_t n, size_t* received,
                               uint8_t chipSelect, uint32_t clock, double delaySeconds)
{
    // Sixteen bits at most, so the clock cannot run into the byte count at bit 20 or the chip
    // select at bit 24.
    clock &= 0xFFFF;
    const uint32_t word0 = n > 0 ? be32(transmit, n) : 0;
    const uint32_t word1 = n > 4 ? be32(transmit + 4, n - 4) : 0;
    const uint32_t lengthField = uint32_t(n) << 20;
    int rc = writeRegister(PERF_SPI, SPI_STG, uint32_t(chipSelect) << 24 | lengthField | clock, ACK, NOLOG);
    // The second word is loaded before SPI_SEND gets the first one; the optional delay then passes
    // with the slave still selected.
    if (rc == 0)
        rc = writeRegister(PERF_SPI, SPI_SETMORE, word1);
    if (rc == 0)
        rc = writeRegister(PERF_SPI, SPI_SEND, word0);
    if (rc == 0 && delaySeconds > 0)
        sleepSeconds(delaySeconds);
    // The slave is released whatever happened before, so a failed step never leaves it selected.
    const int released = writeRegister(PERF_SPI, SPI_STG, lengthField | clock, ACK, NOLOG);
    if (rc != 0)
        return rc;
    if (released != 0)
        return released;
    const int64_t r0 = readRegister(PERF_SPI, SPI_STG);
    const int64_t r1 = readRegister(PERF_SPI, SPI_SEND);
    const int result = r1 < 0 ? int(r1) : r0 < 0 ? int(r0) : 0;
    // After a failed read the buffer is still written, with zeros for the lost words, while
    // received stays unset.
    if (receive && n > 0) {
        const uint32_t v0 = r0 < 0 ? 0 : uint32_t(r0);
        const uint32_t v1 = (r0 < 0 || r1 < 0) ? 0 : uint32_t(r1);
        // The reply is right-aligned, its last four bytes in v0. With n = 6, v0 = 0x33445566 and
        // v1 = 0x1122 the buffer becomes 11 22 33 44 55 66.
        for (size_t i = 0; i < 4 && i < n; ++i)
            receive[n - 1 - i] = uint8_t(v0 >> (8 * i));
        for (size_t i = 4; i < n; ++i)
            receive[n - 1 - i] = uint8_t(v1 >> (8 * (i - 4)));
    }
    if (result == 0 && received)
        *received = n;
    return result;
}

int BrnCmdMgr::spiBlockMode(const unsigned char* transmit, unsigned char* receive, size_t n, size_t* received,
                            uint8_t chipSelect, uint32_t clock, bool switchPerif)
{
    clock &= 0xFFFF;
    // The next multiple of 16 strictly above n: 21 gives 32, and 16 also gives 32. Only n bytes
    // are sent, but all m must come back.
    const size_t m = (n / 16 + 1) * 16;
    std::vector<unsigned char> buffer(m, 0);
    std::memcpy(buffer.data(), transmit, n);
    int rc = writeRegister(PERF_SPI, SPI_STG, uint32_t(chipSelect) << 24 | kBlockModeField | clock);
    if (rc != 0)
        return rc;
    if (switchPerif)
        rc = writeRegister(PERF_TOP, TOP_MUX, PERF_SPI, ACK, NOLOG);
    if (rc == 0)
        rc = sendData(buffer.data(), n, NOFILL, NOACK, NOLOG, 1.0);
    int got = 0;
    if (rc == 0) {
        std::fill(buffer.begin(), buffer.end(), 0);
        got = receiveData(buffer.data(), m, LOG, 1.0);
        // The board answers every block with m bytes; fewer is a reply that is not there.
        if (got >= 0 && size_t(got) < m)
            got = log(-104, LL_ERR, "Could not receive data (received %d < expected %u, rc=%d)", got, unsigned(m), 0);
        if (got < 0)
            rc = got;
    }
    // Runs after a failed send or receive too: it drops the chip select and, if switched, returns
    // the multiplexer to PERF_MPX3. Its own error is reported only if nothing failed earlier.
    int restored = writeRegister(PERF_SPI, SPI_STG, kBlockModeField | clock, ACK, NOLOG);
    if (switchPerif) {
        const int back = writeRegister(PERF_TOP, TOP_MUX, PERF_MPX3, ACK, NOLOG);
        if (restored == 0)
            restored = back;
    }
    if (got < 0)
        return log(got, LL_ERR, "Cannot receive flash data (%s, rc=%d)", lastErrorText.c_str(), got);
    if (rc != 0)
        return rc;
    if (restored != 0)
        return restored;
    // Copied only after every step went well, so on failure the caller's buffer stays as it was,
    // unlike in register mode.
    if (receive)
        std::memcpy(receive, buffer.data(), n);
    if (received)
        *received = n;
    return 0;
}

int BrnCmdMgr::getADC(uint8_t index, uint16_t* value)
{
    logFunction("Read ADC");
    if (!connected)
        return log(-1, LL_ERR, "Device not connected");
    // The index is split over two command bytes. Index 5 gives c = 2 and second = 0xC0, so the
    // first pass sends 1A C0 and the later ones 12 C0.
    const uint32_t c = (index >> 1) & 7;
    const uint32_t second = 0x40 | uint32_t(index & 1) << 7;
    int result = 0;
    int64_t last = 0;
    // Only the value of the fifth pass is kept. A failed write ends the call at once; a failed
    // read lets the loop go on, but its code stays in result even if later reads succeed.
    for (int pass = 0; pass < 5; ++pass) {
        const uint32_t k = pass == 0 ? 1 : 0;
        int rc = writeRegister(PERF_SPI, SPI_STG, uint32_t(SPI_CS_ADC) << 24 | 2u << 20 | kAdcClock, ACK, NOLOG);
        if (rc == 0)
            rc = writeRegister(PERF_SPI, SPI_SEND, (0x10 | c | k * 0x08) << 24 | second << 16, ACK, NOLOG);
        const int released = writeRegister(PERF_SPI, SPI_STG, 2u << 20 | kAdcClock, ACK, NOLOG);
        // A conversion that was never started has no value to read.
        if (rc == 0)
            rc = released;
        if (rc != 0)
            return rc;
        last = readRegister(PERF_SPI, SPI_STG);
        if (last < 0)
            result = int(last);
    }
    const uint16_t v = last < 0 ? 0 : uint16_t((uint32_t(last) >> 16) & 0xFFF);
    if (value)
        *value = v;
    if (logFile)
        logFile->log(LL_DBG, "ADC: index=%d, value=%u", int(index), unsigned(v));
    return result;
}

int BrnCmdMgr::marloFlashInfo(unsigned char* buffer)
{
    // 21 bytes exceed register mode, so this goes as a block and switches the multiplexer itself.
    // Reply byte 0 arrives while the command goes out; the identification starts at byte 1, where
    // isMarloFlashConnected looks.
    unsigned char command[21] = {0x9F};
    unsigned char reply[21] = {};
    const int rc = spiReadWrite(command, reply, sizeof(command), nullptr, SPI_CS_MARLOFLASH, kFlashClockId, true, 0);
    if (rc == 0 && buffer)
        std::memcpy(buffer, reply, sizeof(reply));
    return rc;
}

bool BrnCmdMgr::isMarloFlashConnected()
{
    unsigned char reply[21] = {};
    return marloFlashInfo(reply) == 0 && reply[1] == 0x20 && reply[2] == 0xBB && reply[3] == 0x17;
}

int BrnCmdMgr::marloFlashReset()
{
    // Serial flash takes the reset only after its enable command, each as a transfer with its own
    // chip select, hence two calls.
    const unsigned char enable = 0x66;
    const unsigned char reset = 0x99;
    int rc = spiReadWrite(&enable, nullptr, 1, nullptr, SPI_CS_MARLOFLASH, kFlashClockId, false, 0);
    if (rc != 0)
        return rc;
    sleepSeconds(0.010);
    return spiReadWrite(&reset, nullptr, 1, nullptr, SPI_CS_MARLOFLASH, kFlashClockId, false, 0);
}

// Polls the status register without a pause until bit 0, write in progress, clears. The time is
// checked after the status, so even limitMs = 0 gives one poll. The address serves just the
// message.
int BrnCmdMgr::marloFlashWaitReady(uint32_t address, int limitMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const unsigned char command[2] = {0x05, 0x00};
        unsigned char status[2] = {};
        const int rc = spiReadWrite(command, status, 2, nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
        if (rc != 0)
            return rc;
        if ((status[1] & 0x01) == 0)
            return 0;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        if (ms >= limitMs)
            return log(-10, LL_ERR, "Flash busy after %d ms (address 0x%06X)", ms, address & 0xFFFFFF);
    }
}

int BrnCmdMgr::marloFlashEraseSector(uint32_t address)
{
    // Serial flash ignores an erase or program command unless a write enable came before it as a
    // separate transfer, and drops the enable when the operation ends.
    const unsigned char enable = 0x06;
    int rc = spiReadWrite(&enable, nullptr, 1, nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
    if (rc != 0)
        return rc;
    // Only 24 address bits are sent, high byte first: 0x012300 goes as 01 23 00.
    const unsigned char erase[4] = {0xD8, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    rc = spiReadWrite(erase, nullptr, 4, nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
    if (rc != 0)
        return rc;
    return marloFlashWaitReady(address, FLASH_ERASE_BUSY_MS);
}

int BrnCmdMgr::marloFlashWritePage(uint32_t address, const unsigned char* bytes, size_t length)
{
    if (length > FLASH_PAGE_SIZE || (length > 0 && !bytes))
        return log(-1005, LL_ERR, "Cannot program %zu bytes into a flash page of %zu bytes.", length,
                   FLASH_PAGE_SIZE);
    const unsigned char enable = 0x06;
    int rc = spiReadWrite(&enable, nullptr, 1, nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
    if (rc != 0)
        return rc;
    // A full page goes out whatever length is. Bytes past length are sent as 0x00, not the 0xFF of
    // erased flash, so a caller who wants them to stay erased must pad with 0xFF.
    unsigned char page[4 + FLASH_PAGE_SIZE] = {0x02, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    if (length > 0)
        std::memcpy(page + 4, bytes, length);
    rc = spiReadWrite(page, nullptr, sizeof(page), nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
    if (rc != 0)
        return rc;
    return marloFlashWaitReady(address, FLASH_PAGE_BUSY_MS);
}

int BrnCmdMgr::marloFlashReadData(uint32_t address, unsigned char* buffer, size_t length)
{
    if (length > 0 && !buffer)
        return log(-1005, LL_ERR, "Cannot read %zu flash bytes into no buffer.", length);
    if (logFile)
        logFile->log(LL_DBG, "PERF  [                %02X]  (PERIF   %s)", PERF_SPI, perifDesc(PERF_SPI).c_str());
    // The multiplexer is switched once around the whole loop, so each transfer passes switchPerif
    // as false.
    int rc = writeRegister(PERF_TOP, TOP_MUX, PERF_SPI);
    if (rc == 0) {
        const unsigned char nop = 0x00;
        rc = spiReadWrite(&nop, nullptr, 1, nullptr, SPI_CS_MARLOFLASH, kFlashClockCmd, false, 0);
    }
    if (rc == 0 && length > 0) {
        std::vector<unsigned char> tx(4 + std::min(length, FLASH_READ_BLOCK), 0);
        std::vector<unsigned char> rx(tx.size(), 0);
        size_t done = 0;
        while (done < length) {
            // A tail of at most four bytes takes register mode, a longer block takes block mode;
            // the data start at rx + 4 either way, after the bytes that came in during command and
            // address.
            const size_t block = std::min(length - done, FLASH_READ_BLOCK);
            const uint32_t at = address + uint32_t(done);
            tx[0] = 0x03;
            tx[1] = uint8_t(at >> 16);
            tx[2] = uint8_t(at >> 8);
            tx[3] = uint8_t(at);
            rc = spiReadWrite(tx.data(), rx.data(), 4 + block, nullptr, SPI_CS_MARLOFLASH, kFlashClockRead, false, 0);
            // Later blocks would sit at the wrong offsets after a lost one: stop here.
            if (rc != 0)
                break;
            std::memcpy(buffer + done, rx.data() + 4, block);
            done += block;
        }
    }
    if (logFile)
        logFile->log(LL_DBG, "PERF  [                %02X]  (PERIF   %s)", PERF_MPX3, perifDesc(PERF_MPX3).c_str());
    // Restored even after a failure; the read's own error takes precedence, and blocks already
    // copied stay in the buffer.
    const int back = writeRegister(PERF_TOP, TOP_MUX, PERF_MPX3);
    return rc != 0 ? rc : back;
}

} // namespace HwMarlo
