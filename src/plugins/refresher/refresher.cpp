/*
 * Looks for a newer program version and, if the user agrees, downloads its disk image and ends the
 * program. onStart reads the host and starts a worker thread; checkUpdates asks the host there and
 * passes a positive answer to checkUpdatesGui on the GUI thread, which runs Mgr::downloadFile.
 * host and port are filled before the thread starts and are then used by both threads. The
 * download handles events while it waits, so onClose can delete the Mgr in the middle of it, and
 * the code after such a wait checks for that.
 */
#include "refresher.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

#include "threads.h"
#include "updatecheck.h"
#include "windowend.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

// C linkage keeps the plain symbol name, and default visibility exports it even when the library
// hides its symbols.
#define REFRESHER_EXPORT extern "C" __attribute__((visibility("default")))

namespace PluginRefresher {

namespace {
Refresher plugin;
}

// The network manager is a child of this object and goes with it, taking its replies along.
Mgr::Mgr() : mNet(new QNetworkAccessManager(this)) {}

Mgr::~Mgr()
{
    // The dialog's parent is the active window, not this object, so it has to be deleted by hand.
    delete mProgress;
}

// Share of the transfer in thousandths: 512 of 2048 bytes give 250. A total of zero or less means
// unknown and gives -1; a count beyond the total is held at 1000.
int progressPerMille(qint64 done, qint64 total)
{
    if (total <= 0)
        return -1;
    done = std::clamp<qint64>(done, 0, total);
    // Wide enough for done * 1000 of any 64-bit size.
    return int(static_cast<__int128>(done) * 1000 / total);
}

void Mgr::transferProgress(qint64 done, qint64 total)
{
    if (!mProgress)
        return;
    const int value = progressPerMille(done, total);
    if (value < 0) {
        // Unknown size: a busy bar.
        mProgress->setRange(0, 0);
    } else {
        // Set again each time, because an earlier call without a size may have left the busy range
        // of 0 to 0.
        mProgress->setRange(0, 1000);
        mProgress->setValue(value);
    }
    if (mProgress && mProgress->wasCanceled() && mReply) {
        // abort finishes the reply at once and runs its slots, so the dialog is tested again
        // afterwards.
        mReply->abort();
        if (mProgress)
            mProgress->setValue(mProgress->maximum());
    }
}

// Always returns false, so that a caller can store the reason and leave in one statement.
bool Mgr::fail(const QString& detail)
{
    mLastError = "Downloading file failed";
    mDetail = detail;
    return false;
}

namespace {
// One decimal: 1572864 bytes read "1.5 MiB".
QString mebibytes(qint64 bytes)
{
    return QString("%1 MiB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}
} // namespace

// Blocks its caller but keeps handling events until the reply ends. On false, lastError and
// lastDetail tell why, unless this object was deleted during the wait; the caller must check for
// that before using it again.
bool Mgr::downloadFile(const QString& url, const QString& target, bool showProgress)
{
    mLastError.clear();
    mDetail.clear();
    mRedirectRefused = false;
    // Written beside the target as it arrives and renamed over it at the end: a failed or
    // refused download leaves neither a half file nor a lost old one.
    QSaveFile file(target);
    // Nothing is requested until the target can be written.
    if (!file.open(QIODevice::WriteOnly))
        return fail(QString("cannot write %1: %2").arg(target, file.errorString()));

    const QUrl origin(url);
    QNetworkRequest request{origin};
    // Each hop is judged here: Qt's own policy would follow the server to any other host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = mNet->get(request);
    // With a limited buffer Qt stops reading from the socket while it is full, so memory stays
    // bounded as long as drain empties it piece by piece.
    reply->setReadBufferSize(DOWNLOAD_BUFFER_BYTES);
    mReply = reply;
    delete mProgress;
    mProgress = new QProgressDialog(QApplication::activeWindow());
    mProgress->setWindowTitle("Update");
    mProgress->setLabelText(QString("Downloading Zarvo software update (%1)...").arg(QFileInfo(target).fileName()));
    if (showProgress) {
        connect(reply, &QNetworkReply::downloadProgress, this, &Mgr::transferProgress);
        connect(mProgress, &QProgressDialog::canceled, this, [this] {
            if (mReply)
                mReply->abort();
        });
        mProgress->show();
    }

    // The slots only note a refusal; the loop below aborts the reply outside its signals.
    const DownloadLimits bounds = limits;
    // Empty means go on. Each place that sets it first checks that it is empty, so the first
    // reason is the one reported.
    QString refusal;
    qint64 written = 0;
    QElapsedTimer clock;
    QElapsedTimer idle;
    clock.start();
    idle.start();
    // Moves what has arrived into the file. The size is checked before writing: with 90 bytes
    // written and a limit of 100, a piece of 20 is refused and the file stays at 90. Each piece
    // also restarts the idle clock.
    auto drain = [&] {
        while (refusal.isEmpty() && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(std::min(reply->bytesAvailable(), DOWNLOAD_BUFFER_BYTES));
            // Without this, a read that yields nothing would keep the loop spinning.
            if (piece.isEmpty())
                break;
            idle.restart();
            if (written + piece.size() > bounds.maxBytes) {
                refusal = QString("the reply is larger than %1").arg(mebibytes(bounds.maxBytes));
            } else if (file.write(piece) != piece.size()) {
                refusal = QString("cannot write %1: %2").arg(target, file.errorString());
            } else {
                written += piece.size();
            }
        }
    };
    // Refuses an oversized reply by its header, before the body is fetched. A missing or
    // unreadable length is no refusal; drain still counts the real bytes.
    auto checkLength = [&] {
        bool ok = false;
        const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (ok && length > bounds.maxBytes && refusal.isEmpty())
            refusal = QString("the reply announces %1 bytes, more than %2").arg(length).arg(mebibytes(bounds.maxBytes));
    };
    QPointer<Mgr> alive(this);
    {
        // Receiver of the connections whose lambdas use this function's locals by reference.
        // Leaving the block destroys it and cuts them, also on the early return.
        QObject scope;
        connect(reply, &QNetworkReply::metaDataChanged, &scope, checkLength);
        connect(reply, &QNetworkReply::readyRead, &scope, drain);
        connect(reply, &QNetworkReply::redirected, &scope, [&](const QUrl& to) {
            if (!refusal.isEmpty())
                return;
            // Each hop is compared with the first address, not with the hop before. A missing port
            // counts as the scheme's default, so a plain http address equals the same one with
            // :80, while :8080 is refused.
            if (to.scheme().compare(origin.scheme(), Qt::CaseInsensitive) == 0 &&
                to.host().compare(origin.host(), Qt::CaseInsensitive) == 0 &&
                to.port(origin.scheme() == "https" ? 443 : 80) == origin.port(origin.scheme() == "https" ? 443 : 80)) {
                emit reply->redirectAllowed();
                return;
            }
            // Lets checkUpdatesGui tell this failure from the others.
            mRedirectRefused = true;
            refusal = QString("the redirect to %1 was refused (another host or scheme)").arg(to.toString());
        });
        // The program's exit ends the download.
        zvwin::TurnedLoop loop;
        while (!reply->isFinished()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
            // Deleted from an event handled here (the program's end): the reply went with it.
            if (!alive)
                return false;
            // A reply that ended during these events is not measured against the time limits any
            // more.
            if (reply->isFinished())
                break;
            if (refusal.isEmpty() && loop.endAsked())
                refusal = QStringLiteral("the program is exiting");
            // The first limit covers the whole transfer, the second only the time since the last
            // piece.
            if (refusal.isEmpty() && clock.elapsed() > bounds.deadlineMs)
                refusal = QString("the reply was not complete within %1 s").arg(bounds.deadlineMs / 1000.0);
            else if (refusal.isEmpty() && idle.elapsed() > bounds.idleMs)
                refusal = QString("no data for %1 s").arg(bounds.idleMs / 1000.0);
            if (!refusal.isEmpty())
                reply->abort();
        }
        // The last bytes can still sit in the buffer when the reply ends. This drain may itself
        // set a refusal, so refusal is checked after it.
        if (refusal.isEmpty() && reply->error() == QNetworkReply::NoError)
            drain();
    }
    if (mProgress) {
        mProgress->hide();
        mProgress->deleteLater();
    }
    mProgress = nullptr;
    mReply = nullptr;
    // Deletion waits for the event loop, so status and error text can still be read below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before the reply's own error: the abort in the loop also ends as
    // OperationCanceledError and would be reported as the user's cancel.
    if (!refusal.isEmpty()) {
        file.cancelWriting();
        return fail(refusal);
    }
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        file.cancelWriting();
        return fail(reply->error() == QNetworkReply::OperationCanceledError
                        ? QString("cancelled")
                        : QString("%1 (HTTP status %2)").arg(reply->errorString()).arg(status));
    }
    if (!file.commit())
        return fail(QString("cannot write %1: %2").arg(target, file.errorString()));
    return true;
}

int Refresher::initialize(zv::IZarvo* core)
{
    mCore = core;
    mGui = core ? core->gui() : nullptr;
    return 0;
}

// True only with a host that could be parsed into host and port. An empty setting just switches
// the check off; an unreadable one is also logged.
bool Refresher::loadHost()
{
    if (!mCore)
        return false;
    zv::ISettings* settings = mCore->createPluginSettings("refresher", nullptr, ZV_STGTYPE_INI);
    if (!settings)
        return false;
    settings->load();
    zv::String value;
    settings->getStringStr("Settings", "UpdateHost", "", &value);
    settings->destroy();
    const std::string text = value.get() ? value.get() : "";
    if (text.empty())
        return false;
    if (!parseHostPort(text, host, port)) {
        mCore->logMsg("refresher", 0, "Invalid update host \"%s\"", text.c_str());
        return false;
    }
    return true;
}

// Thread entry; self is the plug-in object given to ThreadWrapper::start.
void Refresher::onCheckUpdatesThread(void* self)
{
    static_cast<Refresher*>(self)->checkUpdates();
}

void Refresher::onCheckUpdatesGuiThread(unsigned long long self)
{
    reinterpret_cast<Refresher*>(self)->checkUpdatesGui();
}

int Refresher::onStart()
{
    // Without a configured update host nothing is asked at all.
    if (!loadHost())
        return 0;
    // On a thread of its own, so a slow host does not hold up the start.
    ThreadWrapper::start(&Refresher::onCheckUpdatesThread, this);
    return 0;
}

// Can run from an event handled inside downloadFile. The null pointer then tells checkUpdatesGui
// to stop.
int Refresher::onClose()
{
    delete mMgr;
    mMgr = nullptr;
    return 0;
}

bool Refresher::updatesReady()
{
    if (host.empty() || !mCore)
        return false;
    return updateAvailable(ask("ZV_UPDATE=1"));
}

// Sends one query with the installed version. A reply that was cut short is logged, and the lines
// that did arrive are still returned. Needs mCore, which updatesReady tests before either use.
std::vector<std::string> Refresher::ask(const std::string& until)
{
    ReplyRead read;
    std::vector<std::string> lines = getResponse(host, port, updateQuery(mCore->zarvoVersion()), until, &read);
    const std::string cut = replyCutText(read);
    if (!cut.empty())
        mCore->logMsg("refresher", 0, "Update check on %s:%u: %s", host.c_str(), unsigned(port), cut.c_str());
    return lines;
}

// Worker thread; the dialogs have to wait for the GUI thread. Without a GUI the host is not asked.
void Refresher::checkUpdates()
{
    if (mGui && updatesReady())
        mGui->runInGuiThread(&Refresher::onCheckUpdatesGuiThread, reinterpret_cast<unsigned long long>(this), false);
}

void Refresher::checkUpdatesGui()
{
    if (!mMgr)
        mMgr = new Mgr();
    // A second query: the first only settled whether there is an update, this one fetches the
    // version to show.
    const std::string fresh = newVersion(ask("ZV_UPDATE_VER="));
    std::string installed = mCore->zarvoVersion();
    installed = installed.size() > 4 ? installed.substr(0, installed.size() - 4) : std::string();

    QMessageBox question(QMessageBox::Question, "Updates",
                         QString("There is a new version of Zarvo software available (%1). You have (%2).\nDo you want "
                                 "to download it ?")
                             .arg(QString::fromStdString(fresh), QString::fromStdString(installed)),
                         QMessageBox::Yes | QMessageBox::No);
    // The texts come from the network: never read as markup.
    question.setTextFormat(Qt::PlainText);
    // Pressing Enter declines.
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes)
        return;

