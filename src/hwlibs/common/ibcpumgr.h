// The small CPU of a readout board's interface board, reached over the board's SPI bridge:
// every exchange clocks a request block out and a reply block of the same length back. The
// manager reads the CPU's version, status, status text, value table and device information,
// publishes the values as device parameters, writes single values, switches the chip supplies,
// sets the bias target and replaces the CPU's own firmware.
//
// Requests (first byte the code, the rest zero unless said): 0x02 status (4 bytes, reply
// byte 2), 0x03 value names and 0x04 values (4096 bytes, ";"-separated texts from reply
// byte 2), 0x05 version (100 bytes; a text only when reply byte 3 is below 0x80), 0x06 status
// text (100 bytes), 0x08 device information (4096 bytes, "key=value" items separated by ";"),
// 0x10-0x14 firmware slot, header, chunk, completion and chunk status, 0x20 set bias (9
// bytes), 0x21 sense bias (8 bytes), 0x80 set value / power / temperature reset (6 bytes),
// 0xFF "is the last request finished" (6 bytes). The acknowledgement mark is CD AB. Texts end
// at the first zero byte or at the block's end, never past it. A reply that comes back short
// (or not at all) gives nothing: no version, no text, no names or values, status -1.
//
// T is the board's command manager; how an exchange reaches it and where its log heading
// goes are the adaptor's (sendReceiveSpi, logCommand). No lock: the devices call it under
// their own locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "strutils.h"
#include "zv/IParam.h"

template <class T>
class IBCpuMgr {
public:
    enum Request : uint8_t {
        REQ_STATUS = 0x02,
        REQ_VALUE_NAMES = 0x03,
        REQ_VALUES = 0x04,
        REQ_VERSION = 0x05,
        REQ_STATUS_TEXT = 0x06,
        REQ_DEVICE_INFO = 0x08,
        REQ_FW_SLOT = 0x10,
        REQ_FW_HEADER = 0x11,
        REQ_FW_CHUNK = 0x12,
        REQ_FW_COMPLETE = 0x13,
        REQ_FW_CHUNK_STATUS = 0x14,
        REQ_SET_BIAS = 0x20,
        REQ_SENSE_BIAS = 0x21,
        REQ_SET = 0x80,
        REQ_FINISHED = 0xFF,
    };
    // Where the two images of a firmware file go.
    static constexpr uint32_t kLowerSlot = 0x08040000;
    static constexpr uint32_t kUpperSlot = 0x080C0000;
    static constexpr size_t kChunkWords = 1022;
    static constexpr int kChunkAttempts = 6;
    // How a firmware load reports its progress: the fraction done and a text.
    using ProgressFunc = std::function<void(double*, const char*)>;
    static constexpr size_t kTableBlock = 4096;
    static constexpr size_t kTextBlock = 100;
    static constexpr int kValueAttempts = 5;
    // The over-temperature status.
    static constexpr uint8_t kStatusOverTemperature = 4;

    explicit IBCpuMgr(T* commandManager) : cmdMgr(commandManager) {}
    virtual ~IBCpuMgr() = default;
    IBCpuMgr(const IBCpuMgr&) = delete;
    IBCpuMgr& operator=(const IBCpuMgr&) = delete;

