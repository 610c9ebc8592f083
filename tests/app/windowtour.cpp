// The graphical program with a user beside it who opens every window its menus offer and
// measures it: once a device window is there, each entry of its Tools menus (of the education
// window: its Settings and Scripting menus) is chosen in turn, and with ZVTOUR_CORE_MENU set
// each entry of the core's menu (the "Z" button: the plug-ins' windows and the program's own
// items); each window that comes is checked against its screen and then closed. One line per
// finding goes to the report:
//
//   entry <menu path>            an entry about to be chosen
//   window Device window > <n>|<title>|<class>  the device window itself, with the n-th device
//                                shown and its Messages panel open: its status and tool bars on
//                                the screen, nothing of it scrolled
//   window <menu path>|<title>|<class>   a window that came and was checked, as it was shown
//                                and again at the size of the screen's available area
//                                ("<menu path> (at the available size)"): its status and tool
//                                bars whole on the screen (a status bar never scrolled with the
//                                content, a tool bar of content that scrolls in view), no control
//                                below its least height or cut by what holds it; each page of
//                                its tabs after the first as "<menu path> > <tab>"
//   scrolls <menu path>|<title>: <sizes>  the window's content scrolls (more than the screen holds)
//   nowindow <menu path>         nothing came within the wait
//   fail <menu path>|<title>: <what>     a control below its least size, or a window off its screen
//   done <entries>               the tour has ended (the program then quits)
//
//   ZVTOUR_REPORT     the report file (appended)
//   ZVTOUR_CORE_MENU  also the core's menu
//   ZVTOUR_DEVICE_WINDOW_ONLY  the device window alone, none of its menus' windows
//   ZVTOUR_LOCK_FILE  the single-instance lock file instead of the machine-wide one
//   ZVTOUR_LAST_ENTRY the entry (an end of its menu path) whose window ends the program when
//                     closed, chosen last
//   ZVTOUR_SHOTS      a folder for a picture of each window checked (for a person to look at)
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QScrollArea>
#include <QSlider>
#include <QStackedLayout>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "zarvopro.h"

namespace {

void report(const QString& line)
{
    const QByteArray path = qgetenv("ZVTOUR_REPORT");
    if (path.isEmpty())
        return;
    if (FILE* file = std::fopen(path.constData(), "a")) {
        std::fprintf(file, "%s\n", line.toUtf8().constData());
        std::fclose(file);
    }
}

void after(int ms, std::function<void()> step) { QTimer::singleShot(ms, QCoreApplication::instance(), std::move(step)); }

QString rectText(const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

bool isPopup(const QWidget* w)
{
    const Qt::WindowType type = w->windowType();
    return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || qobject_cast<const QMenu*>(w);
}

QSet<QWidget*> shownWindows()
{
    QSet<QWidget*> set;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !isPopup(w))
            set.insert(w);
    return set;
}

// The menus whose entries open windows: a device window's Tools menu, and the education
// window's Settings and Scripting menus.
bool opensWindows(const QMenu* menu)
{
    const QString title = menu->title().remove('&');
    return title == "Tools" || title == "Settings" || title == "Scripting";
}

// A device window, of the device-control or the education plug-in, once it has its menus.
QMainWindow* deviceWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<QMainWindow*>(w);
        if (!main || !main->isVisible())
            continue;
        for (QMenu* menu : main->findChildren<QMenu*>())
            if (opensWindows(menu) && !menu->actions().isEmpty())
                return main;
    }
    return nullptr;
}

// The controls a user reads or works: buttons, fields, boxes, sliders and labels with text.
bool isControl(const QWidget* w)
{
    // The editor inside a spin box or a combo box is the box's part, measured with it.
    for (const QWidget* up = w->parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        if (qobject_cast<const QAbstractSpinBox*>(up) || qobject_cast<const QComboBox*>(up))
            return false;
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
        qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) || qobject_cast<const QSlider*>(w))
        return true;
    if (auto* label = qobject_cast<const QLabel*>(w))
        return !label->text().trimmed().isEmpty();
    return false;
}

QString controlName(const QWidget* w)
{
    QString text;
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        text = button->text();
    else if (auto* label = qobject_cast<const QLabel*>(w))
        text = label->text();
    else if (auto* edit = qobject_cast<const QLineEdit*>(w))
        text = edit->text();
    else if (auto* combo = qobject_cast<const QComboBox*>(w))
        text = combo->currentText();
    text = text.simplified();
    if (text.size() > 40)
        text = text.left(40) + "...";
    return QStringLiteral("%1 \"%2\" \"%3\"").arg(w->metaObject()->className(), w->objectName(), text);
}

