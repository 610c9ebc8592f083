// The command side of a clustering window: what IClustering calls on the window of a device.
// The base answers every command with 0 (false for cmdIsRunning); the clustering window
// overrides them all.
#pragma once

#include <QMainWindow>

class QISettings;

namespace zv {
class IZarvo;
class IDev;
} // namespace zv

namespace PluginClustering {

class BaseMainWindow : public QMainWindow
{
public:
    // The settings holder stays the plug-in's.
    BaseMainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev*, QISettings* settings)
        : QMainWindow(parent), core(core), settings(settings)
    {
    }
    ~BaseMainWindow() override = default;

    virtual int cmdStart() { return 0; }
    virtual int cmdStop() { return 0; }
    virtual bool cmdIsRunning() { return false; }
    virtual int cmdReplayData(const char*) { return 0; }
    virtual int cmdClearData() { return 0; }
    virtual int cmdSaveFrames(int, const char*, int) { return 0; }
    virtual int cmdSetLogAllClusterLogFile(const char*) { return 0; }
    virtual int cmdSetLogOKClusterLogFile(const char*) { return 0; }
    virtual int cmdSetLogBadClusterLogFile(const char*) { return 0; }
    // The device goes away (any thread, while it still answers): the window's processing
    // ends (waiting at most boundMs) and nothing of it calls the device afterwards. True when
    // nothing is left running.
    virtual bool stopForRemoval(int /*boundMs*/) { return true; }
    // After the device went (GUI thread): true for a window that stays, device-less, for the
    // results it holds (or a replay of files that goes on) until the user closes it.
    virtual bool keepsResultsAfterRemoval() { return false; }

    zv::IZarvo* core;
    QISettings* settings;
};

} // namespace PluginClustering
