// The pictures of the user manual: the graphical program with a user beside it who does what
// the manual tells, one window after another, and grabs each window at work. Run by hand
// whenever a window changes, with the plug-ins of the first-run "zarvo.ini" of scripts/run.sh,
// its Hwlibs line naming the build's simulated hardware library
// (build/tests/core/devices/hwlibs/zvsimhw.so), and logs and settings moved out of build/bin by
// LogsDir and ConfigsDir:
//
//   ZVSIMHW_DEVICES=mpx2,tpx3 ZV_SHOTS_DIR=docs/img QT_QPA_PLATFORM=offscreen \
//       build/bin/zv_manual_shots -i /tmp/shots/zarvo.ini
//
// ZV_SHOTS names the pictures to make ("device-window;clustering"; every scene when unset): the
// scenes below, then (only when named) any other entry of the selected device's Tools menu,
// grabbed as it opens. Every step waits for what it needs with a bound and says on standard
// output what it did or missed; message boxes that come are named there and closed. The scenes
// leave their files ("shots-*") beside the pictures: remove them.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QAbstractItemView>
#include <QFileDialog>
#include <QGroupBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QSpinBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSet>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "qfancytabwidget.h"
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

QString outDir() { return qEnvironmentVariable("ZV_SHOTS_DIR", "."); }

bool wanted(const QString& name)
{
    const QStringList names = qEnvironmentVariable("ZV_SHOTS").split(';', Qt::SkipEmptyParts);
    return names.isEmpty() || names.contains(name);
}

// The pictures the scenes made, which the walk through the Tools menu leaves alone.
QSet<QString> gMade;

// Small enough to keep in the repository: at most 900 pixels wide, in 256 colours.
bool save(QWidget* window, const QString& name)
{
    QImage image = window->grab().toImage();
    if (image.width() > 900)
        image = image.scaledToWidth(900, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
    const QString path = QDir(outDir()).filePath(name + ".png");
    const bool ok = image.save(path, "PNG", 9);
    gMade.insert(name);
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

template <class T>
T* visibleChild(QWidget* parent, const QString& text)
{
    if (!parent)
        return nullptr;
    for (T* child : parent->findChildren<T*>())
        if (child->isVisible() && child->text() == text)
            return child;
    return nullptr;
}

void after(int ms, std::function<void()> step) { QTimer::singleShot(ms, QCoreApplication::instance(), step); }

// The steps of a scene, run one after another; each is polled every 100 ms until it is done or
// its time is up, which is said and ends the scene.
struct Step {
    QString what;
    int seconds;
    std::function<bool()> done;
};

void runSteps(QList<Step> steps, std::function<void()> then)
{
    if (steps.isEmpty()) {
        then();
        return;
    }
    const Step step = steps.takeFirst();
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* waited = new int(0);
    QObject::connect(timer, &QTimer::timeout, [=] {
        const bool done = step.done();
        if (!done && ++*waited < step.seconds * 10)
            return;
        timer->stop();
        timer->deleteLater();
        delete waited;
        std::printf("  %s: %s\n", done ? "done" : "TIME UP", step.what.toUtf8().constData());
        if (done)
            runSteps(steps, then);
        else
            then();
    });
    timer->start(100);
}

// A message box that comes is named and closed, by a timer of its own (a step that opened it
// waits inside it): a scene never waits behind one.
void closeMessageBoxes()
{
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                std::printf("  message \"%s\": %s\n", box->windowTitle().toUtf8().constData(),
                            box->text().toUtf8().constData());
                box->done(QMessageBox::Ok);
            }
    });
    timer->start(300);
}

QFancyTabWidget* deviceTabs(QMainWindow* main)
{
    for (QWidget* w : main->findChildren<QWidget*>())
        if (w->inherits("QFancyTabWidget"))
            return static_cast<QFancyTabWidget*>(w);
    return nullptr;
}