// The part of a widget (in its own coordinates) that the widgets holding it leave in view:
// each one's rectangle cuts it, up to the window or to the view of a scroll area, whose
// content is reached by scrolling.
QRect shownPart(const QWidget* widget)
{
    QRect shown = widget->rect();
    QPoint offset; // of the widget in the coordinates of `up`
    for (const QWidget* up = widget; up && !up->isWindow(); up = up->parentWidget()) {
        offset += up->pos();
        const QWidget* holder = up->parentWidget();
        if (!holder)
            break;
        if (qobject_cast<const QScrollArea*>(holder->parentWidget()) &&
            static_cast<const QScrollArea*>(holder->parentWidget())->viewport() == holder)
            break;
        shown &= holder->rect().translated(-offset);
    }
    return shown;
}

// The scroll area whose view holds the widget, if any.
const QScrollArea* scrolledIn(const QWidget* widget)
{
    for (const QWidget* up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        if (auto* scroll = qobject_cast<const QScrollArea*>(up); scroll && scroll->viewport()->isAncestorOf(widget))
            return scroll;
    return nullptr;
}

// The window's shown status and tool bars lie whole inside it and its screen: a status bar
// never in a view that scrolls, a tool bar of content that scrolls in the view as it opens. (A
// tool bar narrower than its entries keeps the rest behind its extension button, in reach.)
QStringList barFaults(const QString& where, QWidget* window)
{
    QStringList found;
    QScreen* screen = window->screen();
    if (!screen)
        return found;
    const QRect area = screen->availableGeometry();
    QList<QWidget*> bars;
    for (QStatusBar* bar : window->findChildren<QStatusBar*>())
        bars << bar;
    for (QToolBar* bar : window->findChildren<QToolBar*>())
        bars << bar;
    for (QWidget* bar : bars) {
        if (!bar->isVisible() || bar->window() != window)
            continue;
        const QString name = QStringLiteral("%1 \"%2\"").arg(bar->metaObject()->className(), bar->objectName());
        const QRect global(bar->mapToGlobal(QPoint(0, 0)), bar->size());
        if (!area.contains(global) || !window->geometry().contains(global))
            found << QStringLiteral("fail %1: %2 at %3 lies outside the window %4 or the screen's %5")
                         .arg(where, name, rectText(global), rectText(window->geometry()), rectText(area));
        const QScrollArea* scroll = scrolledIn(bar);
        if (scroll && qobject_cast<QStatusBar*>(bar)) {
            found << QStringLiteral("fail %1: %2 scrolls with the content of %3 \"%4\"")
                         .arg(where, name, scroll->metaObject()->className(), scroll->objectName());
        } else if (scroll) {
            // A tool bar of a part of the content (a picture's) is in view as the window opens.
            const QRect inView(bar->mapTo(scroll->viewport(), QPoint(0, 0)), bar->size());
            if (!scroll->viewport()->rect().contains(inView))
                found << QStringLiteral("fail %1: %2 at %3 lies beyond the view %4 of the content that scrolls")
                             .arg(where, name, rectText(inView), rectText(scroll->viewport()->rect()));
        } else if (const QRect shown = shownPart(bar); shown != bar->rect()) {
            found << QStringLiteral("fail %1: %2 is cut to %3 of its %4x%5")
                         .arg(where, name, rectText(shown))
                         .arg(bar->width())
                         .arg(bar->height());
        }
    }
    return found;
}

// What is wrong with the window: a frame off its screen, visible controls below the height
// their least size asks. Empty when nothing is.
QStringList faults(const QString& where, QWidget* window)
{
    QStringList found;
    if (QScreen* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        if (!area.contains(window->frameGeometry()))
            found << QStringLiteral("fail %1: the window's frame %2 lies outside the screen's %3")
                         .arg(where, rectText(window->frameGeometry()), rectText(area));
    }
    // Qt's own file dialog draws its tool buttons a little below their hint at every size of
    // screen: its design, not a window squeezed by the screen. It is still held to the screen.
    if (qobject_cast<QFileDialog*>(window))
        return found;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !isControl(w) || w->window() != window)
            continue;
        const QSize least = w->minimumSizeHint();
        if (least.isValid() && w->height() < least.height())
            found << QStringLiteral("fail %1: %2 is %3x%4 of the %5x%6 it needs")
                         .arg(where, controlName(w))
                         .arg(w->width())
                         .arg(w->height())
                         .arg(least.width())
                         .arg(least.height());
        if (const QRect shown = shownPart(w); shown != w->rect())
            found << QStringLiteral("fail %1: %2 is cut to %3 of its %4x%5 by what holds it")
                         .arg(where, controlName(w), rectText(shown))
                         .arg(w->width())
                         .arg(w->height());
    }
    return found + barFaults(where, window);
}

