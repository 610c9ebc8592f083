/*
 * Cuts the host's byte stream into commands, records them and sends the answers back through the
 * chip; the rest gives instrument tests a temporary directory, file access, polling and event
 * recording. One mutex guards both the pending bytes and the command list, since tests read the
 * list while the host writes. waitFor polls copies of that list through eventually, so its
 * predicate runs with no lock held.
 */
#include "textinstrument.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "params/parammgr.h"

namespace instrsim {

void TextInstrument::received(ftdisim::Chip& chip, const uint8_t* data, size_t size)
{
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> hold(mMutex);
        mPending.append(reinterpret_cast<const char*>(data), size);
        size_t at;
        while ((at = mPending.find(mTerminator)) != std::string::npos) {
            complete.push_back(mPending.substr(0, at));
            mPending.erase(0, at + 1);
        }
    }
    for (const std::string& command : complete) {
        // The answer runs without mMutex, so it may call commands(), which would deadlock under
        // the held mutex. The command is recorded before its reply goes out, so a host that has
        // the reply finds the command in the list.
        std::string reply = answer ? answer(command) : std::string();
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mCommands.push_back(command);
        }
        if (reply.empty())
            continue;
        const double split = splitMs;
        if (split > 0 && reply.size() > 1) {
            // A 10-character reply goes out as 5 and 5, a 3-character one as 1 and 2.
            const size_t half = reply.size() / 2;
            chip.reply(reply.data(), half);
            chip.reply(reply.data() + half, reply.size() - half, split);
        } else {
            chip.reply(reply.data(), reply.size());
        }
    }
}

std::vector<std::string> TextInstrument::commands()
{
    std::lock_guard<std::mutex> hold(mMutex);
    return mCommands;
}

void TextInstrument::clearCommands()
{
    std::lock_guard<std::mutex> hold(mMutex);
    mCommands.clear();
}

bool TextInstrument::waitFor(const std::function<bool(const std::string&)>& pred, int ms)
{
    return eventually(
        [&] {
            for (const std::string& c : commands())
                if (pred(c))
                    return true;
            return false;
        },
        ms);
}

TestCore::TestCore()
{
    char tmpl[] = "/tmp/zvinstrXXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made ? made : "/tmp";
}

TestCore::~TestCore()
{
    // When mkdtemp fails, dir is plain /tmp, which lacks this prefix and so is left in place.
    if (dir.rfind("/tmp/zvinstr", 0) == 0) {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
}

zv::IParamMgr* TestCore::createParamMgr()
{
    return new zv::ParamMgr();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

bool eventually(const std::function<bool()>& f, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and makes an ms of 0 a single check.
    return f();
}

void EventLog::callback(uint32_t event, long value, void* user)
{
    auto* self = static_cast<EventLog*>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->list.emplace_back(int(event), value ? std::string(reinterpret_cast<const char*>(value)) : std::string());
}

std::vector<std::pair<int, std::string>> EventLog::events()
{
    std::lock_guard<std::mutex> hold(mutex);
    return list;
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> hold(mutex);
    list.clear();
}

} // namespace instrsim
