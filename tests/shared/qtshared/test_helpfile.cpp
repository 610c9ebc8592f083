// The manual behind every Help action: a missing, unreadable or unopenable file is named in a
// warning and in the log; a readable one goes to the desktop's viewer (replaced here, so that
// no viewer starts).
#include "helpfile.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Reads and closes the first message box within a few seconds; one still open after that
// fails the test and is closed, so the call that opened it returns.
class MessageReader
{
public:
    MessageReader()
    {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                title = box->windowTitle();
                text = box->text();
                ++seen;
                box->close();
            } else if (modal) {
                ADD_FAILURE() << "unexpected window " << modal->metaObject()->className();
                modal->close();
            } else if (clock_.elapsed() > 5000) {
                timer_.stop();
            }
        });
        timer_.start(20);
    }
    QString title, text;
    int seen = 0;

private:
    QTimer timer_;
    QElapsedTimer clock_;
};

// Puts a recording opener in place for one test and the desktop's back afterwards.
struct RecordingOpener {
    explicit RecordingOpener(bool answer)
    {
        setHelpUrlOpener([this, answer](const QUrl& url) {
            asked.push_back(url);
            return answer;
        });
    }
    ~RecordingOpener() { setHelpUrlOpener({}); }
    QList<QUrl> asked;
};

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

} // namespace

TEST(HelpFile, AddressIsALocalFileUnderTheAppDirectory)
{
    struct Case {
        const char* appDir;
        QString file;
    } cases[] = {
        {"/opt/zarvo", "/opt/zarvo/help/ZarvoPro.pdf"},
        // Characters that a text URL would read as a query, a fragment or an escape.
        {"/tmp/a b#c%20d?e", "/tmp/a b#c%20d?e/help/ZarvoPro.pdf"},
        {nullptr, "./help/ZarvoPro.pdf"},
    };
    for (const Case& c : cases) {
        const QUrl url = helpFileUrl(c.appDir);
        EXPECT_TRUE(url.isLocalFile()) << url.toString().toStdString();
        EXPECT_EQ(url.toLocalFile(), c.file);
    }
}

TEST(HelpFile, ProblemNamesTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString readable = writeFile(dir.filePath("help/ZarvoPro.pdf"), "%PDF-1.4\n");
    ASSERT_FALSE(readable.isEmpty());
    const QString folder = dir.filePath("folder/help/ZarvoPro.pdf");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString missing = dir.filePath("missing/help/ZarvoPro.pdf");

    EXPECT_EQ(helpFileProblem(readable), "");
    EXPECT_EQ(helpFileProblem(missing), "The help file " + missing + " was not found.");
    EXPECT_EQ(helpFileProblem(folder), "The help file " + folder + " cannot be read.");
}

TEST(HelpFile, FileWithoutReadPermissionCannotBeRead)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "run as root, which reads a file without read permission";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = writeFile(dir.filePath("help/ZarvoPro.pdf"), "%PDF-1.4\n");
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::WriteOwner));
    EXPECT_EQ(helpFileProblem(path), "The help file " + path + " cannot be read.");
}

// Every path that does not reach the viewer warns once with the file's name and logs the same
// text; a readable file is handed to the opener without a word.
TEST(HelpFile, OpenWarnsAndLogsOrAsksTheDesktop)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString readable = writeFile(dir.filePath("help/ZarvoPro.pdf"), "%PDF-1.4\n");
    ASSERT_FALSE(readable.isEmpty());
    const QString missing = dir.filePath("missing/help/ZarvoPro.pdf");

    struct Case {
        const char* what;
        QString path;
        bool viewerStarts;
        bool opened;
        int asked;
        QString message;
    } cases[] = {
        {"readable", readable, true, true, 1, ""},
        {"missing", missing, true, false, 0, "The help file " + missing + " was not found."},
        {"no viewer", readable, false, false, 1, "No program could be started to show the help file " + readable + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingOpener opener(c.viewerStarts);
        MessageReader reader;
        QStringList logged;
        const QUrl url = QUrl::fromLocalFile(c.path);
        const bool opened = openHelpFile(nullptr, url, [&logged](const QString& text) { logged << text; });
        EXPECT_EQ(opened, c.opened);
        ASSERT_EQ(opener.asked.size(), c.asked);
        if (c.asked)
            EXPECT_EQ(opener.asked.front(), url);
        if (c.message.isEmpty()) {
            EXPECT_EQ(reader.seen, 0);
            EXPECT_TRUE(logged.isEmpty());
        } else {
            EXPECT_EQ(reader.seen, 1);
            EXPECT_EQ(reader.title, "Help");
            EXPECT_EQ(reader.text, c.message);
            EXPECT_EQ(logged, QStringList{c.message});
        }
    }
}

// The desktop's launcher takes the file and ends without a viewer to hand it to: its failure,
// which comes after openHelpFile has returned, is told like a missing file, with the file's
// name; a launcher that succeeds says nothing.
TEST(HelpFile, LauncherWithoutAViewerNamesTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString readable = writeFile(dir.filePath("help/ZarvoPro.pdf"), "%PDF-1.4\n");
    ASSERT_FALSE(readable.isEmpty());
    const QString bin = dir.filePath("bin");
    const QString asked = dir.filePath("asked.txt");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + oldPath);
    const QUrl url = QUrl::fromLocalFile(readable);

    for (int exitCode : {3, 0}) {
        SCOPED_TRACE(exitCode);
        QFile::remove(asked);
        const QString script = writeFile(bin + "/xdg-open", QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1.part'\nmv '%1.part' '%1'\nexit %2\n")
                                                                .arg(asked)
                                                                .arg(exitCode)
                                                                .toUtf8());
        ASSERT_FALSE(script.isEmpty());
        ASSERT_TRUE(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        MessageReader reader;
        QStringList logged;
        EXPECT_TRUE(openHelpFile(nullptr, url, [&logged](const QString& text) { logged << text; }));
        // The launcher has run once it wrote what it was given; its end follows.
        QElapsedTimer clock;
        clock.start();
        auto launcherRuns = [] { return !qApp->findChildren<QProcess*>().isEmpty(); };
        while (clock.elapsed() < 10000 &&
               (!QFileInfo::exists(asked) || launcherRuns() || (exitCode != 0 && reader.seen == 0)))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(launcherRuns()) << "the launcher's end was taken in";
        QFile given(asked);
        ASSERT_TRUE(given.open(QIODevice::ReadOnly));
        EXPECT_EQ(QUrl(QString::fromUtf8(given.readAll())), url);
        if (exitCode == 0) {
            EXPECT_EQ(reader.seen, 0);
            EXPECT_TRUE(logged.isEmpty());
            continue;
        }
        const QString message = "No program could be started to show the help file " + readable + ".";
        EXPECT_EQ(reader.seen, 1);
        EXPECT_EQ(reader.text, message);
        EXPECT_EQ(logged, QStringList{message});
    }
    qputenv("PATH", oldPath);
}