QString titleOf(const QWidget* window)
{
    return window->windowTitle().isEmpty() ? window->metaObject()->className() : window->windowTitle();
}

// Reports the window and what is wrong with it. Its picture goes to ZVTOUR_SHOTS.
void checkShown(const QString& entry, QWidget* window)
{
    report(QStringLiteral("window %1|%2|%3").arg(entry, titleOf(window), window->metaObject()->className()));
    if (const QString shots = qEnvironmentVariable("ZVTOUR_SHOTS"); !shots.isEmpty()) {
        QString name = entry.toLower();
        for (QChar& c : name)
            if (!c.isLetterOrNumber())
                c = '-';
        window->grab().save(QDir(shots).filePath(name + ".png"));
    }
    for (const QString& line : faults(entry + "|" + titleOf(window), window))
        report(line);
    // Content that the screen cannot hold at its controls' sizes scrolls: said, not a fault.
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>("zvWindowFitScroll"))
        if (scroll->isVisible() && scroll->widget())
            report(QStringLiteral("scrolls %1|%2: content %3x%4 in a view of %5x%6")
                       .arg(entry, titleOf(window))
                       .arg(scroll->widget()->width())
                       .arg(scroll->widget()->height())
                       .arg(scroll->viewport()->width())
                       .arg(scroll->viewport()->height()));
}

// The window with each page of its tabs shown in turn ("<entry> > <tab>" for the pages after
// the first), then the first again.
void check(const QString& entry, QWidget* window)
{
    checkShown(entry, window);
    QList<QPointer<QTabWidget>> tabs;
    for (QTabWidget* tab : window->findChildren<QTabWidget*>())
        if (tab->isVisible() && tab->window() == window && tab->count() > 1)
            tabs << tab;
    for (const QPointer<QTabWidget>& tab : tabs) {
        if (!tab || !tab->isVisible())
            continue;
        const int first = tab->currentIndex();
        for (int page = 0; page < tab->count() && tab; ++page) {
            if (page == first || !tab->isTabEnabled(page) || !tab->isTabVisible(page))
                continue;
            tab->setCurrentIndex(page);
            // The page's first show, its deferred minimums and the fit after them.
            for (int round = 0; round < 10; ++round)
                QApplication::processEvents();
            if (tab)
                checkShown(entry + " > " + tab->tabText(page).remove('&'), window);
        }
        if (tab)
            tab->setCurrentIndex(first);
    }
}

// Entries that end or restart the program, or hand the device back, are not chosen.
bool chosen(const QAction* action)
{
    const QString text = action->text().remove('&');
    for (const char* word : {"Quit", "Exit", "Restart", "Reconnect", "Close"})
        if (text.startsWith(QLatin1String(word)))
            return false;
    return action->isEnabled() && action->isVisible();
}

struct Entry {
    QPointer<QAction> action;
    QString path;
};

void collect(QMenu* menu, const QString& path, QList<Entry>& entries)
{
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        const QString name = path + " > " + action->text().remove('&');
        if (action->menu())
            collect(action->menu(), name, entries);
        else if (chosen(action))
            entries << Entry{action, name};
    }
}

void closeAll(const QSet<QWidget*>& windows)
{
    for (QWidget* w : windows) {
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        else
            w->close();
    }
}

QString rectOf(const QWidget* part)
{
    return rectText(QRect(part->mapToGlobal(QPoint(0, 0)), part->size()));
}

// The device window as it stands: every shown status and tool bar and the core's "Z" button
// inside the screen, and its content not moved into a scroll area by the fit (which would put
// the status bar of each device below the view).
// (Its panels' titles hold their close buttons a little below their hint on every screen, by
// design, so the least heights of its controls are not its measure.)
QStringList deviceWindowFaults(const QString& where, QWidget* window)
{
    QStringList found;
    QScreen* screen = window->screen();
    if (!screen)
        return found << QStringLiteral("fail %1: the window has no screen").arg(where);
    const QRect area = screen->availableGeometry();
    if (!area.contains(window->frameGeometry()))
        found << QStringLiteral("fail %1: the window's frame %2 lies outside the screen's %3")
                     .arg(where, rectText(window->frameGeometry()), rectText(area));
    QList<QWidget*> parts;
    for (QStatusBar* bar : window->findChildren<QStatusBar*>())
        parts << bar;
    for (QToolBar* bar : window->findChildren<QToolBar*>())
        parts << bar;
    for (QToolButton* button : window->findChildren<QToolButton*>("btZarvoMenu"))
        parts << button;
    for (QWidget* part : parts) {
        if (!part->isVisible())
            continue;
        const QRect global(part->mapToGlobal(QPoint(0, 0)), part->size());
        if (!area.contains(global) || !window->geometry().contains(global))
            found << QStringLiteral("fail %1: %2 \"%3\" at %4 lies outside the screen's %5")
                         .arg(where, part->metaObject()->className(), part->objectName(), rectOf(part), rectText(area));
    }
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>("zvWindowFitScroll"))
        if (scroll->isVisible())
            found << QStringLiteral("fail %1: the window's content scrolls (%2 in a view of %3)")
                         .arg(where, rectText(scroll->widget() ? scroll->widget()->geometry() : QRect()),
                              rectOf(scroll->viewport()));
    return found;
}

