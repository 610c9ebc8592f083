/*
 * Sends text commands over an FTDI link and turns the raw reply bytes into lines, then items, then
 * numbers. A caller either takes the parenthesised route, where exchange sends and cuts the reply
 * after each ")", or sends and collects carriage-return lines itself. The lines go through
 * replyItems to checkItems, which judges the status item at the end. Nothing is kept between
 * calls.
 */
#include "textproto.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "filelog.h"
#include "ftdidev.h"
#include "strutils.h"

namespace textproto {

namespace {

const char* const kBlanks = " \t\r\n";

double monoSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void logReceived(FileLog* log, const std::string& line)
{
    if (log)
        log->logTextBuffer(0, LL_DBG, line, "Received");
}

} // namespace

int sendCommand(FtdiDev* dev, FileLog* log, const std::string& command, const std::string& terminator)
{
    // Must come before the send: bytes left from an earlier reply would otherwise be read as the
    // answer to this command.
    dev->clearBuffers();
    const std::string text = command + terminator;
    const int rc = dev->send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 2.0);
    if (log)
        log->logTextBuffer(0, LL_DBG, command, "Sent");
    return rc;
}

std::vector<std::string> readParenLines(FtdiDev* dev, FileLog* log, const std::string& endPattern, double timeout)
{
    std::vector<std::string> lines;
    // Zero-filled, and the read below gets one byte less, so the text ends at the first zero byte
    // or at the count received.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReplyBufferSize]());
    const int got = dev->receiveAllUntilPattern(buffer.get(), kReplyBufferSize - 1,
                                                reinterpret_cast<const unsigned char*>(endPattern.data()),
                                                endPattern.size(), timeout);
    if (got <= 0)
        return lines;
    const std::string text(reinterpret_cast<const char*>(buffer.get()), strnlen(reinterpret_cast<const char*>(buffer.get()), size_t(got)));
    // Text after the last ")" becomes a piece too and also gets a ")": "(5;0)\n\r" gives "(5;0)"
    // and "\n\r)". That is why replyItems looks for the line that starts with "(".
    for (std::string& piece : str::split(text, ")", true)) {
        piece += ")";
        logReceived(log, piece);
        lines.push_back(piece);
    }
    return lines;
}

std::vector<std::string> exchange(FtdiDev* dev, FileLog* log, const std::string& command, const std::string& endPattern,
                                  bool* sendFailed)
{
    *sendFailed = sendCommand(dev, log, command, "\n") <= 0;
    if (*sendFailed)
        return {};
    return readParenLines(dev, log, endPattern, 1.0);
}

int readCrLines(FtdiDev* dev, FileLog* log, std::vector<std::string>* lines, size_t maxBytes, double maxSeconds)
{
    std::vector<unsigned char> buffer(maxBytes + 1);
    const unsigned char cr = '\r';
    const double deadline = monoSeconds() + maxSeconds;
    size_t total = 0;
    while (true) {
        const double left = deadline - monoSeconds();
        if (left <= 0)
            return kReplyTooSlow;
        // One byte more than the bound may take tells a reply that is too long.
        const size_t room = maxBytes + 1 - total;
        // The buffer is reused for each read, and old bytes must not run on into the text measured
        // by strnlen.
        std::fill(buffer.begin(), buffer.begin() + long(room), 0);
        const int got = dev->receiveAllUntilPattern(buffer.data(), room, &cr, 1, std::min(1.0, left));
        if (got < 0)
            return got;
        if (got == 0)
            return left < 1.0 ? kReplyTooSlow : 0; // a wait cut short by the bound is no silence
        // With maxBytes 4096 and total 4090, room is 7; if 7 bytes come, 6 are kept and total
        // becomes 4097, which ends the read as too long.
        const size_t kept = std::min(size_t(got), maxBytes - total);
        const std::string text(reinterpret_cast<const char*>(buffer.data()),
                               strnlen(reinterpret_cast<const char*>(buffer.data()), kept));
        for (const std::string& piece : str::split(text, "\r", true)) {
            logReceived(log, piece);
            lines->push_back(piece);
        }
        total += size_t(got);
        if (total > maxBytes)
            return kReplyTooLong;
    }
}

std::vector<std::string> replyItems(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return {};
    std::string chosen;
    bool found = false;
    for (const std::string& line : lines) {
        std::string trimmed = str::trim(line, kBlanks);
        if (!trimmed.empty() && trimmed[0] == '(') {
            chosen = trimmed;
            found = true;
            break;
        }
    }
    if (!found)
        chosen = str::trim(lines.back(), kBlanks);
    // Guards the subtraction below, which would wrap around for a shorter text. "(12;0)" becomes
    // "12;0" and then the items "12" and "0".
    if (chosen.size() < 2)
        return {};
    return str::split(chosen.substr(1, chosen.size() - 2), ";", true);
}

uint32_t statusOf(const std::string& item)
{
    return str::fromHexDef<uint32_t>(str::trim(item, kBlanks), 1);
}

int checkItems(const std::vector<std::string>& items, size_t count)
{
    // The count is compared first, so a short reply never has its last item taken for a status.
    // count must be at least 1, since back() needs an item.
    if (items.size() != count)
        return -1;
    return statusOf(items.back()) == 0 ? 0 : -2;
}

int16_t signed16(const std::string& item)
{
    // "FFFE" is 65534 and comes out as -2; higher bits are masked off first.
    return int16_t(uint16_t(str::hexToUnsigned(item) & 0xFFFFu));
}

} // namespace textproto
