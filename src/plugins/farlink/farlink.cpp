// The remote-control plug-in: a TCP text-command server that runs integral acquisitions on
// Medipix2 devices itself and drives the device-control plug-in's views.
//
// It has no authentication, so it listens on the loopback address unless "farlink.ini" asks
// for every address (Settings/ListenAll). One client is served at a time; replies go to the
// client connected at that moment, under the client lock. The files a client names are
// written inside one output folder (Settings/OutputDir, by default the application-data
// folder): names that are absolute or lead out of it are refused. Others may write in that
// folder too, so its files are never made through a path: the folder a name leads to is
// opened part by part without following links and held for the whole run, remote or in the
// device window, and the core makes every file of the run relative to it
// (zv::saveInHeldFolder). The window's start is refused when the name leads to another folder
// than the one checked when it was set, or when a link stands at a name of its run. A client
// that sends no valid command for Settings/IdleTimeout seconds (60 by default) is dropped,
// unless it waits for the reply of its own run, so that no client can keep the others out;
// a run's reply goes to the client that started it, or to the log when it has gone.
//
// The device of a remote acquisition may go away during it: the removal (on the thread that
// announces it, the device still working) stops the run and waits for its thread to be done
// with the device; a STOP calls the device only under the same lock, so it never reaches one
// that has gone.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "farlinkproto.h"
#include "cnumbers.h"
#include "heldfolder.h"
#include "idevhelm.h"
#include "outputnames.h"
#include "sockets.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"
#include "zverrors.h"

#define FARLINK_EXPORT extern "C" __attribute__((visibility("default")))


namespace PluginFarlink {

namespace {

constexpr double kLineTimeout = 1.0;
constexpr double kSendTimeout = 1.0;
// A port that is still taken (the previous run of the program not quite gone) is tried
// again this often, this far apart, before the server gives up.
constexpr int kBindAttempts = 5;
constexpr auto kBindRetryPause = std::chrono::milliseconds(1000);
// How long a removal of the remote acquisition's device waits for the run's thread.
constexpr int kRemovalWaitMs = 30000;
constexpr double kDefaultIdleTimeout = 60.0;

// Names a run makes begin with the name up to its extension ("run" of "run.txt", ".run" of
// ".run.txt"): the writer puts its indexes and suffixes before the extension.
std::string runStem(const std::string& leaf)
{
    const size_t dot = zv::extensionDot(leaf);
    return dot == std::string::npos ? leaf : leaf.substr(0, dot);
}

std::string withoutNul(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// Wakes a thread that waits in accept or in a read on the socket.
void shutdownSocket(Socket& socket)
{
    struct Access : Socket {
        static int Socket::*descriptor() { return &Access::mDescriptor; }
    };
    ::shutdown(socket.*Access::descriptor(), SHUT_RDWR);
}

} // namespace

class Farlink final : public zv::IZvPlugin {
public:
    static constexpr const char* PLUGIN_NAME = "farlink";
    static constexpr const char* PLUGIN_DESC = "Plugin that adds tcp/ip interface";

    int initialize(zv::IZarvo* zarvo) override;
    int onStart() override { return 0; }
    int onClose() override;
    const char* name() const override { return PLUGIN_NAME; }
    const char* description() const override { return PLUGIN_DESC; }
    zv::IObject* privateInterface() override { return nullptr; }

private:
    // A listening socket on the port (loopback only unless listenAll), or null with the
    // system's error number.
    std::unique_ptr<TCPServerSocket> listenOn(unsigned short listenPort, int* error) const;
    void serverFunction();
    void handleClient();
    // Whether the line was a valid command (a known name; its answer may be an error).
    // line as received, raw with its NUL bytes: a file name that held one is refused.
    bool processCommandString(const std::string& line, const std::string& raw);
    bool processCommand(const std::string& name, const std::vector<std::string>& args);
    void reply(const std::string& text);
    zv::IDev* getDev(const std::string& arg);
    IDevhelm* getDevCtrl();
    void guiStart(const std::vector<std::string>& args);
    // The reply to a start the device control refused (a question the window would have asked
    // a person, or, for a run in a held folder, any failure); null where none is sent (a
    // start without the window, whose result was never reported).
    static const char* refusedStartReply(int code, bool held);
    void replyRefusedStart(int code, bool held);
    void guiSetFile(const std::vector<std::string>& args);
    void guiIsRunning(const std::vector<std::string>& args);
    void guiStop(const std::vector<std::string>& args);
    void startRemote(const std::vector<std::string>& args);
    // Whether the client's file name is one inside the output folder (its path in *path);
    // false after the refusal was sent.
    bool checkFileName(const std::string& name, std::string* path = nullptr);
    // Opens the folder of the client's file name in the output folder (made where missing
    // when create is set), without following a link; its descriptor and the name's last
    // part, or -1 with the reason in error.
    int walkOutputFolder(const std::string& name, bool create, std::string& leaf, std::string& error);
    // walkOutputFolder making what is missing; -1 after the refusal was sent and logged.
    int openOutputFolder(const std::string& name, std::string& leaf);
    // Removes the private folders in folder that ended processes left behind.
    void removeStaleFolders(int folder);
    void acqFunction();
    // Aborts the remote acquisition's device when it runs; under devLock.
    void abortRemote();
    static void onDeviceRemovedWrapper(long value, long user);
    void onDeviceRemoved(zv::IDev* device);

