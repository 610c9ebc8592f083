#include "refresher.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include "threads.h"
#include "updatecheck.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

#define REFRESHER_EXPORT extern "C" __attribute__((visibility("default")))

namespace PluginRefresher {

namespace {
Refresher plugin;
}

Mgr::Mgr() : mNet(new QNetworkAccessManager(this)) {}

Mgr::~Mgr()
{
    delete mProgress;
}

void Mgr::transferProgress(qint64 done, qint64 total)
{
    if (!mProgress)
        return;
    mProgress->setMaximum(int(total));
    mProgress->setValue(int(done));
    if (mProgress->wasCanceled() && mReply) {
        mReply->abort();
        mProgress->setValue(mProgress->maximum());
    }
}

bool Mgr::downloadFile(const QString& url, const QString& target, bool showProgress)
{
    QNetworkRequest request{QUrl(url)};
    QNetworkReply* reply = mNet->get(request);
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
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    mProgress->hide();
    mProgress->deleteLater();
    mProgress = nullptr;
    mReply = nullptr;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        mLastError = "Downloading file failed";
        return false;
    }
    // Written beside the target and renamed over it at the end: a failed write leaves
    // neither a half file nor a lost old one.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(reply->readAll()) < 0 || !file.commit()) {
        mLastError = "Downloading file failed";
        return false;
    }
    return true;
}

int Refresher::initialize(zv::IZarvo* core)
{
    mCore = core;
    mGui = core ? core->gui() : nullptr;
    return 0;
}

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
    ThreadWrapper::start(&Refresher::onCheckUpdatesThread, this);
    return 0;
}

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
    return updateAvailable(getResponse(host, port, updateQuery(mCore->zarvoVersion())));
}

void Refresher::checkUpdates()
{
    if (mGui && updatesReady())
        mGui->runInGuiThread(&Refresher::onCheckUpdatesGuiThread, reinterpret_cast<unsigned long long>(this), false);
}

void Refresher::checkUpdatesGui()
{
    if (!mMgr)
        mMgr = new Mgr();
    const std::string fresh = newVersion(getResponse(host, port, updateQuery(mCore->zarvoVersion())));
    std::string installed = mCore->zarvoVersion();
    installed = installed.size() > 4 ? installed.substr(0, installed.size() - 4) : std::string();

    QMessageBox question(QMessageBox::Question, "Updates",
                         QString("There is a new version of Zarvo software available (%1). You have (%2).\nDo you want "
                                 "to download it ?")
                             .arg(QString::fromStdString(fresh), QString::fromStdString(installed)),
                         QMessageBox::Yes | QMessageBox::No);
    // The texts come from the network: never read as markup.
    question.setTextFormat(Qt::PlainText);
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes)
        return;

    QString dir = downloadDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) : downloadDir;
    const QString target = QDir::toNativeSeparators(dir + "/zarvo.dmg");
    const QString hostPart = QString::fromStdString(host) + (port == 80 ? QString() : QString(":%1").arg(port));
    if (!mMgr->downloadFile("http://" + hostPart + "/download/zarvo.dmg", target, true))
        return;

    QMessageBox info(QMessageBox::NoIcon, "Update",
                     QString("Update was successfuly downloaded. Please install it.\n%1").arg(target), QMessageBox::Ok);
    info.setTextFormat(Qt::PlainText);
    info.exec();
    if (diskImageLayer)
        diskImageLayer(target);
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