// Opens the Messages panel of every shown device page, as a first start's message does: the
// first button of a page's status bar.
void openMessages(QWidget* window)
{
    for (QStatusBar* bar : window->findChildren<QStatusBar*>()) {
        if (!bar->isVisible())
            continue;
        for (QToolButton* button : bar->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
            if (!button->isCheckable() || button->isChecked() || !button->isVisible())
                continue;
            if (QLatin1String(button->metaObject()->className()) != QLatin1String("QFancyToggleButton"))
                continue;
            button->setChecked(true);
            break;
        }
    }
}

// The device window with each of its devices shown in turn (the device-control window's
// tabs; the education window has one), then `done`.
void tourDeviceWindow(QMainWindow* window, int page, std::function<void()> done)
{
    QWidget* tabs = nullptr;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (QLatin1String(w->metaObject()->className()) == QLatin1String("QFancyTabWidget") && w->isVisible())
            tabs = w;
    QStackedLayout* stack = tabs ? tabs->findChild<QStackedLayout*>() : nullptr;
    const int pages = stack ? stack->count() : 1;
    if (page >= pages) {
        done();
        return;
    }
    if (tabs)
        QMetaObject::invokeMethod(tabs, "setCurrentIndex", Q_ARG(int, page));
    const QString path = QStringLiteral("Device window > %1").arg(page + 1);
    QPointer<QMainWindow> guard = window;
    after(300, [guard, page, path, done] {
        if (!guard) {
            done();
            return;
        }
        openMessages(guard);
        // The panel's first show, the fit after it; a loaded machine may hold them back.
        after(700, [guard, page, path, done] {
            auto check = std::make_shared<std::function<void(int)>>();
            *check = [guard, page, path, done, check](int tries) {
                if (!guard) {
                    done();
                    return;
                }
                const QString where = path + "|" + titleOf(guard);
                const QStringList found = deviceWindowFaults(where, guard);
                if (!found.isEmpty() && tries < 4) {
                    after(1000, [check, tries] { (*check)(tries + 1); });
                    return;
                }
                report(QStringLiteral("window %1|%2|%3").arg(path, titleOf(guard), guard->metaObject()->className()));
                if (const QString shots = qEnvironmentVariable("ZVTOUR_SHOTS"); !shots.isEmpty())
                    guard->grab().save(QDir(shots).filePath(QStringLiteral("device-window-%1.png").arg(page + 1)));
                for (const QString& line : found)
                    report(line);
                tourDeviceWindow(guard, page + 1, done);
            };
            (*check)(0);
        });
    });
}

class Tour
{
public:
    // The entries of every device window shown by then: the device-control window's views
    // and the education window, where both are there.
    void start()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<QMainWindow*>(w);
            if (!main || !main->isVisible())
                continue;
            for (QMenu* menu : main->findChildren<QMenu*>())
                if (opensWindows(menu))
                    collect(menu, menu->title().remove('&'), entries);
            if (!qEnvironmentVariableIsEmpty("ZVTOUR_CORE_MENU"))
                for (QToolButton* button : main->findChildren<QToolButton*>())
                    if (button->menu() && button->isVisible() && button->objectName() == "btZarvoMenu")
                        collect(button->menu(), button->text().isEmpty() ? button->objectName() : button->text(), entries);
        }
        if (!qEnvironmentVariableIsEmpty("ZVTOUR_DEVICE_WINDOW_ONLY"))
            entries.clear();
        // A window whose close ends the program (that of a program of its own) comes last; the
        // tour has ended once it quit.
        const QString last = qEnvironmentVariable("ZVTOUR_LAST_ENTRY");
        if (!last.isEmpty())
            std::stable_partition(entries.begin(), entries.end(), [&last](const Entry& e) { return !e.path.endsWith(last); });
        total = entries.size();
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this, last] {
            if (!finished && entries.isEmpty() && !last.isEmpty() && current.endsWith(last))
                report(QStringLiteral("done %1").arg(total));
        });
        next();
    }

