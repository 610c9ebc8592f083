// SimpleIni keeps its member definitions behind SI_IMPLEMENTATION; only the 8-bit document
// is used, so none of its character converters are needed.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "updatemgr.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "replacefile.h"
#include "sockets.h"
#include "strutils.h"
#include "threads.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zvlog.h"

namespace zv {

namespace {

constexpr double CONNECT_TIMEOUT_S = 2.0;
constexpr double SEND_TIMEOUT_S = 1.0;
// Longest silence within one reply line, as a line read with a 1 s time-out allows.
constexpr double LINE_TIMEOUT_S = 1.0;
// The whole reply: a server that trickles its lines cannot hold the check longer.
constexpr double REPLY_TIMEOUT_S = 5.0;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reply is read in whatever pieces arrive rather than through line reads, so that its
// size stays bounded however long a line the server sends.
class UpdateSocket : public TCPSocket {
public:
    // Bytes available now (without waiting): the count, 0 when the peer closed, -1 when
    // nothing is there yet, -2 on failure.
    int recvSome(char* buffer, size_t size)
    {
        ssize_t n = ::recv(mDescriptor, buffer, size, MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
    }
};

void describeDevice(IDev* device, UpdateInfo& info)
{
    _DevInfo devInfo{};
    device->deviceInfo(&devInfo);
    info.devName = str::encodeInUrl(devInfo.name ? devInfo.name : "");
    info.devSerial = static_cast<int>(devInfo.serial);
    info.devType = static_cast<int>(devInfo.type);
    info.devVendor = static_cast<int>(devInfo.vendor);
    // Pixel devices (types 1 to 3) add their chip count and chip-set summary here once the
    // pixel-device interface exists; until then every device reports 0 chips and an empty
    // summary, as non-pixel devices always do.
}

// The whole of a small regular file. SimpleIni's own file loading trusts the size the
// stream reports, which for a folder or a device is nonsense; "update.ini" holds one key.
bool readSmallFile(const std::string& path, std::string& text)
{
    constexpr off_t MAX_INI_BYTES = 1024 * 1024;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_INI_BYTES)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.size() <= static_cast<size_t>(MAX_INI_BYTES);
}

} // namespace

// ---------------------------------------------------------------------------------------
// UpdateReply

bool UpdateReply::takeLine(const std::string& line)
{
    ++mLines;
    if (line.size() < 3 || line.compare(0, 3, "ZV_") != 0)
        return false;
    std::vector<std::string> parts = str::split(line, "=", false);
    if (parts.size() < 2)
        return false;
    mValues[parts[0]] = parts[1];
    return mLines < MAX_LINES;
}

bool UpdateReply::feed(const char* data, size_t size)
{
    if (mDone)
        return false;
    for (size_t i = 0; i < size; ++i) {
        if (mBytes >= MAX_BYTES) {
            mDone = true;
            return false;
        }
        ++mBytes;
        const char c = data[i];
        if (c != '\n') {
            mLine.push_back(c);
            continue;
        }
        // A NUL ends the text of its line, as it ends any C text the server meant to send.
        std::string line = mLine.substr(0, mLine.find('\0'));
        mLine.clear();
        if (!takeLine(line)) {
            mDone = true;
            return false;
        }
    }
    return true;
}

void UpdateReply::endOfStream()
{
    if (!mDone && !mLine.empty())
        takeLine(mLine.substr(0, mLine.find('\0')));
    mLine.clear();
    mDone = true;
}

// ---------------------------------------------------------------------------------------
// GuiGate

bool GuiGate::callIfOpen(IGUI* gui, const std::function<void()>& call)
{
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mOpen)
            return false;
        mCalls.push_back({self, gui});
    }
    // Leaves also when the call throws, so that close() never waits for ever.
    struct Leave {
        GuiGate* gate;
        std::thread::id self;
        ~Leave()
        {
            std::lock_guard<std::mutex> hold(gate->mLock);
            auto& calls = gate->mCalls;
            calls.erase(std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.thread == self; }));
            gate->mCallEnded.notify_all();
        }
    } leave{this, self};
    call();
    return true;
}

bool GuiGate::isOpen() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mOpen;
}

