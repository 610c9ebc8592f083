// The small CPU of a Brennor interface board, reached over the board's SPI peripheral: every
// exchange clocks a request block out and a reply block of the same length back. The
// manager reads the CPU's version, status, status text and value table, publishes the values
// as device parameters and writes single values.
//
// Requests (first byte the code, the rest zero unless said): 0x02 status (4 bytes, reply
// byte 2), 0x03 value names and 0x04 values (4096 bytes, ";"-separated texts from reply
// byte 2), 0x05 version (100 bytes; a text only when reply byte 3 is below 0x80), 0x06 status
// text (100 bytes), 0x80 set value / power / temperature reset (6 bytes). Texts end at the
// first zero byte or at the block's end, never past it. A reply that comes back short (or not
// at all) gives nothing: no version, no text, no names or values, status -1.
//
// T is the board's command manager; how an exchange reaches it and where its log heading
// goes are the adaptor's (sendReceiveSpi, logCommand). No lock: the devices call it under
// their own locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brennorcmdmgr.h"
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
        REQ_SET = 0x80,
    };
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

namespace HwBrennor {

// The board CPU of the new-firmware Medipix2 boards, over their command manager.
class IBCpuMgrTpx : public IBCpuMgr<CmdMgr> {
public:
    using IBCpuMgr<CmdMgr>::IBCpuMgr;
    int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) override
    {
        return cmdMgr->sendReceiveSpiCpu(request, reply, size, received);
    }
    void logCommand(const char* text) override { cmdMgr->logCommand(text); }
};

// The same for the row boards; each device class keeps its own adaptor.
class IBCpuMgrTpxRow : public IBCpuMgrTpx {
public:
    using IBCpuMgrTpx::IBCpuMgrTpx;
};

} // namespace HwBrennor
