/*
 * Packs a log folder with an external zip program into a temporary archive and posts that archive
 * as a multipart form. Both steps block the caller but keep handling events, so windows stay alive
 * and the program's exit can break off either one. Because events run meanwhile, a second request
 * can arrive during the first; a process-wide flag turns it away. Failures leave their reason in
 * mLastError.
 */
#include "logsender.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>

#include "windowend.h"

namespace PluginChronicle {

namespace {
// Shared by all senders of the process: a flag inside the object would not stop a second LogSender
// from starting.
std::atomic<bool> gSending{false};
}

QString getFileTime()
{
    // Local time in a form fit for file names, such as 20240131_154500, which also sorts by age.
    return QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
}

LogSender::LogSender(QObject* parent)
    : QObject(parent), mNet(new QNetworkAccessManager(this)), mProgress(new QProgressDialog(QApplication::activeWindow()))
{
    mProgress->setWindowTitle("Send Logs");
    mProgress->setLabelText("Sending logs ...");
    // A new QProgressDialog shows itself after a short delay; the reset stops that timer, so the
    // dialog stays away until progress is reported.
    mProgress->reset();
    mProgress->hide();
}

LogSender::~LogSender()
{
    // The dialog's parent is the window active at construction, or none, and not this object, so
    // it would outlive the sender without this.
    delete mProgress;
}

// An empty result means failure, with the reason in mLastError; a body that was built is never
// empty, since it has at least its part headers.
QByteArray LogSender::createBody(const QString& archive, const QString& url)
{
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly)) {
        mLastError = "Input file not found";
        return {};
    }
    const QString path = QUrl(url).path();
    // The last part of the URL's path becomes the form's action: "/logs/upload.php" gives
    // "upload.php", and a path ending in a slash gives an empty action.
    const QString action = path.mid(path.lastIndexOf('/') + 1);
    QByteArray body;
    // The delimiter is two dashes and the boundary named in the request header of uploadZipFile;
    // change both together. The closing one has two more dashes at its end.
    body += "--margin\r\n";
    body += "Content-Disposition: form-data; name=\"action\"\r\n\r\n";
    body += action.toUtf8() + "\r\n";
    body += "--margin\r\n";
    body += "Content-Disposition: form-data; name=\"uploaded\"; filename=\"";
    body += QFileInfo(archive).fileName().toUtf8();
    body += "\"\r\n";
    body += "Content-Type: application/zip\r\n\r\n";
    body += file.readAll();
    body += "\r\n";
    body += "--margin--\r\n";
    return body;
}

void LogSender::transferProgress(qint64 done, qint64 total)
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

bool LogSender::uploadZipFile(const QString& archive, const QString& url, bool showProgress)
{
    const QByteArray body = createBody(archive, url);
    if (body.isEmpty())
        return false;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=margin");
    request.setHeader(QNetworkRequest::ContentLengthHeader, QByteArray::number(body.size()));
    QNetworkReply* reply = mNet->post(request, body);
    mReply = reply;
    if (showProgress && mProgress) {
        connect(reply, &QNetworkReply::uploadProgress, this, &LogSender::transferProgress);
        // Progress signals stop when an upload stalls, so Cancel must also abort directly and not
        // only through transferProgress.
        connect(mProgress, &QProgressDialog::canceled, this, [this] {
            if (mReply)
                mReply->abort();
        });
    }
    // The program's exit ends the upload.
    zvwin::TurnedLoop loop;
    while (!reply->isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        if (loop.endAsked() && !reply->isFinished())
            reply->abort();
    }
    if (mProgress)
        mProgress->hide();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP answer the status reads as 0, which is below 400, so the reply's own error
    // has to be tested as well.
    const bool ok = reply->error() == QNetworkReply::NoError && status < 400;
    if (!ok)
        mLastError = "Uploading file failed";
    // Cleared before the reply is given up for deletion, so a late Cancel finds null and not a
    // dead object.
    mReply = nullptr;
    reply->deleteLater();
    return ok;
}

bool LogSender::sendLogFiles(const QString& logsDir, const QString& url, bool showBox)
{
    bool sent = false;
    bool expected = false;
    // Takes the flag in one atomic step. A refused call must leave it set, as it belongs to the
    // send still running; the other branches clear it themselves, so a return added in between
    // would block every later send.
    if (!gSending.compare_exchange_strong(expected, true)) {
        mLastError = "Logs are being sent already";
    } else if (url.isEmpty()) {
        mLastError = "No log upload address configured";
        gSending = false;
    } else {
        // A private folder (owner only), removed with everything in it at the end.
        QTemporaryDir dir(QDir::tempPath() + "/zvlogs_XXXXXX");
        if (dir.isValid()) {
            QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            const QString archive = dir.path() + "/logs_" + getFileTime() + ".zip";
            qDebug() << logsDir << archive;
            QProcess zip;
            zip.setProcessChannelMode(QProcess::MergedChannels);
            // A folder named like an option would be read as one.
            const QString source = logsDir.startsWith('-') ? "./" + logsDir : logsDir;
            zip.start(zipProgram, {"-r", archive, source});
            if (!zip.waitForStarted(30000)) {
                mLastError = "Cannot start " + zipProgram;
            } else {
                zvwin::TurnedLoop loop;
                // Waits in slices of half a second and handles events between them. False can also
                // mean that the process is no longer running, hence the state check that follows.
                while (!zip.waitForFinished(500)) {
                    if (zip.state() == QProcess::NotRunning)
                        break;
                    QCoreApplication::processEvents();
                    if (loop.endAsked()) {
                        // A killed process does not count as a normal exit, so the check after the
                        // loop reports a failure instead of uploading a partial archive.
                        zip.kill();
                        zip.waitForFinished(2000);
                        break;
                    }
                    const QByteArray out = zip.readAll().trimmed();
                    if (!out.isEmpty())
                        qDebug() << out;
                }
                zip.closeWriteChannel();
                zip.readAll();
                if (zip.exitStatus() != QProcess::NormalExit || zip.exitCode() != 0)
                    mLastError = zipProgram + " failed";
                else
                    sent = uploadZipFile(archive, url, true);
            }
        } else {
            mLastError = "Cannot create a temporary folder";
        }
        // Released before the box is shown, so a message left open does not block the next send.
        gSending = false;
    }
    if (showBox) {
        const QString text = sent ? QStringLiteral("Logs sent.") : QStringLiteral("Sending logs failed.");
        // The values are captured by copy, so the function does not depend on this call's local
        // variables.
        zvwin::reportJobEnd(core, "chronicle", text, [sent, text] {
            QMessageBox box(sent ? QMessageBox::Information : QMessageBox::Warning, "Send Logs", text, QMessageBox::Ok);
            box.exec();
        });
    }
    return sent;
}

} // namespace PluginChronicle