void GuiGate::close()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mLock);
    mOpen = false;
    if (mCalls.empty())
        return;
    // Inside a call of its own, this thread may be what the other calls wait for: the GUI
    // serialises its calls.
    if (std::any_of(mCalls.begin(), mCalls.end(), [&](const Call& c) { return c.thread == self; }))
        return;
    // The GUI runs the calls on its own thread and makes the callers wait: waiting there
    // would hold the very thread the call needs. The GUI is still in use, so still there,
    // and is asked without the lock in case it calls back into the core.
    IGUI* gui = mCalls.front().gui;
    lock.unlock();
    const bool onGuiThread = gui && gui->isGuiThread();
    lock.lock();
    if (onGuiThread)
        return;
    mCallEnded.wait(lock, [&] { return mCalls.empty(); });
}

// ---------------------------------------------------------------------------------------
// Refresher

Refresher::Refresher(IZarvo* core) : mCore(core), mGuiGate(std::make_shared<GuiGate>())
{
    const char* configs = mCore ? mCore->configsDir() : nullptr;
    mIniPath = std::string(configs ? configs : "") + "/update.ini";
    loadServerSettings();
}

Refresher::~Refresher()
{
    mGuiGate->close();
}

void Refresher::setGui(IGUI* gui)
{
    std::shared_ptr<GuiGate> old;
    {
        std::lock_guard<std::mutex> hold(mLock);
        old = std::exchange(mGuiGate, std::make_shared<GuiGate>());
        mGui = gui;
    }
    // Outside the lock: closing waits for a message box the old gate may be showing.
    old->close();
}

void Refresher::loadServerSettings()
{
    ISettings* settings = mCore ? mCore->zarvoSettings() : nullptr;
    if (!settings)
        return;
    mHost = settings->getString("Settings", "UpdateHost", "");
    const int port = settings->getInt("Settings", "UpdatePort", 80);
    mPortValid = port > 0 && port <= 65535;
    if (!mPortValid) {
        zvLogMsg(0, "Invalid UpdatePort %d in [Settings], no update check is made", port);
        return;
    }
    mPort = port;
}

std::vector<UpdateInfo> Refresher::buildRequests(int state)
{
    std::vector<UpdateInfo> requests;
    UpdateInfo base;
    {
        // The start-up check and the one at shutdown may be built on two threads at once.
        std::lock_guard<std::mutex> hold(mLock);
        loadServerSettings();
        if (mHost.empty() || !mPortValid)
            return requests;
        base.port = mPort;
        base.host = mHost;
        // At shutdown the GUI may be gone before the server answers: that check only logs.
        base.gui = state == 0 ? mGui : nullptr;
        base.guiGate = mGuiGate;
    }
    base.state = state;
    base.iniPath = mIniPath;
    const char* version = mCore ? mCore->zarvoVersion() : nullptr;
    base.zarvoVersion = version ? version : "";

    PtrList<IDev*> devices;
    if (mCore)
        mCore->deviceList(&devices);
    for (IDev* device : devices.vect()) {
        UpdateInfo info = base;
        info.devName = str::encodeInUrl("NO DEVICE");
        // A device removed meanwhile (a Quit during the start-up) is not described.
        void* held = nullptr;
        if (device && mCore->holdDevice(device, &held) == 0) {
            describeDevice(device, info);
            mCore->releaseDeviceHold(held);
        }
        requests.push_back(info);
    }
    if (requests.empty()) {
        UpdateInfo info = base;
        info.devName = str::encodeInUrl("NO DEVICE");
        requests.push_back(info);
    }
    return requests;
}

int Refresher::checkUpdates(int state)
{
    // From now on the start-up check must not reach a GUI that the host is about to end.
    if (state != 0) {
        std::shared_ptr<GuiGate> gate;
        {
            std::lock_guard<std::mutex> hold(mLock);
            gate = mGuiGate;
        }
        gate->close();
    }
    std::vector<UpdateInfo> requests = buildRequests(state);
    if (requests.empty())
        return 0;
    auto* list = new std::vector<UpdateInfo>(std::move(requests));
    if (ThreadWrapper::start(&Refresher::checkThread, list) != 0)
        delete list;
    return 0;
}