// Selects the device whose tab text starts with name.
bool selectDevice(QMainWindow* main, const QString& name)
{
    QFancyTabWidget* tabs = deviceTabs(main);
    if (!tabs)
        return false;
    for (int i = 0; i < tabs->tabBar->count(); ++i)
        if (tabs->tabBar->tabText(i).startsWith(name)) {
            QMetaObject::invokeMethod(tabs, "setCurrentIndex", Q_ARG(int, i));
            return true;
        }
    return false;
}

Step select(QMainWindow* main, const QString& name)
{
    return {"select " + name, 5, [=] { return selectDevice(main, name); }};
}

QWidget* currentPage(QMainWindow* main)
{
    QFancyTabWidget* tabs = deviceTabs(main);
    return tabs ? tabs->widget(tabs->currentIndex()) : nullptr;
}

// A menu of the menu bar, which the device window swaps for the selected device's.
QMenu* barMenu(QMainWindow* main, const QString& title)
{
    for (QAction* a : main->menuBar()->actions())
        if (a->menu() && a->menu()->title() == title)
            return a->menu();
    return nullptr;
}

// An entry of a menu of the selected device, of its submenus too.
QAction* menuEntry(QMenu* menu, const QString& text)
{
    if (!menu)
        return nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (QAction* inner = a->menu() ? menuEntry(a->menu(), text) : nullptr)
            return inner;
    }
    return nullptr;
}

QAction* toolsEntry(QMainWindow* main, const QString& text) { return menuEntry(barMenu(main, "Tools"), text); }

// Opens an entry of the Tools menu of the selected device and keeps the window that came in
// *window.
Step openEntry(QMainWindow* main, const QString& entry, QWidget** window)
{
    auto* before = new QSet<QWidget*>();
    auto* triggered = new bool(false);
    return {"open \"" + entry + "\"", 10, [=] {
                if (!*triggered) {
                    QAction* action = toolsEntry(main, entry);
                    if (!action)
                        return false;
                    *before = shownWindows();
                    *triggered = true;
                    action->trigger();
                    return false;
                }
                for (QWidget* w : shownWindows())
                    if (!before->contains(w) && (!*window || w->width() * w->height() >
                                                                 (*window)->width() * (*window)->height()))
                        *window = w;
                return *window != nullptr;
            }};
}

Step waitFor(int ms)
{
    auto* start = new qint64(-1);
    return {QString("wait %1 ms").arg(ms), ms / 1000 + 5, [=] {
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                if (*start < 0)
                    *start = now;
                return now - *start >= ms;
            }};
}

Step click(std::function<QWidget*()> where, const QString& text)
{
    return {"click \"" + text + "\"", 10, [=] {
                auto* button = visibleChild<QAbstractButton>(where(), text);
                if (!button || !button->isEnabled())
                    return false;
                // Later, so that a dialog it opens does not hold this step.
                QTimer::singleShot(0, button, &QAbstractButton::click);
                return true;
            }};
}

Step closeWindow(std::function<QWidget*()> window)
{
    return {"close", 1, [=] { return window()->close() || true; }};
}

// Ticks "Auto range:" of the device's Image Properties panel.
Step tickAutoRange(std::function<QWidget*()> page)
{
    return {"tick Auto range:", 5, [=] {
                auto* box = visibleChild<QCheckBox>(page(), "Auto range:");
                if (box)
                    box->setChecked(true);
                return box != nullptr;
            }};
}

