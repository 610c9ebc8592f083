// Packs the logs folder with "zip" and posts the archive to the configured log-upload address
// as multipart/form-data; the outcome goes to a "Send Logs" box.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QProgressDialog;

namespace zv {
class IZarvo;
}

namespace PluginChronicle {

// "%04d%02d%02d_%02d%02d%02d" of the local time now.
QString getFileTime();

class LogSender : public QObject {
public:
    explicit LogSender(QObject* parent = nullptr);
    ~LogSender() override;
    // The whole send; returns whether the logs were sent. The archive is made in a private
    // temporary folder that is removed afterwards. An empty url, a "zip" that does not start
    // or fails, a failed transfer and a send while another runs all end in the warning.
    bool sendLogFiles(const QString& logsDir, const QString& url, bool showBox = true);
    bool uploadZipFile(const QString& archive, const QString& url, bool showProgress);
    QByteArray createBody(const QString& archive, const QString& url);
    QString lastError() const { return mLastError; }
    // The program packing the logs ("zip" found through PATH unless set).
    QString zipProgram = "zip";
    // The core the send runs in: once its exit has begun the outcome is logged, not boxed.
    zv::IZarvo* core = nullptr;

private:
    void transferProgress(qint64 done, qint64 total);
    QNetworkAccessManager* mNet;
    QPointer<QNetworkReply> mReply;
    QPointer<QProgressDialog> mProgress;
    QString mLastError;
};

} // namespace PluginChronicle