    QString dir = downloadDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) : downloadDir;
    const QString target = QDir::toNativeSeparators(dir + "/zarvo.dmg");
    // The port is written only when it is not 80, as in ":8080".
    const QString hostPart = QString::fromStdString(host) + (port == 80 ? QString() : QString(":%1").arg(port));
    const QString url = "http://" + hostPart + "/download/zarvo.dmg";
    if (!mMgr->downloadFile(url, target, true)) {
        // Deleted meanwhile: the program is ending.
        if (!mMgr)
            return;
        mCore->logMsg("refresher", 0, "%s from %s: %s", qPrintable(mMgr->lastError()), qPrintable(url),
                      qPrintable(mMgr->lastDetail()));
        // The other failures stay in the log; a server that sends the download elsewhere is
        // told to the user, who asked for it.
        if (mMgr->redirectRefused()) {
            const QString text = QString("%1 from %2: %3").arg(mMgr->lastError(), url, mMgr->lastDetail());
            // The closure holds its own copy of the text and does not depend on this function's
            // locals.
            zvwin::reportJobEnd(mCore, "refresher", text, [text] {
                QMessageBox refused(QMessageBox::Warning, "Update", text, QMessageBox::Ok);
                refused.setTextFormat(Qt::PlainText);
                refused.exec();
            });
        }
        return;
    }

    const QString text = QString("Update was successfuly downloaded. Please install it.\n%1").arg(target);
    zvwin::reportJobEnd(mCore, "refresher", text, [text] {
        QMessageBox info(QMessageBox::NoIcon, "Update", text, QMessageBox::Ok);
        info.setTextFormat(Qt::PlainText);
        info.exec();
    });
    if (diskImageLayer)
        diskImageLayer(target);
    // A hook that is set replaces the core's exit. This point is reached only after a complete
    // download.
    if (exitProgram)
        exitProgram();
    else
        mCore->exitZarvo();
}

} // namespace PluginRefresher

REFRESHER_EXPORT zv::IZvPlugin* zvGetPlugin()
{
    return &PluginRefresher::plugin;
}
