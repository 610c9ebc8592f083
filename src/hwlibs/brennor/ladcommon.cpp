/*
 * Turns the bias letters in board descriptions into a ladder's bias maximum, and writes the
 * ladder's lines to the library log under one lock. With no log, an error is still kept as the
 * last error and reported.
 */
#include "ladcommon.h"

#include "achipdev.h"
#include "logsection.h"
#include "strutils.h"

namespace HwBrennor {

bool parseBiasType(const std::string& description, std::string* out)
{
    const std::vector<std::string> words = str::split(description, " ", true);
    if (words.size() < 5 || words[2].size() < 4)
        return false;
    if (out)
        *out = words[2].substr(3, 1);
    return true;
}

double getMaxBias(const std::vector<std::string>& descriptions)
{
    double maxBias = 100.0;
    for (const std::string& description : descriptions) {
        // Fresh for each description, so one that does not parse leaves the maximum as it was.
        std::string letter;
        parseBiasType(description, &letter);
        // The order counts: B, C, A gives 200, then 0, then 100, while C, A, B ends at 200.
        if (letter == "B")
            maxBias = 200.0;
        else if (letter == "A" && maxBias != 200.0)
            maxBias = 100.0;
        else if (letter == "C")
            maxBias = 0.0;
    }
    return maxBias;
}

int LadLog::error(int code, const char* format, va_list args)
{
    const std::string text = str::formatV(format, args);
    {
        SyncHold hold(lock);
        if (log)
            log->log(code, LL_ERR, text);
        lastErrorText = text;
    }
    // Passes the local text, since another thread may replace lastErrorText once the lock is free.
    logFunc.report(code, text);
    return code;
}

void LadLog::debug(const char* format, va_list args)
{
    SyncHold hold(lock);
    // The level is tested first, so a filtered line is never formatted.
    if (log && LL_DBG <= log->logLevel)
        log->log(0, LL_DBG, str::formatV(format, args));
}

void LadLog::message(const std::string& text)
{
    SyncHold hold(lock);
    if (log)
        log->log(0, LL_MSG, text);
}

void LadLog::heading(const char* title, bool dashes)
{
    SyncHold hold(lock);
    if (!log)
        return;
    if (dashes) {
        logSection(log, title);
        return;
    }
    log->logNoTime(LL_DBG, "\n" + std::string(title) + "\n");
}

void LadLog::setLogMsgFunc(zv::HwLogMsgFunc func, void* user)
{
    logFunc.set(func, user);
}

} // namespace HwBrennor
