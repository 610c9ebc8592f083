// Windows fitted to their screen: the geometry arithmetic over a table of cases, and real
// windows on the offscreen screen (shrunk, moved back from a larger screen, a minimum the
// screen cannot hold lowered, popups and fitting windows left alone, content taller than the
// screen scrolled with its controls at their sizes).
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "windowfit.h"

namespace {

QString text(const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

} // namespace

TEST(WindowFit, ClientRectTable)
{
    const QRect screen(0, 0, 1024, 768);
    const QMargins none;
    const QMargins frame(4, 30, 4, 4);
    const struct {
        const char* name;
        QRect client;
        QMargins frame;
        QSize minimum;
        QRect area;
        QRect expected;
    } cases[] = {
        {"fits: unchanged", QRect(10, 20, 800, 600), none, QSize(), screen, QRect(10, 20, 800, 600)},
        {"fits with its frame: unchanged", QRect(4, 30, 1016, 734), frame, QSize(), screen, QRect(4, 30, 1016, 734)},
        {"too wide and tall: the area less the frame", QRect(0, 0, 1429, 800), frame, QSize(), screen,
         QRect(4, 30, 1016, 734)},
        {"from a larger screen: back inside", QRect(1500, 900, 400, 300), none, QSize(), screen,
         QRect(624, 468, 400, 300)},
        {"left of and above the area", QRect(-300, -50, 400, 300), frame, QSize(), screen, QRect(4, 30, 400, 300)},
        {"the minimum kept where it fits", QRect(0, 0, 100, 100), none, QSize(300, 200), screen,
         QRect(0, 0, 300, 200)},
        {"a minimum beyond the area gives way", QRect(0, 0, 1200, 900), none, QSize(1100, 800), screen,
         QRect(0, 0, 1024, 768)},
        {"an area away from the origin", QRect(0, 0, 948, 800), none, QSize(), QRect(1024, 24, 800, 576),
         QRect(1024, 24, 800, 576)},
        {"a frame larger than the area: one pixel", QRect(0, 0, 50, 50), QMargins(30, 30, 30, 30), QSize(), QRect(0, 0, 40, 40),
         QRect(30, 30, 1, 1)},
        {"no area: unchanged", QRect(5, 5, 3000, 3000), none, QSize(), QRect(), QRect(5, 5, 3000, 3000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(fitClientRect(c.client, c.frame, c.minimum, c.area)).toStdString(), text(c.expected).toStdString());
    }
}

TEST(WindowFit, ShownWindowsFitTheirScreen)
{
    const QRect screen = area();
    installWindowFit(qApp);
    installWindowFit(qApp); // a second copy of the library: still one filter
    EXPECT_EQ(qApp->findChildren<QObject*>(QStringLiteral("zvWindowFit"), Qt::FindDirectChildrenOnly).size(), 1);

    // Designed for a larger screen.
    QWidget big;
    big.resize(screen.width() + 629, screen.height() + 168);
    // Restored from a 1920x1200 screen, right of and below this one.
    QWidget restored;
    restored.setGeometry(1200, 700, 700, 480);
    // Its layout asks more than the screen holds: a label of fixed width and height.
    QWidget forced;
    auto* layout = new QVBoxLayout(&forced);
    auto* label = new QLabel("wide", &forced);
    label->setMinimumSize(screen.width() + 200, screen.height() + 100);
    layout->addWidget(label);
    QDialog dialog;
    dialog.resize(screen.width() * 2, 100);
    for (QWidget* window : {&big, &restored, &forced, static_cast<QWidget*>(&dialog)}) {
        window->show();
        QApplication::processEvents();
        EXPECT_TRUE(screen.contains(window->frameGeometry()))
            << window->metaObject()->className() << " " << text(window->frameGeometry()).toStdString() << " on "
            << text(screen).toStdString();
    }
    EXPECT_EQ(big.frameGeometry().size(), screen.size()) << "the whole area, frame included";
    EXPECT_EQ(restored.size(), QSize(700, 480)) << "a window that fits in size keeps it";
    EXPECT_EQ(forced.frameGeometry().size(), screen.size());

    // A window that fits stays where it was put; popups are Qt's to place.
    QWidget fitting;
    fitting.setGeometry(screen.x() + 30, screen.y() + 40, 200, 100);
    fitting.show();
    QApplication::processEvents();
    EXPECT_EQ(text(fitting.geometry()).toStdString(), text(QRect(screen.x() + 30, screen.y() + 40, 200, 100)).toStdString());
    QMenu popup;
    popup.addAction("item");
    popup.setMinimumSize(screen.width() + 50, 40);
    popup.show();
    QApplication::processEvents();
    EXPECT_GE(popup.width(), screen.width() + 50);
    popup.hide();

    // A shown window whose content grows past the screen is fitted again.
    QWidget growing;
    auto* growingLayout = new QVBoxLayout(&growing);
    auto* content = new QLabel("grows", &growing);
    growingLayout->addWidget(content);
    growing.show();
    QApplication::processEvents();
    content->setMinimumHeight(screen.height() + 300);
    for (int round = 0; round < 10; ++round)
        QApplication::processEvents();
    EXPECT_TRUE(screen.contains(growing.frameGeometry())) << text(growing.frameGeometry()).toStdString();

    delete qApp->findChild<QObject*>(QStringLiteral("zvWindowFit"), Qt::FindDirectChildrenOnly);
    qApp->setProperty("zvWindowFitInstalled", QVariant());
}

TEST(WindowFit, RoomOnScreenIsTheAreaLessWhatTheWindowHoldsBesides)
{
    const QRect screen = area();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* top = new QWidget(&window);
    top->setFixedHeight(50);
    auto* rest = new QWidget(&window);
    layout->addWidget(top);
    layout->addWidget(rest);
    window.resize(300, 250);
    window.show();
    QApplication::processEvents();
    const QSize frame = window.frameGeometry().size() - window.size();
    EXPECT_EQ(roomOnScreen(rest), QSize(screen.width() - frame.width(), screen.height() - frame.height() - 50));
    EXPECT_EQ(roomOnScreen(&window), screen.size() - frame);
    EXPECT_FALSE(roomOnScreen(nullptr).isValid());
}

namespace {

// Fields in a column, each asking its own height, and what the window shows of each.
struct FieldColumn {
    explicit FieldColumn(QWidget* parent, QVBoxLayout* layout, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto* field = new QLineEdit(QStringLiteral("field %1").arg(i), parent);
            field->setObjectName(QStringLiteral("field%1").arg(i));
            layout->addWidget(field);
            fields << field;
        }
    }
    // Every field at least its least readable height and width.
    void expectFullSize() const
    {
        for (QLineEdit* field : fields) {
            EXPECT_GE(field->height(), field->minimumSizeHint().height()) << field->objectName().toStdString();
            EXPECT_GE(field->width(), field->minimumSizeHint().width()) << field->objectName().toStdString();
        }
    }
    QList<QLineEdit*> fields;
};

// The scroll area the window's content went into, if any.
QScrollArea* fitScroll(QWidget* window) { return window->findChild<QScrollArea*>(QStringLiteral("zvWindowFitScroll")); }

// Scrolls the field to the top of the view and checks that it then lies inside the window.
void expectReachable(QWidget* window, QLineEdit* field)
{
    QScrollArea* scroll = fitScroll(window);
    ASSERT_NE(scroll, nullptr);
    // Its top at the viewport's top, or as far down as the bar goes.
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setValue(std::min(field->mapTo(scroll->widget(), QPoint(0, 0)).y(), bar->maximum()));
    QApplication::processEvents();
    const QRect inWindow(field->mapTo(window, QPoint(0, 0)), field->size());
    const QRect viewport(scroll->viewport()->mapTo(window, QPoint(0, 0)), scroll->viewport()->size());
    EXPECT_TRUE(viewport.contains(inWindow)) << field->objectName().toStdString() << " at " << text(inWindow).toStdString()
                                             << " outside the visible " << text(viewport).toStdString()
                                             << " content " << text(scroll->widget()->geometry()).toStdString()
                                             << " bar " << scroll->verticalScrollBar()->value() << "/" << scroll->verticalScrollBar()->maximum();
}

// The program's fit of shown windows for one test; the other tests' windows go on as they were.
struct ScopedFit {
    ScopedFit() { installWindowFit(qApp); }
    ~ScopedFit()
    {
        delete qApp->findChild<QObject*>(QStringLiteral("zvWindowFit"), Qt::FindDirectChildrenOnly);
        qApp->setProperty("zvWindowFitInstalled", QVariant());
    }
};

void settle()
{
    for (int round = 0; round < 10; ++round)
        QApplication::processEvents();
}

} // namespace

TEST(WindowFitScroll, ContentTallerThanTheScreenScrollsWithEveryFieldAtItsSize)
{
    const QRect screen = area();
    ScopedFit fit;
    const int rows = screen.height() / 15 + 10; // far more fields than the screen holds
    const struct {
        const char* name;
        std::function<QWidget*()> make;
    } cases[] = {
        {"dialog", [] { return new QDialog; }},
        {"plain window", [] { return new QWidget; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> window(c.make());
        auto* layout = new QVBoxLayout(window.get());
        FieldColumn column(window.get(), layout, rows);
        auto* ok = new QPushButton("OK", window.get());
        layout->addWidget(ok);
        window->show();
        settle();
        EXPECT_TRUE(screen.contains(window->frameGeometry())) << text(window->frameGeometry()).toStdString();
        column.expectFullSize();
        EXPECT_EQ(window->layout()->itemAt(0)->widget(), fitScroll(window.get()));
        // The content's own layout went with it, and the fields still belong to the window.
        EXPECT_EQ(column.fields.front()->window(), window.get());
        EXPECT_EQ(column.fields.front()->parentWidget()->layout(), layout);
        expectReachable(window.get(), column.fields.back());
        expectReachable(window.get(), column.fields.front());
        // Shown again: one scroll area.
        window->hide();
        window->show();
        settle();
        EXPECT_EQ(window->findChildren<QScrollArea*>().size(), 1);
    }
}

// The menu, tool and status bars stay in view, out of the scroll area: the window's own status
// bar, and one laid out at the end of its central widget (as some windows hold theirs), which
// stays below the content that scrolls. A second show makes no second scroll area.
TEST(WindowFitScroll, MainWindowScrollsItsCentralWidgetAndKeepsItsBarsInView)
{
    const QRect screen = area();
    ScopedFit fit;
    for (const bool ownStatus : {false, true}) {
        SCOPED_TRACE(ownStatus ? "status bar ending the central widget" : "the window's status bar");
        QMainWindow window;
        auto* menu = window.menuBar()->addMenu("File");
        menu->addAction("Quit");
        auto* tools = window.addToolBar("tools");
        tools->addAction("Run");
        auto* central = new QWidget;
        central->setObjectName("central");
        auto* layout = new QVBoxLayout(central);
        auto* content = ownStatus ? new QWidget(central) : central;
        auto* contentLayout = ownStatus ? new QVBoxLayout(content) : layout;
        FieldColumn column(content, contentLayout, screen.height() / 15 + 10);
        QStatusBar* status = window.statusBar();
        if (ownStatus) {
            layout->addWidget(content, 1);
            delete status;
            status = new QStatusBar(central);
            layout->addWidget(status);
        }
        status->showMessage("ready");
        window.setCentralWidget(central);
        for (int show = 0; show < 2; ++show) {
            SCOPED_TRACE(show ? "shown again" : "first show");
            window.show();
            settle();
            EXPECT_TRUE(screen.contains(window.frameGeometry())) << text(window.frameGeometry()).toStdString();
            column.expectFullSize();
            QScrollArea* scroll = fitScroll(&window);
            ASSERT_NE(scroll, nullptr);
            EXPECT_EQ(window.findChildren<QScrollArea*>().size(), 1);
            EXPECT_EQ(window.centralWidget(), ownStatus ? central : scroll);
            EXPECT_TRUE(scroll->isAncestorOf(content));
            for (QWidget* bar : {static_cast<QWidget*>(status), static_cast<QWidget*>(window.menuBar()),
                                 static_cast<QWidget*>(tools)}) {
                SCOPED_TRACE(bar->metaObject()->className());
                EXPECT_TRUE(bar->isVisible());
                EXPECT_FALSE(scroll->isAncestorOf(bar));
                const QRect global(bar->mapToGlobal(QPoint(0, 0)), bar->size());
                EXPECT_TRUE(screen.contains(global)) << text(global).toStdString();
                EXPECT_TRUE(window.geometry().contains(global)) << text(global).toStdString();
            }
            expectReachable(&window, column.fields.back());
            window.hide();
        }
    }
}

TEST(WindowFitScroll, AWindowThatFitsGainsNoScrollArea)
{
    ScopedFit fit;
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    FieldColumn column(&dialog, layout, 3);
    QMainWindow main;
    main.setCentralWidget(new QLabel("small"));
    for (QWidget* window : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(&main)}) {
        window->show();
        settle();
        EXPECT_EQ(fitScroll(window), nullptr) << window->metaObject()->className();
    }
    EXPECT_EQ(dialog.layout(), layout);
    column.expectFullSize();
}

TEST(WindowFitScroll, ContentThatGrowsPastTheScreenWhileShownScrollsThen)
{
    const QRect screen = area();
    ScopedFit fit;
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    FieldColumn column(&dialog, layout, 2);
    dialog.show();
    settle();
    EXPECT_EQ(fitScroll(&dialog), nullptr);
    // A panel shown later, as a tab shown for the first time.
    FieldColumn more(&dialog, layout, screen.height() / 15 + 10);
    settle();
    EXPECT_NE(fitScroll(&dialog), nullptr);
    EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << text(dialog.frameGeometry()).toStdString();
    more.expectFullSize();
    expectReachable(&dialog, more.fields.back());
}

namespace {

// A picture-like widget: readable at a wished size beyond the screen, still a picture at its
// least size (the label's).
QWidget* wishingPicture(QWidget* parent, const QSize& wish)
{
    auto* picture = new QWidget(parent);
    picture->setObjectName("picture");
    auto* layout = new QVBoxLayout(picture);
    layout->addWidget(new QLabel("picture", picture));
    setWishedMinimumSize(picture, wish);
    return picture;
}

void expectBarsOnScreen(QMainWindow& window)
{
    for (QWidget* bar : {static_cast<QWidget*>(window.statusBar()), window.findChild<QWidget*>("tools")}) {
        SCOPED_TRACE(bar->metaObject()->className());
        ASSERT_TRUE(bar->isVisible());
        const QRect global(bar->mapToGlobal(QPoint(0, 0)), bar->size());
        EXPECT_TRUE(area().contains(global)) << text(global).toStdString();
    }
}

} // namespace

TEST(WindowFitWish, AWishedMinimumGivesWayOnEachSideBeforeTheContentScrolls)
{
    const QRect screen = area();
    ScopedFit fit;
    const struct {
        const char* name;
        QSize wish;
        bool late; // on a page shown after the window (a tab shown for the first time)
    } cases[] = {
        {"taller than the screen", QSize(200, screen.height() + 300), false},
        {"wider than the screen", QSize(screen.width() + 300, 200), false},
        {"both", screen.size() + QSize(300, 300), false},
        {"both, on a page shown later", screen.size() + QSize(300, 300), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow window;
        window.addToolBar("tools")->setObjectName("tools");
        window.findChild<QToolBar*>("tools")->addAction("Run");
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        auto* first = new QLabel("first page", central);
        layout->addWidget(first);
        auto* page = new QWidget(central);
        auto* pageLayout = new QVBoxLayout(page);
        layout->addWidget(page);
        QWidget* picture = wishingPicture(page, c.wish);
        pageLayout->addWidget(picture);
        // A wish over the picture's, as a splitter's that takes the minimum of what it holds.
        setWishedMinimumSize(page, c.wish + QSize(10, 10));
        window.setCentralWidget(central);
        window.statusBar()->showMessage("ready");
        if (c.late)
            page->hide();
        window.show();
        settle();
        if (c.late) {
            page->show();
            settle();
        }
        EXPECT_EQ(fitScroll(&window), nullptr) << "the content scrolls: the picture's minimum "
                                               << text(QRect(QPoint(), picture->minimumSize())).toStdString();
        EXPECT_TRUE(screen.contains(window.frameGeometry())) << text(window.frameGeometry()).toStdString();
        expectBarsOnScreen(window);
        // Lowered only on the side the screen could not hold, and not below its least size.
        EXPECT_EQ(picture->minimumWidth() < c.wish.width(), c.wish.width() > screen.width());
        EXPECT_EQ(picture->minimumHeight() < c.wish.height(), c.wish.height() > screen.height());
        EXPECT_GE(picture->height(), picture->minimumSizeHint().height());
        EXPECT_GE(picture->width(), picture->minimumSizeHint().width());
    }
}

TEST(WindowFitWish, AWishTheScreenHoldsStaysAndAContentBeyondTheLeastSizesStillScrolls)
{
    const QRect screen = area();
    ScopedFit fit;
    {
        SCOPED_TRACE("a wish that fits");
        QMainWindow window;
        QWidget* picture = wishingPicture(nullptr, screen.size() / 2);
        window.setCentralWidget(picture);
        window.show();
        settle();
        EXPECT_EQ(picture->minimumSize(), screen.size() / 2);
        EXPECT_EQ(fitScroll(&window), nullptr);
    }
    {
        SCOPED_TRACE("fields beside the wish that the screen cannot hold");
        QMainWindow window;
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        QWidget* picture = wishingPicture(central, QSize(200, screen.height()));
        layout->addWidget(picture);
        FieldColumn column(central, layout, screen.height() / 15 + 10);
        window.setCentralWidget(central);
        window.show();
        settle();
        EXPECT_NE(fitScroll(&window), nullptr);
        column.expectFullSize();
        EXPECT_GE(picture->height(), picture->minimumSizeHint().height());
    }
}
