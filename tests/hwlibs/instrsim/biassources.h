// Simulated high-voltage sources behind the FTDI chip simulator: the two-output source of
// the byte-framed protocol (request 0x55, code, data; reply code, data, error code, 0x0A) and
// the old ASCII source ("<n>a", "<n>b", "o" answered with a line of ten tab-separated
// fields). Their state is public; tests change it under `mutex`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ftdisim.h"

namespace instrsim {

// The two-output source of the byte-framed protocol.
class FramedSource : public ftdisim::Handler {
public:
    void received(ftdisim::Chip& chip, const uint8_t* data, size_t size) override
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> stray;
        double strayDelayMs = 0;
        {
            std::lock_guard<std::mutex> hold(mutex);
            strayDelayMs = strayDelay;
            pending.insert(pending.end(), data, data + size);
            while (!pending.empty()) {
                if (pending[0] != 0x55) {
                    pending.erase(pending.begin());
                    continue;
                }
                if (pending.size() < 2)
                    break;
                const uint8_t code = pending[1];
                const size_t need = 2 + requestLength(code);
                if (pending.size() < need)
                    break;
                std::vector<uint8_t> request(pending.begin(), pending.begin() + long(need));
                pending.erase(pending.begin(), pending.begin() + long(need));
                requests.push_back(request);
                std::vector<uint8_t> reply = execute(code, request);
                if (tamper)
                    reply = tamper(code, reply);
                out.push_back(reply);
                if (!strayAfterNext.empty()) {
                    stray = strayAfterNext;
                    strayAfterNext.clear();
                }
            }
        }
        for (const auto& r : out)
            if (!r.empty())
                chip.reply(r);
        if (!stray.empty())
            chip.reply(stray, strayDelayMs);
    }

    static size_t requestLength(uint8_t code)
    {
        switch (code) {
        case 0x04:
        case 0x06: return 1;
        case 0x05: return 3;
        default: return 0;
        }
    }

    std::vector<uint8_t> execute(uint8_t code, const std::vector<uint8_t>& request)
    {
        std::vector<uint8_t> reply = {code};
        auto be16 = [&](int v) {
            reply.push_back(uint8_t(uint16_t(v) >> 8));
            reply.push_back(uint8_t(v & 0xFF));
        };
        auto be32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8)
                reply.push_back(uint8_t(v >> s));
        };
        switch (code) {
        case 0x02: {
            std::string fw = firmware;
            fw.resize(30, '\0');
            reply.insert(reply.end(), fw.begin(), fw.end());
            break;
        }
        case 0x03: reply.push_back(outputs); break;
        case 0x04: {
            const int o = request[2] & 1;
            be16(rangeMin[o]);
            be16(rangeMax[o]);
            be32(0xCAFE);
            break;
        }
        case 0x05: volts[request[2] & 1] = int16_t(request[3] << 8 | request[4]); break;
        case 0x06: {
            const int o = request[2] & 1;
            be16(volts[o]);
            be32(current[o]);
            break;
        }
        default: break;
        }
        reply.push_back(0);
        reply.push_back(0x0A);
        return reply;
    }

    std::vector<std::vector<uint8_t>> taken()
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto r = requests;
        requests.clear();
        return r;
    }

    std::mutex mutex;
    std::vector<uint8_t> pending;
    std::vector<std::vector<uint8_t>> requests;
    std::string firmware = "HV 2.1";
    uint8_t outputs = 2;
    int rangeMin[2] = {-500, 0};
    int rangeMax[2] = {0, 500};
    int16_t volts[2] = {0, 0};
    uint32_t current[2] = {1500, 2500};
    // Changes the reply to a code (under the lock).
    std::function<std::vector<uint8_t>(uint8_t, std::vector<uint8_t>)> tamper;
    // Bytes sent once behind the next reply (a line glitch, an extra line end, the late rest
    // of a reply), strayDelay milliseconds after it.
    std::vector<uint8_t> strayAfterNext;
    double strayDelay = 0;
};

// The old source: "<n>a", "<n>b" set the outputs; "o" answers a readout line.
class OldSource : public ftdisim::Handler {
public:
    void received(ftdisim::Chip& chip, const uint8_t* data, size_t size) override
    {
        std::string reply;
        {
            std::lock_guard<std::mutex> hold(mutex);
            for (size_t i = 0; i < size; ++i) {
                const char c = char(data[i]);
                if (c == 'a' || c == 'b') {
                    commands.push_back(pending + c);
                    pending.clear();
                } else if (c == 'o') {
                    commands.push_back("o");
                    pending.clear();
                    reply += line;
                } else {
                    pending += c;
                }
            }
        }
        if (!reply.empty())
            chip.reply(reply.data(), reply.size());
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto r = commands;
        commands.clear();
        return r;
    }
    std::mutex mutex;
    std::string pending;
    std::vector<std::string> commands;
    std::string line = "0\t1\t2\t3\t1F40\tFA00\t6\t7\t8\t9\n";
};

} // namespace instrsim
