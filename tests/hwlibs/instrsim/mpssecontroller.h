// The Mini-X tube's USB controller behind the FTDI chip simulator: decodes the MPSSE command
// stream (pin writes and reads, clock divisor, bytes and bits clocked out and in), keeps the
// DAC codes it is sent, answers ADC and temperature reads with the bytes the test sets, and
// reports the interlock pin and the high-voltage enable pins.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "ftdisim.h"

namespace instrsim {

// The USB controller: decodes the MPSSE command stream.
class MpsseController : public ftdisim::Handler {
public:
    void received(ftdisim::Chip& chip, const uint8_t* data, size_t size) override
    {
        std::vector<uint8_t> out;
        {
            std::lock_guard<std::mutex> hold(mutex);
            pending.insert(pending.end(), data, data + size);
            while (!pending.empty()) {
                const size_t used = decode(out);
                if (used == 0)
                    break;
                pending.erase(pending.begin(), pending.begin() + long(used));
            }
        }
        if (!out.empty() && !silent)
            chip.reply(out);
    }

    // Bytes of one command at the front of the stream, its effects applied; 0 when more
    // bytes are needed.
    size_t decode(std::vector<uint8_t>& out)
    {
        const uint8_t op = pending[0];
        auto need = [&](size_t n) { return pending.size() >= n; };
        switch (op) {
        case 0x80:
        case 0x82:
            if (!need(3))
                return 0;
            (op == 0x80 ? low : high) = pending[1];
            (op == 0x80 ? lowDir : highDir) = pending[2];
            if (op == 0x80 && !(pending[1] & 0x10))
                dacSelected = true;
            return 3;
        case 0x81: out.push_back(low); return 1;
        case 0x83: out.push_back(uint8_t(interlockClosed ? 0x01 : 0x00)); return 1;
        case 0x86:
            if (!need(3))
                return 0;
            divisor = pending[1] | pending[2] << 8;
            return 3;
        case 0x10: {
            if (!need(3))
                return 0;
            const size_t n = size_t(pending[1] | pending[2] << 8) + 1;
            if (!need(3 + n))
                return 0;
            const std::vector<uint8_t> bytes(pending.begin() + 3, pending.begin() + 3 + long(n));
            if (!(low & 0x10) && n == 3 && (bytes[0] == 0x18 || bytes[0] == 0x19))
                dacCodes.push_back({bytes[0], unsigned(bytes[1]) << 4 | bytes[2] >> 4});
            else if (high & 0x08)
                sensorConfig = bytes;
            return 3 + n;
        }
        case 0x12:
        case 0x13:
            if (!need(3))
                return 0;
            if (op == 0x13 && !(low & 0x08))
                adcChannel = pending[2] == 0xD0 ? 0 : 1;
            return 3;
        case 0x20: {
            if (!need(3))
                return 0;
            const size_t n = size_t(pending[1] | pending[2] << 8) + 1;
            std::vector<uint8_t> bytes(n, 0);
            if (high & 0x08) {
                bytes[0] = tempBytes[0];
                if (n > 1)
                    bytes[1] = tempBytes[1];
            } else if (!(low & 0x08)) {
                bytes[0] = adcBytes[adcChannel][0];
                if (n > 1)
                    bytes[1] = adcBytes[adcChannel][1];
            }
            out.insert(out.end(), bytes.begin(), bytes.end());
            return 3;
        }
        default:
            ++garbage;
            return 1;
        }
    }

    bool hvOn()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return (low & 0x60) == 0x60;
    }
    std::vector<std::pair<uint8_t, unsigned>> codes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return dacCodes;
    }
    void setAdc(int channel, uint8_t b0, uint8_t b1)
    {
        std::lock_guard<std::mutex> hold(mutex);
        adcBytes[channel][0] = b0;
        adcBytes[channel][1] = b1;
    }
    // The ADC bytes of a raw 13-bit value.
    static std::pair<uint8_t, uint8_t> adcOf(unsigned raw) { return {uint8_t(raw >> 5), uint8_t((raw & 0x1F) << 3)}; }

    std::mutex mutex;
    std::vector<uint8_t> pending;
    uint8_t low = 0, high = 0, lowDir = 0, highDir = 0;
    int divisor = -1;
    bool dacSelected = false;
    std::vector<std::pair<uint8_t, unsigned>> dacCodes;
    std::vector<uint8_t> sensorConfig;
    int adcChannel = 0;
    uint8_t adcBytes[2][2] = {{0, 0}, {0, 0}};
    uint8_t tempBytes[2] = {0x90, 0x01};
    std::atomic<bool> interlockClosed{true};
    std::atomic<bool> silent{false};
    size_t garbage = 0;
};

} // namespace instrsim