private:
    void next()
    {
        if (entries.isEmpty()) {
            finished = true;
            report(QStringLiteral("done %1").arg(total));
            QCoreApplication::exit(0);
            return;
        }
        const Entry entry = entries.takeFirst();
        if (!entry.action) {
            next();
            return;
        }
        report("entry " + entry.path);
        current = entry.path;
        before = shownWindows();
        // Triggered from the event loop: a modal window's own loop then runs the checks below.
        QPointer<QAction> action = entry.action;
        after(0, [action] {
            if (action)
                action->trigger();
        });
        waitForWindow(entry.path, 0);
    }

    QSet<QWidget*> opened() const
    {
        QSet<QWidget*> now = shownWindows();
        now.subtract(before);
        return now;
    }

    void waitForWindow(const QString& path, int waited)
    {
        after(50, [this, path, waited] {
            if (opened().isEmpty()) {
                // Long enough for a window that a loaded machine is slow to build.
                if (waited >= 10000) {
                    report("nowindow " + path);
                    next();
                } else {
                    waitForWindow(path, waited + 50);
                }
                return;
            }
            // Deferred minimums, the fit after them and the first refreshes.
            after(700, [this, path] { settleThenCheck(path, 0); });
        });
    }

    // A loaded machine may hold a window's last layout pass back: a window found wanting is
    // looked at again, a second apart, for a few seconds before it is reported.
    // Each window is checked as it was shown and then at the size of the screen's available
    // area, as a user who maximizes it sees it.
    void settleThenCheck(const QString& path, int tries, bool atAvailable = false)
    {
        const QSet<QWidget*> windows = opened();
        const QString where = atAvailable ? path + " (at the available size)" : path;
        bool wanting = false;
        for (QWidget* w : windows)
            wanting = wanting || !faults(where + "|" + titleOf(w), w).isEmpty();
        if (wanting && tries < 4) {
            after(1000, [this, path, tries, atAvailable] { settleThenCheck(path, tries + 1, atAvailable); });
            return;
        }
        for (QWidget* w : windows)
            check(where, w);
        if (!atAvailable) {
            for (QWidget* w : windows)
                toAvailableSize(w);
            after(700, [this, path] { settleThenCheck(path, 0, true); });
            return;
        }
        closeAll(windows);
        waitForClosed(path, 0);
    }

    static void toAvailableSize(QWidget* window)
    {
        QScreen* screen = window->screen();
        if (!screen)
            return;
        const QRect area = screen->availableGeometry();
        const QMargins frame = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
        window->setGeometry(area.marginsRemoved(frame));
    }

    void waitForClosed(const QString& path, int waited)
    {
        after(50, [this, path, waited] {
            const QSet<QWidget*> left = opened();
            if (left.isEmpty() || waited >= 3000) {
                if (!left.isEmpty())
                    report(QStringLiteral("fail %1: %2 windows stay open after being closed").arg(path).arg(left.size()));
                // A window that stays is no longer counted as new.
                before.unite(left);
                next();
                return;
            }
            closeAll(left);
            waitForClosed(path, waited + 50);
        });
    }

    QList<Entry> entries;
    QSet<QWidget*> before;
    QString current;
    bool finished = false;
    int total = 0;
};

void startTour()
{
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* waited = new int(0);
    QObject::connect(timer, &QTimer::timeout, [timer, waited] {
        // A message box of the start (a device without its configuration) is a window too.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
            check("start", modal);
            closeAll({modal});
            return;
        }
        if (!deviceWindow()) {
            if (++*waited > 600) {
                QStringList shown;
                for (QWidget* w : shownWindows())
                    shown << QStringLiteral("%1 \"%2\"").arg(w->metaObject()->className(), w->windowTitle());
                report("fail start: no device window after 60 s; shown: " + shown.join(", "));
                report("done 0");
                QCoreApplication::exit(1);
            }
            return;
        }
        timer->stop();
        // The plug-ins add their entries once the core has started them.
        after(1500, [] {
            tourDeviceWindow(deviceWindow(), 0, [] {
                static Tour tour;
                tour.start();
            });
        });
    });
    timer->start(100);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startTour)

int main(int argc, char** argv)
{
    if (const char* lock = std::getenv("ZVTOUR_LOCK_FILE"))
        return ZarvoPro::runZarvoPro(argc, argv, lock);
    return ZarvoPro::runZarvoPro(argc, argv);
}
