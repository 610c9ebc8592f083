// The instruments' text protocol over an FTDI link: a command is a text followed by a
// terminator ("printFW()" and a line feed); a reply is text read until an end pattern
// (")\n\r" for the bias modules, ")" for the Yelt unit, a carriage return for the COMET
// sources). Replies of the function-call form hold one parenthesised list of items
// separated by ";" whose last item is a hexadecimal status, 0 for success.
//
// No lock: the owning device holds its device lock around each exchange.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FileLog;
class FtdiDev;

namespace textproto {

// Bytes of the receive buffer of one reply.
constexpr size_t kReplyBufferSize = 1u << 20;

// Clears the link's buffers, sends command + terminator (2 s) and logs the command with the
// title "Sent" at the debug level. The send's result: bytes sent, or 0 or less on failure
// (the caller reports "Cannot send command: %s").
int sendCommand(FtdiDev* dev, FileLog* log, const std::string& command, const std::string& terminator);

// Reads one reply until the end pattern arrives or the time-out passes, splits it after
// each ")" (empty pieces dropped, ")" kept at the end of each) and logs every piece with the
// title "Received". No lines when nothing arrived or the read failed.
std::vector<std::string> readParenLines(FtdiDev* dev, FileLog* log, const std::string& endPattern, double timeout);

// sendCommand with a line feed, then readParenLines (1 s). No lines, and *sendFailed set,
// when the send failed.
std::vector<std::string> exchange(FtdiDev* dev, FileLog* log, const std::string& command, const std::string& endPattern,
                                  bool* sendFailed);

// Bounds of one reply read by readCrLines: a controller that keeps sending (with or
// without carriage returns) is cut off after this many bytes or seconds.
constexpr size_t kCrReplyMaxBytes = 4096;
constexpr double kCrReplyMaxSeconds = 5.0;
// What readCrLines returns besides 0 and the link's negative codes.
constexpr int kReplyTooLong = 1;
constexpr int kReplyTooSlow = 2;

// Reads replies line by line (each up to a carriage return or 1 s) until a read brings
// nothing; every non-empty line, without its carriage return, is logged as "Received" and
// appended to *lines. 0; kReplyTooLong when more than maxBytes came, kReplyTooSlow when the
// bytes were still coming after maxSeconds (the lines then hold what came); or the failed
// read's negative code.
int readCrLines(FtdiDev* dev, FileLog* log, std::vector<std::string>* lines, size_t maxBytes = kCrReplyMaxBytes,
                double maxSeconds = kCrReplyMaxSeconds);

// The items of a reply: the first line that, blank-trimmed, starts with "(" (else the last
// line, blank-trimmed), without its first and last character, split at ";" with empty
// pieces dropped. No items for no lines or an empty line.
std::vector<std::string> replyItems(const std::vector<std::string>& lines);

// The status item: its hexadecimal value (any length); 1 when it is not a number.
uint32_t statusOf(const std::string& item);
// 0 when there are exactly count items and the last one is status 0; -1 for another item
// count, -2 for a non-zero status.
int checkItems(const std::vector<std::string>& items, size_t count);
// The low 16 bits of a number item read as a signed 16-bit number.
int16_t signed16(const std::string& item);

} // namespace textproto