// Sets the spin box that stands right of the label with this text in its grid.
Step setSpin(std::function<QWidget*()> where, const QString& label, int value)
{
    return {QString("%1 %2").arg(label).arg(value), 5, [=] {
                for (QLabel* l : where()->findChildren<QLabel*>())
                    if (l->isVisible() && l->text() == label && l->buddy()) {
                        QMetaObject::invokeMethod(l->buddy(), "setValue", Q_ARG(int, value));
                        return true;
                    }
                for (QLabel* l : where()->findChildren<QLabel*>()) {
                    if (!l->isVisible() || l->text() != label || !l->parentWidget() || !l->parentWidget()->layout())
                        continue;
                    auto* grid = qobject_cast<QGridLayout*>(l->parentWidget()->layout());
                    int index = grid ? grid->indexOf(l) : -1, row = 0, column = 0, rs = 0, cs = 0;
                    if (index < 0)
                        continue;
                    grid->getItemPosition(index, &row, &column, &rs, &cs);
                    QLayoutItem* item = grid->itemAtPosition(row, column + 1);
                    if (auto* spin = item ? qobject_cast<QSpinBox*>(item->widget()) : nullptr) {
                        spin->setValue(value);
                        return true;
                    }
                }
                return false;
            }};
}

Step grab(std::function<QWidget*()> what, const QString& name)
{
    return {"grab " + name, 5, [=] {
                QWidget* w = what();
                return w && save(w, name);
            }};
}

// Answers the file dialog that comes with path.
Step answerFileDialog(const QString& path)
{
    return {"file dialog: " + path, 10, [=] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
                        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                            name->setText(path);
                        else
                            dialog->selectFile(path);
                        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                        return true;
                    }
                return false;
            }};
}

