// The update-manager plug-in: one update query per start; when the update host offers a newer
// version, the question "Updates", the download of the installer image and the end of the
// program. Nothing downloaded is opened or run.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

#include "zv/IZvPlugin.h"

class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;

namespace zv {
class IZarvo;
class IGUI;
}

namespace PluginRefresher {

// Downloads over HTTP with a progress dialog the user may cancel.
class Mgr : public QObject {
public:
    Mgr();
    ~Mgr() override;
    // GET url into target (written to a temporary file that replaces target only when the
    // whole reply has arrived and was written). False, with lastError set and target as it
    // was, on a network or HTTP error, a cancel or a write failure.
    bool downloadFile(const QString& url, const QString& target, bool showProgress);
    QString lastError() const { return mLastError; }

private:
    void transferProgress(qint64 done, qint64 total);
    QNetworkAccessManager* mNet;
    QPointer<QNetworkReply> mReply;
    QPointer<QProgressDialog> mProgress;
    QString mLastError;
};

class Refresher : public zv::IZvPlugin {
public:
    int initialize(zv::IZarvo* core) override;
    int onStart() override;
    int onClose() override;
    const char* name() const override { return "refresher"; }
    const char* description() const override { return "Plugin that checks new versions"; }
    zv::IObject* privateInterface() override { return nullptr; }

    // Reads "UpdateHost" of the plug-in's settings; false (nothing is asked) when it is
    // missing or malformed.
    bool loadHost();
    // Asks the update host; true when a reply line holds "ZV_UPDATE=1".
    bool updatesReady();
    // Check on the caller's thread, the offer posted to the GUI thread.
    void checkUpdates();
    // The offer, download and hand-over to the disk-image layer (GUI thread).
    void checkUpdatesGui();

    // Where the image goes; the system's download folder unless set.
    QString downloadDir;
    // The disk-image layer: only told the downloaded file's path.
    std::function<void(const QString&)> diskImageLayer;
    // The end of the program; the core's exit unless set.
    std::function<void()> exitProgram;
    std::string host;
    unsigned short port = 80;

private:
    static void onCheckUpdatesThread(void* self);
    static void onCheckUpdatesGuiThread(unsigned long long self);
    zv::IZarvo* mCore = nullptr;
    zv::IGUI* mGui = nullptr;
    Mgr* mMgr = nullptr;
};

} // namespace PluginRefresher
