// The update-manager plug-in: one update query per start; when the update host offers a newer
// version, the question "Updates", the download of the installer image and the end of the
// program. Nothing downloaded is opened or run.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "zv/IZvPlugin.h"

class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;

namespace zv {
class IZarvo;
class IGUI;
}

namespace PluginRefresher {

// Bounds of a download. The installer image is a few hundred MB; a reply that grows past the
// size bound, stays silent for the idle time or is not complete by the deadline is refused.
constexpr qint64 DOWNLOAD_MAX_BYTES = qint64(1) << 30; // 1 GiB
constexpr int DOWNLOAD_IDLE_MS = 30 * 1000;
constexpr qint64 DOWNLOAD_DEADLINE_MS = qint64(2) * 60 * 60 * 1000; // 2 h: 1 GiB at 150 kB/s
// What the reply may hold before it is written out.
constexpr qint64 DOWNLOAD_BUFFER_BYTES = 1024 * 1024;

struct DownloadLimits {
    qint64 maxBytes = DOWNLOAD_MAX_BYTES;
    int idleMs = DOWNLOAD_IDLE_MS;
    qint64 deadlineMs = DOWNLOAD_DEADLINE_MS;
};

// The progress bar's value for done of total bytes in thousandths (0 to 1000), so that sizes
// past the range of an int show; -1 when the total is unknown.
int progressPerMille(qint64 done, qint64 total);

// Downloads over HTTP with a progress dialog the user may cancel.
class Mgr : public QObject {
public:
    Mgr();
    ~Mgr() override;
    // GET url into target, written as it arrives to a temporary file beside target that
    // replaces target only when the whole reply has arrived and was written. False, with
    // lastError set, lastDetail saying why and target as it was (no partial file left), on a
    // network or HTTP error, a cancel, a write failure, a reply past limits.maxBytes (a
    // larger Content-Length is refused at once), limits.idleMs without data or the reply not
    // complete by limits.deadlineMs. False as well when this object is deleted meanwhile.
    // A redirect is followed only to the same scheme, host and port as url; another one is
    // refused (redirectRefused()).
    bool downloadFile(const QString& url, const QString& target, bool showProgress);
    QString lastError() const { return mLastError; }
    QString lastDetail() const { return mDetail; }
    // The last download failed because the server sent it elsewhere.
    bool redirectRefused() const { return mRedirectRefused; }
    // The bounds of the next download; the defaults above unless the owner sets others.
    DownloadLimits limits;

private:
    void transferProgress(qint64 done, qint64 total);
    bool fail(const QString& detail);
    QNetworkAccessManager* mNet;
    QPointer<QNetworkReply> mReply;
    QPointer<QProgressDialog> mProgress;
    QString mLastError;
    QString mDetail;
    bool mRedirectRefused = false;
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
    // The update query, read up to the line holding until; a reply cut by a bound is logged.
    std::vector<std::string> ask(const std::string& until);
    static void onCheckUpdatesThread(void* self);
    static void onCheckUpdatesGuiThread(unsigned long long self);
    zv::IZarvo* mCore = nullptr;
    zv::IGUI* mGui = nullptr;
    Mgr* mMgr = nullptr;
};

} // namespace PluginRefresher
