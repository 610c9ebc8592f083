#include "motorbus.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace motorsim {

namespace {

bool isLetter(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Splits one complete command off the front of the text: "*I", or "*<twia>A[<m>m][data]
// [value]<letter>". Returns the length, 0 when more bytes are needed, -1 when the first byte
// does not start a command.
long commandLength(const std::string& text)
{
    if (text.empty())
        return 0;
    if (text[0] != '*')
        return -1;
    if (text.size() < 2)
        return 0;
    if (text[1] == 'I')
        return 2;
    size_t p = 1;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
        ++p;
    if (p >= text.size())
        return 0;
    if (text[p] != 'A')
        return -1;
    ++p;
    size_t q = p;
    while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q])))
        ++q;
    if (q >= text.size())
        return 0;
    if (text[q] == 'm')
        p = q + 1;
    if (p >= text.size())
        return 0;
    const char open = text[p];
    if (open == '[' || open == '(' || open == '<') {
        const char close = open == '[' ? ']' : open == '(' ? ')' : '>';
        const size_t end = text.find(close, p);
        if (end == std::string::npos)
            return 0;
        p = end + 1;
    } else if (p + 1 < text.size() && (text[p] == '0' || text[p] == '1') && text[p + 1] == 'd') {
        p += 2;
    }
    if (p < text.size() && text[p] == '-')
        ++p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
        ++p;
    if (p >= text.size())
        return 0;
    return isLetter(text[p]) ? long(p + 1) : -1;
}

double hexDouble(const std::string& text)
{
    uint8_t bytes[8] = {0};
    for (size_t i = 0; i < 8 && 2 * i + 1 < text.size(); ++i)
        bytes[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    double v;
    memcpy(&v, bytes, 8);
    return v;
}

} // namespace

std::string MotorBus::numberText(int32_t value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%X", uint32_t(value));
    return buf;
}

std::string MotorBus::hexPairs(const std::string& text)
{
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

std::string MotorBus::doubleText(double value)
{
    uint8_t bytes[8];
    memcpy(bytes, &value, 8);
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

std::string MotorBus::motorLine(int twia, int channel, int number, const std::string& text)
{
    char head[32];
    snprintf(head, sizeof head, "A%XM%XP%XV", twia, channel, number);
    return head + text + "\n";
}

void MotorBus::addBoard(int twia, const std::string& firmware)
{
    std::lock_guard<std::mutex> hold(mMutex);
    SimBoard& b = mBoards[twia];
    b.twia = twia;
    b.firmware = firmware;
}

SimBoard& MotorBus::board(int twia)
{
    return mBoards.at(twia);
}

std::vector<std::string> MotorBus::commands()
{
    std::lock_guard<std::mutex> hold(mMutex);
    return mCommands;
}

void MotorBus::clearCommands()
{
    std::lock_guard<std::mutex> hold(mMutex);
    mCommands.clear();
}

void MotorBus::send(ftdisim::Chip& chip, const std::string& text, double delayMs)
{
    chip.reply(text.data(), text.size(), delayMs);
}

void MotorBus::received(ftdisim::Chip& chip, const uint8_t* data, size_t size)
{
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> hold(mMutex);
        mPending.append(reinterpret_cast<const char*>(data), size);
        while (true) {
            const long n = commandLength(mPending);
            if (n == 0)
                break;
            if (n < 0) {
                mPending.erase(0, 1);
                continue;
            }
            complete.push_back(mPending.substr(0, size_t(n)));
            mPending.erase(0, size_t(n));
        }
    }
    for (const std::string& c : complete)
        execute(chip, c);
}

std::string MotorBus::motorValue(const SimBoard& b, int channel, int number)
{
    const SimMotor& m = b.motor[channel];
    switch (number) {
    case 12:
        return doubleText(m.coeff);
    case 13:
        return doubleText(m.unitPos);
    case 14:
        return hexPairs(m.name);
    case 26:
        return m.id;
    default:
        return numberText(number >= 0 && number < 36 ? m.par[number] : 0);
    }
}

void MotorBus::execute(ftdisim::Chip& chip, const std::string& command)
{
    std::lock_guard<std::mutex> hold(mMutex);
    mCommands.push_back(command);
    const std::string ahead = interleave;
    if (command == "*I") {
        for (auto& [twia, b] : mBoards) {
            char line[32];
            snprintf(line, sizeof line, "A%02dP0V%X\n", twia, twia);
            send(chip, line);
        }
        return;
    }
    const char letter = command.back();
    int twia = std::atoi(command.c_str() + 1);
    auto it = mBoards.find(twia);
    if (it == mBoards.end())
        return;
    SimBoard& b = it->second;
    size_t p = command.find('A') + 1;
    int channel = -1;
    size_t q = p;
    while (q < command.size() && std::isdigit(static_cast<unsigned char>(command[q])))
        ++q;
    if (q < command.size() && command[q] == 'm' && q > p) {
        channel = std::atoi(command.c_str() + p);
        p = q + 1;
    }
    std::string data;
    if (p < command.size() && (command[p] == '[' || command[p] == '(' || command[p] == '<')) {
        const size_t end = command.find_first_of("])>", p);
        data = command.substr(p + 1, end - p - 1);
        p = end + 1;
    } else if (p + 1 < command.size() && command[p + 1] == 'd' && (command[p] == '0' || command[p] == '1')) {
        data = command.substr(p, 2);
        p += 2;
    }
    const int value = std::atoi(command.substr(p, command.size() - 1 - p).c_str());
    if (!ahead.empty() && (letter == 'P' || letter == 'V'))
        send(chip, ahead);
    if (channel < 0) {
        if (letter == 'V') {
            char head[32];
            snprintf(head, sizeof head, "A%XP%XV", twia, value);
            const std::string text = value == 7 ? hexPairs(b.firmware) : numberText(value == 2 ? twia : 0);
            send(chip, head + text + "\n");
        }
        return;
    }
    if (channel > 1)
        return;
    SimMotor& mo = b.motor[channel];
    switch (letter) {
    case 'P':
        send(chip, motorLine(twia, channel, value, motorValue(b, channel, value)));
        break;
    case 'N':
        for (int n = 0; n <= 17; ++n)
            send(chip, motorLine(twia, channel, n, motorValue(b, channel, n)));
        break;
    case 'S':
        if (value == 12)
            mo.coeff = hexDouble(data);
        else if (value == 13)
            mo.unitPos = hexDouble(data);
        else if (value == 14)
            mo.name = data;
        else if (value >= 0 && value < 36)
            mo.par[value] = int32_t(std::stoul(data, nullptr, 16));
        break;
    case 'F':
        ++mo.par[2];
        break;
    case 'u':
        mo.par[3] = (mo.par[3] & ~0x48) | ((value & 2) ? 0x40 : 0) | ((value & 1) ? 0x08 : 0);
        break;
    case 'j':
        mo.par[24] = 0;
        send(chip, motorLine(twia, channel, 24, "0"));
        break;
    case 'c': {
        const int diff = data == "1d" ? -value : value;
        mo.par[1] += diff;
        mo.par[24] = 2;
        send(chip, motorLine(twia, channel, 24, "2"));
        send(chip, motorLine(twia, channel, 1, numberText(mo.par[1])), moveMs);
        send(chip, motorLine(twia, channel, 24, "0"), moveMs);
        mo.par[24] = 0;
        break;
    }
    default:
        break;
    }
}

} // namespace motorsim
