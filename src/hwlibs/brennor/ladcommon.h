// What the two new-firmware ladders (Mpx2LadDev, Mpx3LadDev) share: the bias type and bias
// maximum read from the member descriptions, the chip numbering across the members, the
// ladder's error and debug lines in the library log, and the wait for its own threads.
//
// A ladder numbers its chips member after member (member k's chips follow those of members 0
// to k-1, each member in its own chip order) and keeps two ordered maps from that ladder chip
// index to the member and to the chip's index within the member.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filelog.h"
#include "threads.h"
#include "zv/IHwDev.h"

namespace HwBrennor {

// The bias-type letter of a description: the fourth character of word 2 (words split at
// blanks). False, out unchanged, for fewer than five words or a word 2 shorter than four.
bool parseBiasType(const std::string& description, std::string* out);
// The bias maximum (volts) of a ladder's members: 100 to start, "B" 200, "A" 100 unless it is
// 200 already, "C" 0, in description order.
double getMaxBias(const std::vector<std::string>& descriptions);

// Member and local chip of every ladder chip. Member is the member class.
template <class Member>
class LadChips {
public:
    // Appends a member's chips after those already numbered.
    void add(Member* member, int count)
    {
        for (int j = 0; j < count; ++j) {
            toMember[int(total + uint32_t(j))] = member;
            toLocal[int(total + uint32_t(j))] = j;
        }
        total += uint32_t(count);
    }
    void clear()
    {
        toMember.clear();
        toLocal.clear();
        total = 0;
    }
    // The owner of a ladder chip and its local index; null when no member owns it (no entry
    // is added by the lookup).
    Member* find(int chip, int* local = nullptr) const
    {
        const auto it = toMember.find(chip);
        if (it == toMember.end())
            return nullptr;
        if (local)
            *local = toLocal.at(chip);
        return it->second;
    }
    uint32_t count() const { return total; }

private:
    std::map<int, Member*> toMember;
    std::map<int, int> toLocal;
    uint32_t total = 0;
};

// The ladder's lines in the library log (borrowed; may be null) and its last error.
class LadLog {
public:
    explicit LadLog(FileLog* libLog) : log(libLog) {}

    // Formats the message, writes it to the library log at ERR with the code, keeps it as the
    // last error and passes it to the log function (level 1 for code 1 or negative, 2 or 3
    // for those codes, no call otherwise). Returns the code. Any thread.
    int error(int code, const char* format, va_list args);
    // A line at DBG (when the log's threshold lets it through); the last error stays.
    void debug(const char* format, va_list args);
    // A line at MSG.
    void message(const std::string& text);
    // A heading: an empty line, the title and a line of 117 dashes (a line feed only without
    // dashes), at DBG without time.
    void heading(const char* title, bool dashes = true);
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user);
    // The last error text; valid until the next error.
    const char* lastError() const { return lastErrorText.c_str(); }
    FileLog* fileLog() const { return log; }

private:
    ThreadSyncObject lock;
    FileLog* log = nullptr;
    std::string lastErrorText;
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logUser = nullptr;
};

// Waits until a ladder's thread counter reaches 0, at most seconds. True when it did.
bool waitForThreads(const std::atomic<int>& alive, double seconds);

} // namespace HwBrennor