// A pixel file of a Timepix3 run under a beam: clusters of one to four pixels around the
// middle of the chip, their ToT falling off from the first pixel.
QString clusterFile()
{
    const QString path = QDir(outDir()).filePath("shots-replay.t3pa");
    std::ofstream rows(path.toStdString());
    rows << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    std::mt19937 rng(5);
    std::normal_distribution<double> radius(60, 25);
    std::uniform_real_distribution<double> angle(0, 6.283185);
    std::uniform_int_distribution<int> size(1, 4), tot(20, 300);
    uint64_t toa = 1000, n = 0;
    for (int c = 0; c < 60000; ++c) {
        const double r = radius(rng), a = angle(rng);
        const int x = std::min(254, std::max(0, int(128 + r * std::cos(a))));
        const int y = std::min(254, std::max(0, int(128 + r * std::sin(a))));
        const int s = size(rng), t = tot(rng);
        const int cells[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (int k = 0; k < s; ++k)
            rows << n++ << '\t' << (y + cells[k][1]) * 256 + x + cells[k][0] << '\t' << toa + k << '\t'
                 << std::max(1, t >> k) << "\t0\t0\n";
        toa += 400;
    }
    return path;
}

// The scenes, in the order of the manual.
QList<std::function<QList<Step>(QMainWindow*)>> scenes()
{
    QList<std::function<QList<Step>(QMainWindow*)>> list;
    // The device window on the Medipix2/Timepix detector, auto range ticked, after a run.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("device-window"))
            return {};
        auto page = [main] { return currentPage(main); };
        return {select(main, "FileDevice"),
                {"choose the sample tracks_0.txt", 5,
                 [page] {
                     for (QComboBox* box : page()->findChildren<QComboBox*>())
                         if (box->isVisible())
                             for (int i = 0; i < box->count(); ++i)
                                 if (box->itemText(i).contains("tracks_0")) {
                                     box->setCurrentIndex(i);
                                     return true;
                                 }
                     return false;
                 }},
                tickAutoRange(page),
                click(page, "Start"), waitFor(1500),
                {"resize", 1, [main] { main->resize(1000, 720); return true; }},
                grab([main] { return main; }, "device-window")};
    };
    // The Medipix2/Timepix detector at its first start: its message, and a run's frame.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("first-start"))
            return {};
        auto page = [main] { return currentPage(main); };
        return {select(main, "SimMpx2"),
                tickAutoRange(page),
                {"one frame", 5,
                 [page] {
                     for (QWidget* w : page()->findChildren<QWidget*>("spCount"))
                         if (w->isVisible())
                             return QMetaObject::invokeMethod(w, "setValue", Q_ARG(int, 1));
                     return false;
                 }},
                click(page, "Start"), waitFor(1500), grab([main] { return main; }, "first-start")};
    };
    // The threshold scan of the Medipix2/Timepix detector, its curve after the scan.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("threshold-scan"))
            return {};
        auto** window = new QWidget*(nullptr);
        auto view = [window] { return *window; };
        return {select(main, "SimMpx2"),
                openEntry(main, "Threshold Scan", window), click(view, "Start"),
                {"the scan ends", 120, [view] { return visibleChild<QAbstractButton>(view(), "Start") != nullptr; }},
                waitFor(500), grab(view, "threshold-scan"),
                closeWindow(view)};
    };
    // The equalization of the Medipix2/Timepix detector, then its result saved.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("equalization"))
            return {};
        auto** window = new QWidget*(nullptr);
        auto view = [window] { return *window; };
        const QString config = QDir(outDir()).filePath("shots-equalized.xml");
        return {select(main, "SimMpx2"),
                openEntry(main, "Equalization", window),
                // A short run that the simulated chip gets through: no FBK optimization, no
                // threshold adjustment, a coarse scan over a fixed range.
                {"short settings", 5,
                 [view] {
                     int found = 0;
                     for (QGroupBox* box : view()->findChildren<QGroupBox*>())
                         if (box->isVisible() && (box->title() == "FBK Optimization" ||
                                                  box->title() == "Threshold Adjustement")) {
                             box->setChecked(false);
                             ++found;
                         }
                     if (auto* range = visibleChild<QCheckBox>(view(), "Auto range")) {
                         range->setChecked(false);
                         ++found;
                     }
                     return found == 3;
                 }},
                setSpin(view, "From:", 100), setSpin(view, "To:", 400), setSpin(view, "Step:", 8),
                setSpin(view, "Spacing:", 2),
                click(view, "Start"), waitFor(1000),
                {"the equalization ends", 240,
                 [view] {
                     auto* start = visibleChild<QAbstractButton>(view(), "Start");
                     return start && start->isEnabled();
                 }},
                waitFor(500), grab(view, "equalization"),
                closeWindow(view),
                {"File > Save Config...", 5,
                 [main] {
                     QAction* a = menuEntry(barMenu(main, "File"), "Save Config...");
                     if (!a || !a->isEnabled())
                         return false;
                     QTimer::singleShot(0, a, &QAction::trigger);
                     return true;
                 }},
                answerFileDialog(config),
                {"the configuration file", 10, [config] { return QFileInfo(config).size() > 0; }}};
    };
    // The clustering of the Timepix3 detector: a run, then a recorded run replayed.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("clustering"))
            return {};
        auto** window = new QWidget*(nullptr);
        auto view = [window] { return *window; };
        const QString spectra = QDir(outDir()).filePath("shots-spectra.txt");
        return {select(main, "SimTpx3"),
                openEntry(main, "Clustering", window),
                {"resize", 1, [view] { view()->resize(1100, 700); return true; }},
                click(view, "Start"), waitFor(4000),
                {"stopped", 10,
                 [view] {
                     if (auto* stop = visibleChild<QAbstractButton>(view(), "Stop"))
                         stop->click();
                     return visibleChild<QAbstractButton>(view(), "Start") != nullptr;
                 }},
                grab(view, "clustering-run"), click(view, "Replay data..."), answerFileDialog(clusterFile()),
                waitFor(1000),
                {"the replay ends", 120,
                 [view] { return visibleChild<QAbstractButton>(view(), "Replay data...") != nullptr; }},
                waitFor(1000), grab(view, "clustering"), click(view, "Save All"), answerFileDialog(spectra),
                {"the spectra files", 10, [spectra] {
                     return QFileInfo(QString(spectra).replace(".txt", "_glb_clsize.txt")).size() > 0;
                 }}};
    };
    // The Frame Viewer on the sample folder, the X-ray shadow frame shown at its range.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("frame-viewer"))
            return {};
        auto** window = new QWidget*(nullptr);
        auto view = [window] { return *window; };
        const QString samples = QDir(QCoreApplication::applicationDirPath()).filePath("samples");
        auto chooseIn = [view](const char* name, std::function<bool(QAbstractItemView*)> choose) {
            for (QAbstractItemView* v : view()->findChildren<QAbstractItemView*>(name))
                if (v->isVisible() && v->model())
                    return choose(v);
            return false;
        };
        return {openEntry(main, "Frame Viewer", window),
                {"the folder " + samples, 10,
                 [chooseIn, samples] {
                     return chooseIn("tvFolders", [samples](QAbstractItemView* v) {
                         auto* model = qobject_cast<QFileSystemModel*>(v->model());
                         const QModelIndex at = model ? model->index(samples) : QModelIndex();
                         if (!at.isValid())
                             return false;
                         v->setCurrentIndex(at);
                         v->scrollTo(at);
                         return true;
                     });
                 }},
                {"the file xray_shadow.txt", 10,
                 [chooseIn] {
                     return chooseIn("lvFiles", [](QAbstractItemView* v) {
                         for (int row = 0; row < v->model()->rowCount(); ++row) {
                             const QModelIndex at = v->model()->index(row, 0);
                             if (at.data().toString() == "xray_shadow.txt") {
                                 v->setCurrentIndex(at);
                                 return true;
                             }
                         }
                         return false;
                     });
                 }},
                waitFor(2000),
                {"auto range Min-Max", 5,
                 [view] {
                     for (QToolButton* b : view()->findChildren<QToolButton*>())
                         if (b->isVisible() && b->menu())
                             if (QAction* a = menuEntry(b->menu(), "Min-Max")) {
                                 a->trigger();
                                 return true;
                             }
                     return false;
                 }},
                waitFor(1000), grab(view, "frame-viewer"),
                closeWindow(view)};
    };
    // Zarvo Basic on the Medipix2/Timepix detector, after an image.
    list << [](QMainWindow* main) -> QList<Step> {
        if (!wanted("zarvo-basic"))
            return {};
        auto** window = new QWidget*(nullptr);
        auto view = [window] { return *window; };
        return {select(main, "SimMpx2"),
                openEntry(main, "Zarvo Basic", window), waitFor(1500), click(view, "Image"), waitFor(2000),
                grab(view, "zarvo-basic")};
    };
    return list;
}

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