void Refresher::checkThread(void* list)
{
    auto* requests = static_cast<std::vector<UpdateInfo>*>(list);
    if (!requests)
        return;
    for (UpdateInfo& info : *requests)
        if (sendRequest(&info) != 0)
            break;
    delete requests;
}

std::string Refresher::formatRequest(const UpdateInfo& info)
{
    char buffer[REQUEST_SIZE];
    int length = snprintf(buffer, sizeof(buffer),
                          "GET /update.php?devname=%s&devserial=%d&devtype=%d&devvendor=%d&chipserial=%s&chipcount=%d"
                          "&zarvover=%s&os=%d&state=%d HTTP/1.1\r\nHost: %s\r\n\r\n",
                          info.devName.c_str(), info.devSerial, info.devType, info.devVendor, info.chipSerial.c_str(),
                          info.chipCount, str::encodeInUrl(info.zarvoVersion).c_str(), PLATFORM_CODE, info.state,
                          info.host.c_str());
    if (length < 0)
        return std::string();
    return std::string(buffer, std::min(static_cast<size_t>(length), sizeof(buffer) - 1));
}

int Refresher::sendRequest(UpdateInfo* info)
{
    if (!info || info->host.empty() || info->port <= 0 || info->port > 65535)
        return -1;
    UpdateSocket socket;
    if (socket.connect(info->host, static_cast<unsigned short>(info->port), CONNECT_TIMEOUT_S) != 0)
        return -1;
    const std::string request = formatRequest(*info);
    if (socket.send(request.data(), static_cast<int>(request.size()), SEND_TIMEOUT_S) < 0)
        return -1;

    UpdateReply reply;
    const Clock::time_point replyStart = Clock::now();
    Clock::time_point lineStart = replyStart;
    char buffer[4096];
    while (!reply.isDone()) {
        const double wait = std::min(LINE_TIMEOUT_S - secondsSince(lineStart), REPLY_TIMEOUT_S - secondsSince(replyStart));
        // Silence or a trickle past the time-out ends the reply with what came so far.
        if (wait <= 0 || socket.recvReady(wait) != 0)
            break;
        const int received = socket.recvSome(buffer, sizeof(buffer));
        if (received == 0) {
            reply.endOfStream();
            break;
        }
        if (received == -1)
            continue;
        if (received < 0)
            break;
        reply.feed(buffer, static_cast<size_t>(received));
        if (std::find(buffer, buffer + received, '\n') != buffer + received)
            lineStart = Clock::now();
    }
    checkNewVersion(info->iniPath, info->gui, reply.values(), info->guiGate.get());
    return 0;
}

void Refresher::checkNewVersion(const std::string& iniPath, IGUI* gui, const std::map<std::string, std::string>& reply,
                                GuiGate* guiGate)
{
    auto update = reply.find("ZV_UPDATE");
    auto message = reply.find("ZV_UPDATE_MSG");
    auto version = reply.find("ZV_UPDATE_VER");
    if (update == reply.end() || update->second != "1" || message == reply.end() || version == reply.end())
        return;

    zvLogMsg(0, "%s", message->second.c_str());

    CSimpleIniCaseA ini;
    ini.SetUnicode(true);
    // A missing or unreadable file counts as empty: the version was never announced.
    std::string text;
    if (readSmallFile(iniPath, text))
        ini.LoadData(text.data(), text.size());
    const std::string lastVersion = ini.GetValue("Settings", "LastVersion", "");
    if (lastVersion == version->second)
        return;
    if (!gui || (guiGate && !guiGate->isOpen()))
        return;
    ini.SetValue("Settings", "LastVersion", version->second.c_str());
    // A file that cannot be written stays as it was (written through a temporary beside
    // it); the log says why, and the user is told all the same.
    std::string updated;
    std::string reason;
    if (ini.Save(updated) < 0 || replaceFileContents(iniPath, updated.data(), updated.size(), true, &reason) != 0)
        zvLogMsg(0, "Cannot write file %s (%s)", iniPath.c_str(), reason.empty() ? "cannot be formed" : reason.c_str());
    auto show = [&] { gui->showMessageBox("New Version", message->second.c_str(), 0); };
    if (guiGate)
        guiGate->callIfOpen(gui, show);
    else
        show();
}

} // namespace zv