    zv::IZarvo* core = nullptr;
    // The listening socket, set by the server thread once it listens; serverLock guards it
    // against onClose, which also wakes the pause between two binding attempts through
    // serverWake.
    std::mutex serverLock;
    std::condition_variable serverWake;
    std::unique_ptr<TCPServerSocket> server;
    // The connected client and its number (counted from 1 by connection); replies and its
    // end are made under clientLock.
    std::mutex clientLock;
    TCPSocket* client = nullptr;
    uint64_t clientNumber = 0;
    // The number of the client that started the remote run under way.
    std::atomic<uint64_t> acqClient{0};
    std::atomic<zv::IDevMpx*> remoteDev{nullptr};
    // Held while a STOP or the close calls the remote device, and by a removal of it.
    std::mutex devLock;
    bool removalListening = false;
    long port = 59876;
    bool listenAll = false;
    // Absolute; every file a client names lies inside it.
    std::string outputDir;
    std::atomic<bool> serverFinished{false};
    std::atomic<bool> stopFlag{false};
    std::string acqFileName;
    // The folder of the remote run's files, held for the run; -1 when the run writes no file.
    int acqFolder = -1;
    std::string acqShownName; // the run's file as the client named it, for the log
    // The file name given to the device window, by device, and the folder it led to when it
    // was set. Server thread only.
    struct WindowOutput {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::map<zv::IDev*, WindowOutput> windowOutputs;
    double idleTimeout = kDefaultIdleTimeout;
    int acqCount = 0;
    double acqTime = 0;
    std::atomic<bool> acqRunning{false};
    std::thread serverThread;
    std::thread acqThread;
};

int Farlink::initialize(zv::IZarvo* zarvo)
{
    core = zarvo;
    const std::string appDir = core && core->appDir() ? core->appDir() : "";
    std::string folder = core && core->appDataDir() && *core->appDataDir() ? core->appDataDir() : appDir;
    if (!appDir.empty()) {
        CSimpleIniA ini;
        if (ini.LoadFile((appDir + "/farlink.ini").c_str()) >= 0) {
            port = ini.GetLongValue("Settings", "Port", 59876);
            listenAll = ini.GetBoolValue("Settings", "ListenAll", false);
            {
                // The library reads the number with the thread's locale.
                const cnum::Scope numbers;
                idleTimeout = ini.GetDoubleValue("Settings", "IdleTimeout", kDefaultIdleTimeout);
            }
            if (!(idleTimeout > 0))
                idleTimeout = kDefaultIdleTimeout;
            // A relative folder is taken from the application folder, beside this file.
            const std::string configured = ini.GetValue("Settings", "OutputDir", "");
            if (!configured.empty())
                folder = configured[0] == '/' ? configured : appDir + "/" + configured;
        }
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, error);
    outputDir = error ? std::string() : absolute.lexically_normal().string();
    if (!outputDir.empty()) {
        const int base = ::open(outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base >= 0) {
            removeStaleFolders(base);
            ::close(base);
        }
    }
    stopFlag = false;
    serverFinished = false;
    if (core)
        removalListening =
            core->registerEvent(ZV_EVENT_DEVICE_REMOVED, &Farlink::onDeviceRemovedWrapper, reinterpret_cast<long>(this)) > 0;
    serverThread = std::thread([this] { serverFunction(); });
    return 0;
}

void Farlink::onDeviceRemovedWrapper(long value, long user)
{
    if (user && value)
        reinterpret_cast<Farlink*>(user)->onDeviceRemoved(reinterpret_cast<zv::IDev*>(value));
}

void Farlink::onDeviceRemoved(zv::IDev* device)
{
    {
        std::lock_guard<std::mutex> hold(devLock);
        zv::IDevMpx* dev = remoteDev.load();
        if (!dev || static_cast<zv::IDev*>(dev) != device)
            return;
        dev->abortOperation();
    }
    // The run's thread lets the device go (remoteDev null) before it replies; bounded, so
    // that a device that never ends its run cannot hold the removal.
    for (int waited = 0; static_cast<zv::IDev*>(remoteDev.load()) == device && waited < kRemovalWaitMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Farlink::abortRemote()
{
    std::lock_guard<std::mutex> hold(devLock);
    if (acqRunning)
        if (zv::IDevMpx* dev = remoteDev.load())
            dev->abortOperation();
}

int Farlink::onClose()
{
    if (core && removalListening)
        core->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &Farlink::onDeviceRemovedWrapper, reinterpret_cast<long>(this));
    removalListening = false;
    {
        std::lock_guard<std::mutex> hold(serverLock);
        stopFlag = true;
        if (server)
            shutdownSocket(*server);
    }
    serverWake.notify_all();
    {
        std::lock_guard<std::mutex> hold(clientLock);
        if (client)
            shutdownSocket(*client);
    }
    if (serverThread.joinable())
        serverThread.join();
    // A remote acquisition still running is asked to stop before its thread is joined.
    abortRemote();
    if (acqThread.joinable())
        acqThread.join();
    server.reset();
    return 0;
}

std::unique_ptr<TCPServerSocket> Farlink::listenOn(unsigned short listenPort, int* error) const
{
    auto socket = std::make_unique<TCPServerSocket>();
    socket->setReuseAddress();
    const int bound = listenAll ? socket->setLocalPort(listenPort) : socket->setLocalAddressAndPort("127.0.0.1", listenPort);
    if (bound != 0 || socket->setListen(5) != 0) {
        *error = errno;
        return nullptr;
    }
    return socket;
}

void Farlink::serverFunction()
{
    const unsigned short listenPort = static_cast<unsigned short>(port & 0xFFFF);
    int error = 0;
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        std::unique_ptr<TCPServerSocket> socket = listenOn(listenPort, &error);
        // Said once, so that a server that comes up late, or not at all, can be told from
        // one that was never asked for.
        if (!socket && attempt == 1 && core && !stopFlag)
            core->logMsg("farlink", 0, "Listening at port %d failed (%s); trying again", static_cast<int>(listenPort),
                         strerror(error));
        std::unique_lock<std::mutex> hold(serverLock);
        if (stopFlag)
            break;
        if (socket) {
            server = std::move(socket);
            break;
        }
        if (attempt < kBindAttempts)
            serverWake.wait_for(hold, kBindRetryPause, [this] { return stopFlag.load(); });
    }
    {
        std::lock_guard<std::mutex> hold(serverLock);
        if (!server) {
            if (core && !stopFlag) {
                core->logMsg("farlink", 0, "Listening at port %d failed %d times: %s", static_cast<int>(listenPort),
                             kBindAttempts, strerror(error));
                core->logMsg("farlink", 0, "Could not start the remote server at port %d", static_cast<int>(port));
            }
            serverFinished = true;
            return;
        }
    }
    while (!stopFlag) {
        TCPSocket* accepted = server->accept();
        if (!accepted) {
            if (!stopFlag)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        TCPSocket* connection = accepted;
        // A NUL in a file name is refused with the name (processCommandString), never
        // dropped so that the name names another file.
        connection->keepNulBytes = true;
        {
            std::lock_guard<std::mutex> hold(clientLock);
            client = connection;
            ++clientNumber;
        }
        if (!stopFlag)
            handleClient();
        std::lock_guard<std::mutex> hold(clientLock);
        client = nullptr;
        delete connection;
    }
    serverFinished = true;
}

void Farlink::handleClient()
{
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> hold(clientLock);
        number = clientNumber;
    }
    std::string pending;
    auto lastValid = std::chrono::steady_clock::now();
    bool waitedForRun = false;
    while (!stopFlag) {
        std::string line;
        const int rc = client->getLine(line, std::min(kLineTimeout, idleTimeout));
        if (rc == -10) {
            // What arrived of an unfinished line is kept for the next read.
            pending += line;
            if (pending.size() > MAX_REQUEST_LINE)
                return;
        } else if (rc != 0) {
            return;
        } else {
            line = pending + line;
            pending.clear();
            if (line.size() > MAX_REQUEST_LINE)
                return;
            const std::string request = trimRequest(withoutNul(line));
            // An empty line, "QUIT()" or the peer closing ends the connection.
            if (request.empty() || request == "QUIT()")
                return;
            if (processCommandString(request, line))
                lastValid = std::chrono::steady_clock::now();
        }
        // A client waiting for the reply of its own run is not idle (the reply counts as its
        // last exchange); one that only holds the server while another's run goes on is.
        const auto now = std::chrono::steady_clock::now();
        const bool waiting = acqRunning && acqClient.load() == number;
        if (waiting || waitedForRun)
            lastValid = now;
        waitedForRun = waiting;
        if (!waiting && std::chrono::duration<double>(now - lastValid).count() >= idleTimeout) {
            if (core)
                core->logMsg("farlink", 0, "Client dropped: no valid command for %g s", idleTimeout);
            return;
        }
    }
}

void Farlink::reply(const std::string& text)
{
    std::lock_guard<std::mutex> hold(clientLock);
    if (client)
        client->sendLine(text, kSendTimeout);
}

bool Farlink::processCommandString(const std::string& line, const std::string& raw)
{
    std::string name;
    std::vector<std::string> args;
    if (!parseRequest(line, name, args))
        return false;
    // NUL bytes are passed over in a request, but a file name without its NUL would name
    // another file than the client's: the name is checked as sent, and refused.
    const size_t fileArg = name == "START" ? 3 : name == "GUI_SETFILE" ? 1 : std::string::npos;
    std::string rawName;
    std::vector<std::string> rawArgs;
    if (fileArg != std::string::npos && raw.find('\0') != std::string::npos &&
        parseRequest(trimRequest(raw), rawName, rawArgs) && rawArgs.size() == args.size() &&
        rawArgs[fileArg].find('\0') != std::string::npos)
        args[fileArg] = rawArgs[fileArg];
    return processCommand(name, args);
}

bool Farlink::processCommand(const std::string& name, const std::vector<std::string>& args)
{
    if (name == "GUI_START")
        guiStart(args);
    else if (name == "GUI_SETFILE")
        guiSetFile(args);
    else if (name == "GUI_ISRUNNING")
        guiIsRunning(args);
    else if (name == "GUI_STOP")
        guiStop(args);
    else if (name == "STOP") {
        abortRemote();
    } else if (acqRunning) {
        if (name != "START")
            return false;
        reply("ERROR: ACQ ALREADY RUNNING");
    } else if (name == "START")
        startRemote(args);
    else {
        reply("ERROR: UNKNOWN COMMAND");
        return false;
    }
    return true;
}

zv::IDev* Farlink::getDev(const std::string& arg)
{
    zv::PtrList<zv::IDev*> list;
    if (core)
        core->deviceList(&list);
    const int index = readInt(arg, -1);
    if (index < 0 || static_cast<uint32_t>(index) >= list.size()) {
        reply("ERROR: INVALID DEVICE INDEX");
        return nullptr;
    }
    return list.get(static_cast<uint32_t>(index));
}

IDevhelm* Farlink::getDevCtrl()
{
    zv::IPlugin* plugin = core ? core->plugin("devhelm") : nullptr;
    zv::IObject* object = plugin ? plugin->privateInterface() : nullptr;
    if (!object || object->getObjectID() != IDevhelm::OBJECT_ID) {
        reply("ERROR: UNEXPECTED ERROR");
        return nullptr;
    }
    return static_cast<IDevhelm*>(object);
}

void Farlink::guiStart(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return reply("ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 1)");
    zv::IDev* dev = getDev(args[0]);
    if (!dev)
        return;
    const auto set = windowOutputs.find(dev);
    if (set == windowOutputs.end()) {
        if (IDevhelm* ctrl = getDevCtrl())
            replyRefusedStart(ctrl->startUnattended(dev), false);
        return;
    }
    // The folder of the name is the one it was when the name was set, and no link stands at
    // a name the run would make; the run then makes its files relative to that folder,
    // held from here on, so that a link or a swapped folder later on leads nowhere outside.
    std::string leaf, error;
    const int folder = walkOutputFolder(set->second.name, false, leaf, error);
    struct stat info;
    if (folder >= 0 && (::fstat(folder, &info) != 0 || info.st_dev != set->second.device ||
                        info.st_ino != set->second.inode))
        error = "not the folder it was when the name was set";
    std::vector<std::string> links;
    if (error.empty() && folder >= 0)
        links = linksAtRunNames(folder, runStem(leaf));
    if (error.empty() && !links.empty())
        error = "a symbolic link stands at " + links.front();
    if (!error.empty()) {
        if (folder >= 0)
            ::close(folder);
        if (core)
            core->logMsg("farlink", 0, "Start refused for %s in the output folder: %s", set->second.name.c_str(),
                         error.c_str());
        return reply("ERROR: INVALID FILE NAME");
    }
    removeStaleFolders(folder);
    IDevhelm* ctrl = getDevCtrl();
    const int started = ctrl ? ctrl->startInFolder(dev, folder, leaf.c_str()) : 0;
    if (started != 0 && core)
        core->logMsg("farlink", 0, "Start refused for %s: %s", set->second.name.c_str(),
                     refusedStartReply(started, true));
    if (started != 0)
        reply(refusedStartReply(started, true));
    ::close(folder);
}

const char* Farlink::refusedStartReply(int code, bool held)
{
    switch (code) {
    case ZV_ERR_ALREADY_EXISTS: return "ERROR: FILE ALREADY EXISTS";
    case ZV_ERR_NO_MEMORY: return "ERROR: NOT ENOUGH MEMORY FOR THE FRAMES";
    case ZV_ERR_WRONG_TYPE: return "ERROR: PIXEL MODE NEEDS A PIXEL FILE";
    default: return held ? "ERROR: UNEXPECTED ERROR" : nullptr;
    }
}

void Farlink::replyRefusedStart(int code, bool held)
{
    if (code == 0)
        return;
    if (const char* text = refusedStartReply(code, held))
        reply(text);
}

void Farlink::guiSetFile(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return reply("ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 2)");
    zv::IDev* dev = getDev(args[0]);
    if (!dev)
        return;
    std::string path;
    if (!checkFileName(args[1], &path))
        return;
    IDevhelm* ctrl = getDevCtrl();
    if (!ctrl)
        return;
    // The folder is made and taken as it is now, without following a link.
    WindowOutput output{args[1]};
    if (!args[1].empty()) {
        std::string leaf;
        const int folder = openOutputFolder(args[1], leaf);
        if (folder < 0)
            return;
        struct stat info;
        const bool known = ::fstat(folder, &info) == 0;
        ::close(folder);
        if (!known)
            return reply("ERROR: INVALID FILE NAME");
        output.device = info.st_dev;
        output.inode = info.st_ino;
    }
    ctrl->setOutputFile(dev, path.c_str(), true);
    if (args[1].empty())
        windowOutputs.erase(dev);
    else
        windowOutputs[dev] = output;
}

void Farlink::guiIsRunning(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return reply("ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 1)");
    if (zv::IDev* dev = getDev(args[0]))
        if (IDevhelm* ctrl = getDevCtrl())
            reply(ctrl->isRunning(dev) ? "YES" : "NO");
}

void Farlink::guiStop(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return reply("ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 1)");
    if (zv::IDev* dev = getDev(args[0]))
        if (IDevhelm* ctrl = getDevCtrl())
            ctrl->stop(dev);
}

void Farlink::startRemote(const std::vector<std::string>& args)
{
    if (args.size() != 5)
        return reply("ERROR: INVALID NUMBER OF PARAMETERS (MUST BE 5)");
    const int index = readInt(args[0], -1);
    const int count = readInt(args[1], -1);
    const double time = readDouble(args[2], -1.0);
    const std::string& fileName = args[3];
    const double threshold = readDouble(args[4], -1.0);

    zv::PtrList<zv::IDev*> list;
    if (core)
        core->deviceListByType(&list, 1);
    if (index < 0 || static_cast<uint32_t>(index) >= list.size())
        return reply("ERROR: INVALID DEVICE INDEX");
    if (count < 0)
        return reply("ERROR: INVALID ACQ COUNT");
    if (time < 0)
        return reply("ERROR: INVALID ACQ TIME");
    if (!checkFileName(fileName))
        return;
    auto* dev = dynamic_cast<zv::IDevMpx2*>(list.get(static_cast<uint32_t>(index)));
    double minPhysical = 0, minNoise = 0, maxThl = 0;
    if (!dev || dev->thresholdRange(0, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &maxThl) != 0 || threshold < 0 ||
        threshold < minPhysical || threshold >= maxThl)
        return reply("ERROR: INVALID THL");
    if (dev->setThreshold(0, threshold, ZV_THLFLG_ENERGY) != 0)
        return reply("ERROR: FAILED SETTING THL");

    if (acqThread.joinable())
        acqThread.join(); // waits until the previous run's reply is sent
    std::string leaf;
    acqFileName.clear();
    acqShownName.clear();
    if (!fileName.empty()) {
        acqFolder = openOutputFolder(fileName, leaf);
        if (acqFolder < 0)
            return;
        removeStaleFolders(acqFolder);
        acqFileName = zv::pathInHeldFolder(acqFolder, leaf);
        acqShownName = fileName;
    }
    acqCount = count;
    acqTime = time;
    remoteDev = dev;
    {
        std::lock_guard<std::mutex> hold(clientLock);
        acqClient = clientNumber;
    }
    acqRunning = true;
    try {
        acqThread = std::thread([this] { acqFunction(); });
    } catch (...) {
        remoteDev = nullptr;
        acqRunning = false;
        if (acqFolder >= 0)
            ::close(acqFolder);
        acqFolder = -1;
        reply("ERROR: ACQUISITION FAILED");
    }
}

bool Farlink::checkFileName(const std::string& name, std::string* path)
{
    std::string resolved;
    if (resolveFileName(outputDir, name, resolved)) {
        if (path)
            *path = resolved;
        return true;
    }
    reply("ERROR: INVALID FILE NAME");
    return false;
}

int Farlink::walkOutputFolder(const std::string& name, bool create, std::string& leaf, std::string& error)
{
    std::string folder;
    if (!splitFileName(name, folder, leaf)) {
        error = "no file name";
        return -1;
    }
    if (create) {
        std::error_code made;
        std::filesystem::create_directories(outputDir, made);
    }
    const int base = ::open(outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int fd = openFolderBeneath(base, folder, create, error);
    ::close(base);
    return fd;
}

int Farlink::openOutputFolder(const std::string& name, std::string& leaf)
{
    std::string error;
    const int fd = walkOutputFolder(name, true, leaf, error);
    if (fd >= 0)
        return fd;
    if (core)
        core->logMsg("farlink", 0, "Refused file name %s in the output folder %s: %s", name.c_str(), outputDir.c_str(),
                     error.c_str());
    reply("ERROR: INVALID FILE NAME");
    return -1;
}

void Farlink::removeStaleFolders(int folder)
{
    for (const std::string& name : zv::removeStalePrivateFolders(folder, zv::kSavePrivatePrefix))
        if (core)
            core->logMsg("farlink", 0, "Removed %s, left empty by a process that has ended", name.c_str());
}

void Farlink::acqFunction()
{
    zv::IDevMpx* dev = remoteDev.load();
    const int rc = dev->doSimpleIntegralAcquisition(static_cast<uint32_t>(acqCount), acqTime, ZV_FTYPE_AUTODETECT,
                                                    acqFileName.c_str());
    if (acqFolder >= 0)
        ::close(acqFolder);
    acqFolder = -1;
    // The run is over before the client hears of it: a START sent right after the reply
    // must not be refused as coming during this run.
    // The core names the file by the path it was given, through the run's held folder.
    if (rc != 0 && core && !acqShownName.empty())
        core->logMsg("farlink", 0, "The remote acquisition into %s in the output folder %s failed (error %d)",
                     acqShownName.c_str(), outputDir.c_str(), rc);
    remoteDev = nullptr;
    acqRunning = false;
    const char* text = rc == 0 ? "OK" : "ERROR: ACQUISITION FAILED";
    std::lock_guard<std::mutex> hold(clientLock);
    if (client && clientNumber == acqClient.load())
        client->sendLine(text, kSendTimeout);
    else if (core)
        core->logMsg("farlink", 0, "The client that started the remote run has gone; its reply: %s", text);
}

Farlink farlink;

} // namespace PluginFarlink

FARLINK_EXPORT zv::IZvPlugin* zvGetPlugin() { return &PluginFarlink::farlink; }