void runScenes(QMainWindow* main, QList<std::function<QList<Step>(QMainWindow*)>> left)
{
    if (left.isEmpty()) {
        QList<QAction*> tools;
        if (QMenu* menu = barMenu(main, "Tools")) {
            std::printf("Tools menu:\n");
            listMenu(menu, "  ");
            tools = menu->actions();
        }
        QList<QAction*> entries;
        if (!qEnvironmentVariable("ZV_SHOTS").isEmpty())
            for (QAction* a : tools)
                if (!a->isSeparator() && !a->menu() && wanted(slug(a->text())) && !gMade.contains(slug(a->text())))
                    entries << a;
        grabEntries(main, entries);
        return;
    }
    const auto scene = left.takeFirst();
    runSteps(scene(main), [main, left] { runScenes(main, left); });
}

void startShots()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* waited = new int(0);
    QObject::connect(timer, &QTimer::timeout, [timer, waited] {
        QMainWindow* main = deviceWindow();
        if (!main) {
            if (++*waited > 300) {
                std::printf("no device window after 60 s; the windows shown:\n");
                for (QWidget* w : shownWindows())
                    std::printf("  %s \"%s\"\n", w->metaObject()->className(), w->windowTitle().toUtf8().constData());
                QCoreApplication::exit(1);
            }
            return;
        }
        timer->stop();
        closeMessageBoxes();
        // Let the plug-ins finish their menus.
        after(3000, [main] {
            main->resize(1000, 720);
            runScenes(main, scenes());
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