    // One full-duplex exchange of size bytes; the count received goes to *received.
    virtual int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) = 0;
    // A heading in the device log naming the request.
    virtual void logCommand(const char* text) = 0;

    // The version text, empty when the board has no usable CPU.
    std::string getVersion()
    {
        logCommand("CPU Get Version");
        std::vector<unsigned char> reply;
        if (!exchange(REQ_VERSION, kTextBlock, &reply) || reply[3] >= 0x80)
            return std::string();
        return replyText(reply);
    }

    std::string getStatusText()
    {
        logCommand("CPU Get Status Text");
        std::vector<unsigned char> reply;
        return exchange(REQ_STATUS_TEXT, kTextBlock, &reply) ? replyText(reply) : std::string();
    }

    // Reply byte 2 of a status request, -1 when the reply did not come whole; 4 also sets
    // the over-temperature latch for good.
    int getStatus()
    {
        logCommand("CPU Get Status");
        std::vector<unsigned char> reply;
        if (!exchange(REQ_STATUS, 4, &reply))
            return -1;
        if (reply[2] == kStatusOverTemperature)
            overTemperature = true;
        return reply[2];
    }

    // The (name, value) pairs: the names are read once per manager; the values are read again
    // (five attempts in all) while their count differs from the names', and the last attempt
    // pairs as many as both lists have.
    std::vector<std::pair<std::string, std::string>> getValues()
    {
        logCommand("CPU Get Values");
        std::vector<unsigned char> reply;
        if (valueNames.empty() && exchange(REQ_VALUE_NAMES, kTableBlock, &reply))
            valueNames = str::split(replyText(reply), ";", true);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int attempt = 0; attempt < kValueAttempts && !valueNames.empty(); ++attempt) {
            pairs.clear();
            std::vector<std::string> values;
            if (exchange(REQ_VALUES, kTableBlock, &reply))
                values = str::split(replyText(reply), ";", true);
            for (size_t i = 0; i < values.size() && i < valueNames.size(); ++i)
                pairs.emplace_back(valueNames[i], values[i]);
            if (values.size() == valueNames.size())
                break;
        }
        return pairs;
    }

    // The device information: items "key=value" separated by ";"; items without "=" are
    // skipped, a later key replaces an earlier one.
    std::map<std::string, std::string> getDeviceInfo()
    {
        logCommand("CPU Get device info");
        std::vector<unsigned char> reply;
        if (!exchange(REQ_DEVICE_INFO, kTableBlock, &reply))
            return {};
        return parseDeviceInfo(replyText(reply));
    }

    static std::map<std::string, std::string> parseDeviceInfo(const std::string& text)
    {
        std::map<std::string, std::string> info;
        for (const std::string& item : str::split(text, ";", true)) {
            const size_t eq = item.find('=');
            // No key, no entry: "=x" names nothing a caller could look up.
            if (eq == std::string::npos || eq == 0)
                continue;
            info[item.substr(0, eq)] = item.substr(eq + 1);
        }
        return info;
    }

    // Switches the chip supplies and waits (about 1 s) for the CPU to finish. 0 done, 1 not
    // confirmed in time, or the failing exchange's negative code.
    int chipPowerEnableWithCheck(bool on)
    {
        logCommand("CPU Set Power");
        logCommand("CPU Set Power");
        unsigned char request[6] = {REQ_SET, uint8_t(4 - (on ? 1 : 0)), 0, 0, 0, 0};
        unsigned char reply[6] = {};
        size_t received = 0;
        const int rc = sendReceiveSpi(request, reply, sizeof request, &received);
        if (rc < 0)
            return rc;
        return waitLastRequestFinished();
    }

    // Sets the bias target (whole volts, truncated) and waits for the CPU to finish. 0 done, 1
    // not confirmed in time, -3 refused (also when the reply did not come whole).
    int setBias(double volts)
    {
        logCommand("CPU set bias");
        unsigned char request[9] = {};
        setBiasRequest(volts, request);
        unsigned char reply[9] = {};
        size_t received = 0;
        const int rc = sendReceiveSpi(request, reply, sizeof request, &received);
        if (rc != 0 || received != sizeof reply || reply[4] != 0 || reply[5] != 0 || !isAck(reply + 6))
            return -3;
        return waitLastRequestFinished();
    }

    static void setBiasRequest(double volts, unsigned char* request)
    {
        const int whole = int(volts);
        request[0] = REQ_SET_BIAS;
        request[1] = uint8_t(whole);
        request[2] = uint8_t(whole >> 8);
    }

    // The sensed bias (which 0 = volts, 2 = current) as the CPU reports it; 0 when the reply
    // did not come whole.
    double senseBias(uint8_t which)
    {
        unsigned char request[8] = {REQ_SENSE_BIAS, which, 0, 0, 0, 0, 0, 0};
        unsigned char reply[8] = {};
        size_t received = 0;
        if (sendReceiveSpi(request, reply, sizeof request, &received) != 0 || received != sizeof reply)
            return 0.0;
        const uint32_t bits = le32(reply + 3);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return double(value);
    }

    // CRC-32/MPEG-2 of the words, each fed most significant byte first.
    static uint32_t crc32(const std::vector<uint32_t>& words)
    {
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t w : words) {
            crc ^= w;
            for (int bit = 0; bit < 32; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    }

    // The image of a firmware file for a slot: 4 bytes length L (big-endian), the lower
    // slot's image of L bytes, the upper slot's image (the rest); words least significant byte
    // first, a trailing part shorter than a word dropped. Throws "loadFw - invalid firmware
    // file" for a file shorter than 4 bytes or than its declared length.
    static std::vector<uint32_t> firmwareImage(const std::vector<unsigned char>& file, uint32_t slot)
    {
        if (file.size() < 4)
            throw std::string("loadFw - invalid firmware file");
        const uint64_t length = uint64_t(file[0]) << 24 | uint64_t(file[1]) << 16 | uint64_t(file[2]) << 8 | file[3];
        if (length > file.size() - 4)
            throw std::string("loadFw - invalid firmware file");
        const size_t begin = slot == kUpperSlot ? size_t(4 + length) : 4;
        const size_t end = slot == kUpperSlot ? file.size() : size_t(4 + length);
        std::vector<uint32_t> words;
        words.reserve((end - begin) / 4);
        for (size_t at = begin; at + 4 <= end; at += 4)
            words.push_back(le32(&file[at]));
        return words;
    }

    // Writes the image of the slot the CPU names into it, in chunks of at most 1022 words,
    // each acknowledged by a chunk status request (six attempts per chunk). 0; every failure
    // is thrown as a text. The CPU restarts into the new slot on its own.
    int loadFw(const std::string& path, const ProgressFunc& progress)
    {
        logCommand("CPU load FW");
        unsigned char slotReq[6] = {REQ_FW_SLOT, 0, 0, 0, 0, 0};
        unsigned char slotReply[6] = {};
        size_t received = 0;
        const int slotRc = sendReceiveSpi(slotReq, slotReply, sizeof slotReply, &received);
        const uint32_t slot = le32(slotReply + 2);
        std::vector<unsigned char> file;
        if (!readFile(path, &file))
            throw std::string("loadFw - invalid firmware file");
        if (slotRc != 0 || received != sizeof slotReply || (slot & ~0x80000u) != kLowerSlot)
            throw std::string("loadFw - invalid adress");
        std::vector<uint32_t> words = firmwareImage(file, slot);
        words.push_back(crc32(words));

        unsigned char header[14] = {REQ_FW_HEADER};
        putLe32(header + 1, uint32_t(words.size() * 4));
        putLe32(header + 5, slot);
        unsigned char headerReply[14] = {};
        received = 0;
        const int headerRc = sendReceiveSpi(header, headerReply, sizeof header, &received);
        const uint32_t status = headerRc == 0 && received == sizeof headerReply ? le32(headerReply + 10) : 0;
        if (status == 0xDEAD0001u)
            throw std::string("loadFw - exceeded max fw size");
        if (status == 0xDEAD0002u)
            throw std::string("loadFw - wrong address to write fw");
        if (status != 0xABCD0000u)
            throw std::string("loadFw - other communication error");
        waitMs(3000);

        const size_t total = words.size();
        size_t at = 0;
        uint8_t chunkIndex = 0;
        std::vector<unsigned char> tx(kTableBlock, 0);
        std::vector<unsigned char> rx(kTableBlock, 0);
        int failures = 0;
        while (at < total) {
            const size_t remaining = total - at;
            double fraction = 1.0 - double(remaining) / double(total);
            if (progress)
                progress(&fraction, ("writting: " + std::to_string(remaining)).c_str());
            const size_t m = std::min(remaining, kChunkWords);
            std::vector<uint32_t> chunk(words.begin() + long(at), words.begin() + long(at + m));
            chunk.push_back(crc32(chunk));
            tx[0] = REQ_FW_CHUNK;
            tx[1] = chunkIndex;
            for (size_t i = 0; i < chunk.size(); ++i)
                putLe32(&tx[2 + 4 * i], chunk[i]);
            const size_t length = m == 1 ? 14 : 4 * m + 8;
            std::fill(rx.begin(), rx.end(), 0);
            received = 0;
            sendReceiveSpi(tx.data(), rx.data(), length, &received);
            waitMs(500);
            unsigned char ask[6] = {REQ_FW_CHUNK_STATUS, chunkIndex, tx[2], tx[3], tx[4], tx[5]};
            unsigned char answer[6] = {};
            received = 0;
            const int rc = sendReceiveSpi(ask, answer, sizeof answer, &received);
            const bool ok = rc == 0 && received == sizeof answer && isAck(answer + 4) &&
                            (uint16_t(answer[2]) | uint16_t(answer[3]) << 8) == chunkIndex;
            if (ok) {
                at += m;
                ++chunkIndex;
                failures = 0;
            } else if (++failures >= kChunkAttempts) {
                throw std::string("loadFw - chunk write error");
            }
        }
        unsigned char done[6] = {REQ_FW_COMPLETE, 0, 0, 0, 0, 0};
        unsigned char doneReply[6] = {};
        received = 0;
        const int doneRc = sendReceiveSpi(done, doneReply, sizeof done, &received);
        if (doneRc != 0 || received != sizeof doneReply || !isAck(doneReply + 4))
            throw std::string("loadFw - other communication error after write");
        double fraction = 1.0;
        if (progress)
            progress(&fraction, "Reseting device.");
        return 0;
    }

    // The device status from the CPU's status: 1 for 1, 2 (error) for 2 and 4 and for a
    // status that cannot be read, else 0. report(code, text) receives the error lines: -1037
    // for the first over-temperature since a good status (tracked in *overTempReported), 0
    // for another device error, -1 for an unreadable status, and 1 for the dump of the values
    // that follows a device error (a plain error-level line, not a last error).
    template <class Report>
    int readDeviceStatus(bool* overTempReported, Report report)
    {
        const int code = getStatus();
        if (code < 0) {
            report(-1, std::string("Cannot read the device status"));
            return 2;
        }
        if (code != 2 && code != 4) {
            *overTempReported = false;
            return code == 1 ? 1 : 0;
        }
        if (overTemperature) {
            if (!*overTempReported)
                report(-1037, "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it "
                              "in SW or restart SW.\nDevice error: " + getStatusText() + "\n");
            *overTempReported = true;
        } else {
            report(0, "Device error: " + getStatusText() + "\n");
        }
        report(1, "Device error. Dumping values:\n" + dumpValuesToString() + "\n");
        return 2;
    }

    // One line "name = value\n" per pair.
    std::string dumpValuesToString()
    {
        std::string text;
        for (const auto& pair : getValues())
            text += pair.first + " = " + pair.second + "\n";
        return text;
    }

    // Rebuilds the name index and creates a text parameter per value (writable when its name
    // begins with "*", else read-only) with the change function; existing ones get the text.
    void dumpValuesAndCreateParams(zv::IParamMgr* params, zv::ParamChangeFunc func, long user)
    {
        const auto pairs = getValues();
        nameIndex.clear();
        for (size_t i = 0; i < pairs.size(); ++i)
            nameIndex[pairs[i].first] = int(i);
        if (!params)
            return;
        for (const auto& pair : pairs) {
            const char* name = pair.first.c_str();
            if (params->hasParam(name)) {
                if (zv::IParam* param = params->get(name))
                    param->setString(pair.second.c_str());
                continue;
            }
            const uint32_t flags = pair.first[0] == '*' ? 0u : ZV_PAR_READONLY;
            params->createString(name, name, pair.second.c_str(), func, user, flags);
        }
    }

    // Writes the current values into the parameters with their change functions held off;
    // new names become read-only parameters without a change function.
    void dumpValuesToParams(zv::IParamMgr* params)
    {
        const auto pairs = getValues();
        if (!params)
            return;
        for (const auto& pair : pairs) {
            const char* name = pair.first.c_str();
            if (params->hasParam(name)) {
                if (zv::IParam* param = params->get(name)) {
                    param->enableChangeFunction(false);
                    param->setString(pair.second.c_str());
                    param->enableChangeFunction(true);
                }
                continue;
            }
            params->createString(name, name, pair.second.c_str(), nullptr, 0, ZV_PAR_READONLY);
        }
    }

    // 0x80, index, the value as a big-endian IEEE single. The exchange's result.
    int setValue(uint8_t index, float value)
    {
        logCommand("CPU Set Value");
        unsigned char request[6];
        setValueRequest(index, value, request);
        unsigned char reply[6] = {};
        return sendReceiveSpi(request, reply, sizeof request, nullptr);
    }

    int setPower(bool on)
    {
        logCommand("CPU Set Power");
        const unsigned char request[6] = {REQ_SET, uint8_t(on ? 3 : 4), 0, 0, 0, 0};
        unsigned char reply[6] = {};
        return sendReceiveSpi(request, reply, sizeof request, nullptr);
    }

    int resetTemperature()
    {
        logCommand("CPU Temperature Reset");
        const unsigned char request[6] = {REQ_SET, 0, 0, 0, 0, 0};
        unsigned char reply[6] = {};
        return sendReceiveSpi(request, reply, sizeof request, nullptr);
    }

    // Position of the name in the value list, -1 when it is not there.
    int valueIndex(const std::string& name) const
    {
        const auto it = nameIndex.find(name);
        return it == nameIndex.end() ? -1 : it->second;
    }

    // The 6-byte Set Value request.
    static void setValueRequest(uint8_t index, float value, unsigned char* request)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        request[0] = REQ_SET;
        request[1] = index;
        request[2] = uint8_t(bits >> 24);
        request[3] = uint8_t(bits >> 16);
        request[4] = uint8_t(bits >> 8);
        request[5] = uint8_t(bits);
    }

    // The text of a reply block: from byte 2 to the first zero byte or the block's end.
    static std::string replyText(const std::vector<unsigned char>& reply)
    {
        if (reply.size() <= 2)
            return std::string();
        const char* start = reinterpret_cast<const char*>(reply.data() + 2);
        const size_t limit = reply.size() - 2;
        return std::string(start, strnlen(start, limit));
    }

    T* cmdMgr;
    bool overTemperature = false;
    std::vector<std::string> valueNames;
    std::map<std::string, int> nameIndex;

    static bool isAck(const unsigned char* p) { return p[0] == 0xCD && p[1] == 0xAB; }
    static uint32_t le32(const unsigned char* p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    static void putLe32(unsigned char* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }

protected:
    // The pauses of the confirmed requests and the firmware load; tests shorten them.
    virtual void waitMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // Polls "is the last request finished" every 100 ms while the elapsed count, summed in
    // steps of 0.1, stays below 1.0 (at most 11 requests). 0 finished, 1 not.
    int waitLastRequestFinished()
    {
        double elapsed = 0.0;
        bool finished = false;
        do {
            waitMs(100);
            elapsed += 0.1;
            logCommand("CPU Is last request finished");
            unsigned char request[6] = {REQ_FINISHED, 0, 0, 0, 0, 0};
            unsigned char reply[6] = {};
            size_t received = 0;
            const int rc = sendReceiveSpi(request, reply, sizeof request, &received);
            finished = rc == 0 && received == sizeof reply && isAck(reply + 4) && reply[2] != 0;
        } while (!finished && elapsed < 1.0);
        return finished ? 0 : 1;
    }

    static bool readFile(const std::string& path, std::vector<unsigned char>* out)
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f)
            return false;
        unsigned char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out->insert(out->end(), buf, buf + n);
        const bool ok = !std::ferror(f);
        std::fclose(f);
        return ok;
    }

private:
    // A zeroed request of size bytes with the code first, exchanged into a zeroed reply block.
    // True when the exchange succeeded and the whole reply came; failures are the command
    // manager's to log.
    bool exchange(uint8_t code, size_t size, std::vector<unsigned char>* reply)
    {
        std::vector<unsigned char> request(size, 0);
        request[0] = code;
        reply->assign(size, 0);
        size_t received = 0;
        const int rc = sendReceiveSpi(request.data(), reply->data(), size, &received);
        return rc == 0 && received == size;
    }
};
