// The pictures of the user manual: the graphical program on the file-replay device, with a
// user beside it that starts a replay of the selected sample, grabs the device window, opens
// entries of its Tools menu one after another and grabs the window each opens, then quits.
// Run by hand whenever a window changes, with the plug-ins of the first-run "zarvo.ini" of
// scripts/run.sh (logs and settings moved out of build/bin by LogsDir and ConfigsDir):
//
//   ZV_SHOTS_DIR=docs/img QT_QPA_PLATFORM=offscreen build/bin/zv_manual_shots -i /tmp/shots/zarvo.ini
//
// ZV_SHOTS names the entries to grab ("Frame Viewer;Clustering"; every entry when unset). The
// entries of the Tools menu and of the buttons' menus are listed on standard output.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "zarvopro.h"

namespace {

QString slug(QString name)
{
    name = name.toLower();
    for (QChar& c : name)
        if (!c.isLetterOrNumber())
            c = '-';
    while (name.contains("--"))
        name.replace("--", "-");
    return name;
}

// Small enough to keep in the repository: at most 900 pixels wide, in 256 colours.
bool save(QWidget* window, const QString& name)
{
    QImage image = window->grab().toImage();
    if (image.width() > 900)
        image = image.scaledToWidth(900, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    const QString path = QDir(qEnvironmentVariable("ZV_SHOTS_DIR", ".")).filePath(name + ".png");
    const bool ok = image.save(path, "PNG", 9);
    std::printf("%s %s\n", ok ? "wrote" : "CANNOT WRITE", path.toUtf8().constData());
    return ok;
}

void listMenu(QMenu* menu, const QString& indent)
{
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        std::printf("%s%s\n", indent.toUtf8().constData(), action->text().toUtf8().constData());
        if (action->menu())
            listMenu(action->menu(), indent + "  ");
    }
}

QMainWindow* deviceWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<QMainWindow*>(w);
        if (!main || !main->isVisible())
            continue;
        for (QMenu* menu : main->findChildren<QMenu*>())
            if (menu->title() == "Tools" && !menu->actions().isEmpty())
                return main;
    }
    return nullptr;
}

QSet<QWidget*> shownWindows()
{
    QSet<QWidget*> set;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            set.insert(w);
    return set;
}

void after(int ms, std::function<void()> step) { QTimer::singleShot(ms, QCoreApplication::instance(), step); }

void grabEntries(QMainWindow* main, QList<QAction*> entries)
{
    if (entries.isEmpty()) {
        QCoreApplication::exit(0);
        return;
    }
    QAction* entry = entries.takeFirst();
    const QString name = entry->text();
    const QSet<QWidget*> before = shownWindows();
    entry->trigger();
    after(2500, [main, entries, name, before] {
        QWidget* opened = nullptr;
        for (QWidget* w : shownWindows())
            if (!before.contains(w) && (!opened || w->width() * w->height() > opened->width() * opened->height()))
                opened = w;
        if (opened) {
            save(opened, slug(name));
            opened->close();
        } else {
            std::printf("no window came for %s\n", name.toUtf8().constData());
        }
        after(500, [main, entries] { grabEntries(main, entries); });
    });
}

void startShots()
{
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* waited = new int(0);
    QObject::connect(timer, &QTimer::timeout, [timer, waited] {
        QMainWindow* main = deviceWindow();
        if (!main) {
            if (++*waited > 300) {
                std::printf("no device window after 60 s\n");
                QCoreApplication::exit(1);
            }
            return;
        }
        timer->stop();
        // A replay of the selected sample frames, so that the display shows data.
        for (QAbstractButton* button : main->findChildren<QAbstractButton*>())
            if (button->text() == "Start" && button->isVisible()) {
                button->click();
                break;
            }
        // Let the plug-ins finish their menus and frames reach the display.
        after(4000, [main] {
            main->resize(1000, 720);
            save(main, "device-window");
            QList<QAction*> tools;
            for (QMenu* menu : main->findChildren<QMenu*>())
                if (menu->title() == "Tools") {
                    std::printf("Tools menu:\n");
                    listMenu(menu, "  ");
                    tools = menu->actions();
                }
            for (QToolButton* button : main->findChildren<QToolButton*>())
                if (button->menu()) {
                    std::printf("menu of the button \"%s\":\n", button->text().toUtf8().constData());
                    listMenu(button->menu(), "  ");
                }
            const QStringList wanted = qEnvironmentVariable("ZV_SHOTS").split(';', Qt::SkipEmptyParts);
            QList<QAction*> entries;
            for (QAction* a : tools)
                if (!a->isSeparator() && !a->menu() && (wanted.isEmpty() || wanted.contains(a->text())))
                    entries << a;
            grabEntries(main, entries);
        });
    });
    timer->start(200);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startShots)

int main(int argc, char** argv)
{
    const QByteArray lock = QDir::temp().filePath("zv_manual_shots.lock").toUtf8();
    return ZarvoPro::runZarvoPro(argc, argv, lock.constData());
}
