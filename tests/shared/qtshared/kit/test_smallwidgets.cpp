// The small widgets, the remembered directories of the file dialogs, the thread start
// helper and the time text.
#include "qfancytoolwindow.h"
#include "qmyfiledialog.h"
#include "qsmallwidgets.h"
#include "qtutils.h"

#include <QApplication>
#include <QScrollBar>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QLocale>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(SmallWidgets, SectionHeaderFoldsItsSection)
{
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    auto* section = new QLabel("section", &parent);
    // Nothing tells the header which widget it folds. After a click its sectionWidget is section,
    // the widget that follows it in the parent's layout.
    auto* header = new QLabelWithIcon(&parent);
    layout->addWidget(header);
    layout->addWidget(section);
    header->setText("Header");
    EXPECT_EQ(header->text(), "Header");
    EXPECT_EQ(header->property("text").toString(), "Header");
    EXPECT_FALSE(header->openPixmap.isNull()) << "the arrows come from the library's resource";
    // 300 differs from Qt's default on purpose: folding lowers the parent's maximum height to 20,
    // and unfolding has to bring back exactly the value that was set before.
    parent.setMaximumHeight(300);
    parent.show();

    QSignalSpy state(header, &QLabelWithIcon::openStateChanged);
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(header->open);
    EXPECT_EQ(header->sectionWidget, section);
    EXPECT_FALSE(section->isVisible());
    EXPECT_EQ(parent.maximumHeight(), 20);
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(parent.maximumHeight(), 300);
    // The signal carries the new state, false for the fold and true for the unfold.
    ASSERT_EQ(state.count(), 2);
    EXPECT_FALSE(state[0][0].toBool());
    EXPECT_TRUE(state[1][0].toBool());

    // A visible right icon takes its clicks for itself.
    header->rightIconLabel->setText("x");
    header->rightIconLabel->show();
    QSignalSpy right(header, &QLabelWithIcon::rightIconClicked);
    // The click is sent to the header at the label's position, so the header itself must compare
    // that position with the label's geometry. It must then leave the section open.
    QTest::mouseClick(header, Qt::LeftButton, {}, header->rightIconLabel->geometry().center());
    EXPECT_EQ(right.count(), 1);
    EXPECT_TRUE(header->open);
}

TEST(SmallWidgets, SectionHeaderWithoutSection)
{
    QWidget parent;
    // parent has no layout, so there is no section to find. The header still changes its state and
    // signals it, but must not touch the parent's height, which stays at Qt's default maximum.
    auto* header = new QLabelWithIcon(&parent);
    QSignalSpy state(header, &QLabelWithIcon::openStateChanged);
    QTest::mouseClick(header, Qt::LeftButton);
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(header->sectionWidget, nullptr);
    EXPECT_EQ(parent.maximumHeight(), QWIDGETSIZE_MAX);
}

TEST(SmallWidgets, ClickableLabelAndFocusEdit)
{
    QClickableLabel label("click");
    QSignalSpy clicked(&label, &QClickableLabel::clicked);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);

    QWidget window;
    auto* edit = new QFocusLineEdit(&window);
    auto* other = new QLineEdit(&window);
    // The layout attaches itself to window, which then owns it, and window.layout() returns it in
    // the next lines.
    new QVBoxLayout(&window);
    window.layout()->addWidget(edit);
    window.layout()->addWidget(other);
    window.show();
    QApplication::setActiveWindow(&window);
    // Widgets receive focus events only in the active window, so without this wait the focus
    // changes below might produce no signal.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // other takes the focus before the spy exists, so whatever focus edit had at the start is not
    // counted. The two signals are then edit gaining the focus, true, and losing it, false.
    other->setFocus();
    QSignalSpy focused(edit, &QFocusLineEdit::focused);
    edit->setFocus();
    other->setFocus();
    ASSERT_EQ(focused.count(), 2);
    EXPECT_TRUE(focused[0][0].toBool());
    EXPECT_FALSE(focused[1][0].toBool());
}

TEST(SmallWidgets, DoubleLineEdit)
{
    QDoubleLineEdit edit;
    // The program's own number locale (English), whatever locale the test runs under.
    edit.validator->setLocale(QLocale(QLocale::English, QLocale::AnyScript, QLocale::AnyCountry));
    // The comma counts as a decimal point although the English locale uses it to group digits.
    // Text that is no number gives 0, so value() alone cannot tell it from a typed 0.
    edit.setText("1,5");
    EXPECT_DOUBLE_EQ(edit.value(), 1.5);
    edit.setText("abc");
    EXPECT_EQ(edit.value(), 0);

    struct Case {
        double bottom;
        double top;
        const char* input;
        QValidator::State state;
    };
    // Intermediate means that further typing may still help. Between 10 and 20, "1" can become 15
    // and "2" can become 20, but "3" and "5" are too small and with one more digit too large. The
    // negative range mirrors this: "-1" can become -15, "-3" cannot. 1.0000000001 has ten decimals
    // where nine are allowed.
    const Case cases[] = {
        {-1e300, 1e300, "", QValidator::Intermediate},
        {-1e300, 1e300, "-", QValidator::Intermediate},
        {-1e300, 1e300, "1e", QValidator::Intermediate},
        {-1e300, 1e300, "1E-", QValidator::Intermediate},
        {-1e300, 1e300, "2.5", QValidator::Acceptable},
        {-1e300, 1e300, "1.0000000001", QValidator::Invalid},
        {10, 20, "0", QValidator::Intermediate},
        {10, 20, "15", QValidator::Acceptable},
        {10, 20, "5", QValidator::Invalid},
        {10, 20, "x", QValidator::Invalid},
        {10, 20, "1", QValidator::Intermediate},
        {10, 20, "2", QValidator::Intermediate},
        {10, 20, "3", QValidator::Invalid},
        {10, 20, "25", QValidator::Invalid},
        {-20, -10, "-1", QValidator::Intermediate},
        {-20, -10, "-3", QValidator::Invalid},
    };
    for (const Case& c : cases) {
        edit.validator->setRange(c.bottom, c.top, 9);
        QString input = QString::fromLatin1(c.input);
        int pos = 0;
        EXPECT_EQ(edit.validator->validate(input, pos), c.state) << c.input << " in " << c.bottom;
    }
    // Typed into the edit, the refused keystroke never arrives.
    edit.clear();
    edit.validator->setRange(10, 20, 9);
    edit.show();
    // The tool tip names the limits in force, so its text depends on the range set just before.
    QTest::keyClicks(&edit, "5");
    EXPECT_TRUE(edit.text().isEmpty());
    EXPECT_EQ(QToolTip::text(), "The number must be in range 10 to 20");
    // "1" alone is below 10 and passes only as an intermediate text; if such texts were refused,
    // no number of this range could be typed at all.
    QTest::keyClicks(&edit, "15");
    EXPECT_EQ(edit.text(), "15");
}

TEST(SmallWidgets, SetSpinBoxStepsThroughItsSet)
{
    QSetSpinBox spin;
    spin.setRange(0, 100);
    spin.setNumberSet({1, 2, 4, 8});
    spin.setValue(4);
    // Steps count positions in the set, not amounts: one step up from 4 gives 8, and three steps
    // down from 8 give 1.
    spin.stepBy(1);
    EXPECT_EQ(spin.value(), 8);
    spin.stepBy(1);
    EXPECT_EQ(spin.value(), 8);
    spin.stepBy(-3);
    EXPECT_EQ(spin.value(), 1);
    spin.stepBy(-1);
    EXPECT_EQ(spin.value(), 1);
    // Five positions up from 1 would pass the end of the set. The step is dropped as a whole and
    // not shortened to reach 8.
    spin.stepBy(5);
    EXPECT_EQ(spin.value(), 1) << "a step out of the set is ignored";
    // setValue accepts any number from 0 to 100, so a value outside the set can occur. It has no
    // position in the set to step from.
    spin.setValue(3);
    spin.stepBy(1);
    EXPECT_EQ(spin.value(), 3) << "a value not in the set does not step";

    QString text = "8";
    int pos = 0;
    EXPECT_EQ(spin.validate(text, pos), QValidator::Acceptable);
    text = "7";
    EXPECT_EQ(spin.validate(text, pos), QValidator::Intermediate);
    text = "x";
    EXPECT_EQ(spin.validate(text, pos), QValidator::Invalid);
    // With an empty set no number is acceptable, not even the 8 that passed before, but digits
    // remain intermediate and can still be typed.
    spin.setNumberSet({});
    text = "8";
    EXPECT_EQ(spin.validate(text, pos), QValidator::Intermediate);
}

TEST(SmallWidgets, SwitchableButtonBar)
{
    QSwitchableButtonBar bar;
    QSignalSpy changed(&bar, &QSwitchableButtonBar::sigButtonChange);
    bar.addButton("A");
    bar.addButton("B");
    bar.addButton("C");
    // The first button added becomes the checked one without a signal, so a listener has to take
    // the starting index from the bar itself.
    EXPECT_TRUE(bar.switchButtons[0]->isChecked());
    EXPECT_EQ(changed.count(), 0);
    // Three buttons and one further layout item.
    EXPECT_EQ(bar.layout->count(), 4);
    QTest::mouseClick(bar.switchButtons[2], Qt::LeftButton);
    EXPECT_FALSE(bar.switchButtons[0]->isChecked());
    EXPECT_TRUE(bar.switchButtons[2]->isChecked());
    EXPECT_EQ(bar.currentIndex, 2);
    // A click on the checked button keeps it checked and announces it again.
    QTest::mouseClick(bar.switchButtons[2], Qt::LeftButton);
    EXPECT_TRUE(bar.switchButtons[2]->isChecked());
    // Each click signals once with the index of its button, so a listener must cope with being
    // told an index that is already current.
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[1][0].toInt(), 2);
}

TEST(SmallWidgets, ScrollAreasFollowTheirContent)
{
    QAdjustingScrollArea area;
    auto* content = new QWidget;
    content->setMinimumSize(150, 80);
    area.setWidget(content);
    area.resize(400, 300);
    area.show();
    // The area learns of changes in its content as an event filter, so it is installed before the
    // resize and the update whose events it should see.
    content->installEventFilter(&area);
    content->resize(150, 80);
    content->update();
    QCoreApplication::processEvents();
    // The limit is the content's size plus whatever the area needs around its viewport, which is
    // the difference between the two widths. The same holds for the height.
    EXPECT_LE(area.maximumWidth(), 150 + area.width() - area.viewport()->width());
    EXPECT_LE(area.maximumHeight(), 80 + area.height() - area.viewport()->height());

    QHorizontalScrollArea strip;
    // Without a widget there is nothing to measure, and the strip answers with its present height.
    EXPECT_EQ(strip.getMinHeight(), strip.height()) << "no content";
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    auto* item = new QLabel("a rather long line of text for the strip");
    item->setMinimumHeight(30);
    rowLayout->addWidget(item);
    strip.setWidget(row);
    strip.resize(1000, 60);
    // At a width of 1000 the label fits and its own height is enough. At 20 the horizontal scroll
    // bar is needed, and its height is added so that it does not cover the content.
    EXPECT_EQ(strip.getMinHeight(), item->minimumSizeHint().height());
    strip.resize(20, 60);
    EXPECT_EQ(strip.getMinHeight(), item->minimumSizeHint().height() + strip.horizontalScrollBar()->height());
    EXPECT_EQ(strip.minimumSizeHint().width(), 0);
}

TEST(SmallWidgets, MiniSplitterAndLine)
{
    QMiniSplitter splitter(Qt::Vertical);
    splitter.addWidget(new QLabel("a"));
    splitter.addWidget(new QLabel("b"));
    EXPECT_EQ(splitter.handleWidth(), 1);
    EXPECT_FALSE(splitter.childrenCollapsible());
    EXPECT_TRUE(splitter.property("minisplitter").toBool());
    // QSplitter keeps a hidden handle 0 in front of the first widget, so the one between the two
    // labels is handle 1.
    auto* handle = qobject_cast<QMiniSplitterHandle*>(splitter.handle(1));
    ASSERT_NE(handle, nullptr);
    // This attribute lets the handle take mouse events over its whole area even where a mask hides
    // it, so it can be grabbed beside its thin visible line.
    EXPECT_TRUE(handle->testAttribute(Qt::WA_MouseNoMask));
    splitter.resize(100, 200);
    splitter.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(handle->contentsMargins(), QMargins(0, 2, 0, 2));

    QVLine line;
    EXPECT_EQ(line.sizeHint(), QSize(2, 20));
    line.resize(2, 10);
    // The line is two columns of one pixel, the darker on the left. Reading halfway down keeps the
    // check away from the ends.
    const QImage image = line.grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 5), QColor(60, 60, 60));
    EXPECT_EQ(image.pixelColor(1, 5), QColor(110, 110, 110));
}

// Runs check on the next modal dialog, then lets the dialog go on. A dialog that check
// leaves open fails the test and is rejected a few seconds later.
void onModal(std::function<void(QFileDialog*)> check)
{
    // A static file dialog function blocks in its own event loop, so the check has to be armed
    // before the call and run from inside that loop. onModal has returned by then, which is why
    // the timer lives on the heap and later deletes itself.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, check] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // The timer stops before check runs, since check may process events and another tick
            // would call it a second time. deleteLater is used because this code runs inside the
            // timer's own signal.
            timer->stop();
            timer->deleteLater();
            check(dialog);
            // dialog is the context object, so this call is dropped when the dialog is destroyed
            // before the 4 seconds are over.
            QTimer::singleShot(4000, dialog, [dialog] {
                if (!dialog->isVisible())
                    return;
                ADD_FAILURE() << "the file dialog '" << dialog->windowTitle().toStdString() << "' stayed open";
                // Rejecting ends the blocking call; otherwise the whole test run would hang here.
                dialog->reject();
            });
        }
    });
    timer->start();
}

TEST(RememberedDirectories, DialogsStartWhereTheKeyLeftThem)
{
    // The key travels as ordinary text with "::" in front, so it fits where the dialog functions
    // expect a directory.
    EXPECT_EQ(QString(QLastDir("devctrl/savefile")), "::devctrl/savefile");

    QTemporaryDir settingsDir;
    QTemporaryDir folders;
    ASSERT_TRUE(settingsDir.isValid() && folders.isValid());
    // This sends user settings in INI format to the temporary folder. It does not affect QSettings
    // objects that already exist, so it has to come before the first store.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    for (const char* name : {"default", "remembered", "chosen"})
        ASSERT_TRUE(QDir(folders.path()).mkdir(name));
    // The temporary folder may lie behind a symbolic link. Both this path and startedIn are
    // canonical, so they compare as plain text.
    const QString base = QDir(folders.path()).canonicalPath();
    {
        // The block ends the life of store, which writes its values out before the dialog reads
        // the settings.
        QSettings store(QSettings::IniFormat, QSettings::UserScope, "Korvane", "Zarvo");
        store.setValue("DefaultOpenFileDir", base + "/default");
        store.setValue("devctrl/savefile", base + "/remembered");
    }

    QString startedIn;
    onModal([&](QFileDialog* dialog) {
        startedIn = dialog->directory().canonicalPath();
        // Into the name field itself: selectFile() leaves it alone once it has the focus.
        dialog->setDirectory(base + "/chosen");
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(base + "/chosen/frame.txt");
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    const QString saved =
        QMyFileDialog::getSaveFileName(nullptr, "Save", QLastDir("devctrl/savefile"), "Text (*.txt)");
    EXPECT_EQ(startedIn, base + "/remembered");
    EXPECT_EQ(saved, base + "/chosen/frame.txt");
    {
        QSettings store(QSettings::IniFormat, QSettings::UserScope, "Korvane", "Zarvo");
        // Accepting stores the folder of the chosen file, without its name, under the dialog's key
        // and also as the default folder.
        EXPECT_EQ(store.value("devctrl/savefile").toString(), base + "/chosen");
        EXPECT_EQ(store.value("DefaultOpenFileDir").toString(), base + "/chosen");
        EXPECT_FALSE(store.contains("never/stored"));
    }

    // A key never stored starts in the default folder; a cancel stores nothing.
    onModal([&](QFileDialog* dialog) {
        startedIn = dialog->directory().canonicalPath();
        dialog->reject();
    });
    EXPECT_TRUE(QMyFileDialog::getSaveFileName(nullptr, "Save", QLastDir("never/stored"), "Text (*.txt)").isEmpty());
    // The default is no longer the folder it was first set to: the accepted dialog above moved it
    // to "chosen".
    EXPECT_EQ(startedIn, base + "/chosen");
    QSettings store(QSettings::IniFormat, QSettings::UserScope, "Korvane", "Zarvo");
    EXPECT_FALSE(store.contains("never/stored"));
}

TEST(CreateThread, RunsTheFunctionOnADetachedThread)
{
    std::atomic<bool> ran{false};
    std::atomic<bool> otherThread{false};
    const auto caller = std::this_thread::get_id();
    ASSERT_EQ(createThread([&] {
                  // otherThread is written before ran, so once the loop below sees ran, the result
                  // of the comparison is there too.
                  otherThread = std::this_thread::get_id() != caller;
                  ran = true;
              }),
              0);
    // A detached thread cannot be joined, so the test polls, at most 500 times 5 milliseconds or
    // about 2.5 seconds.
    for (int i = 0; i < 500 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(otherThread);
}

TEST(CreateThread, FailuresAreReported)
{
    // Calling an empty std::function throws std::bad_function_call, so it is refused with its own
    // code instead of being run on a thread.
    EXPECT_EQ(createThread(std::function<void()>()), -1005);

    // Threads whose stack cannot be reserved are not created.
    pthread_attr_t saved;
    // The default thread attributes hold for the whole process, so they are saved here and put
    // back right after the one call, before any check of its result. Threads started later would
    // otherwise ask for the huge stack too.
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 1 shifted by 46 is 64 TiB, more address space than the system grants for a stack, so
    // creating the thread fails.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    std::atomic<bool> ran{false};
    const int rc = createThread([&] { ran = true; });
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(rc, -1018);
    // The pause gives a thread that was started in spite of the error code time to set ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ran);
}

TEST(TimeToStr, Table)
{
    struct Case {
        double seconds;
        const char* text;
    };
    // Tenths are cut off, not rounded, so 59.99 stays at 59.9 seconds and does not become a
    // minute. 3725.47 is 3600 + 120 + 5.47, hence 1:02:05.4. Hours are not padded. Negative times
    // show as zero, and so does NaN, which a mere test for less than zero would miss because every
    // such comparison with NaN is false.
    const Case cases[] = {
        {3725.47, "1:02:05.4"}, {59.99, "0:00:59.9"}, {36000, "10:00:00.0"}, {0, "0:00:00.0"},
        {-5, "0:00:00.0"},      {std::numeric_limits<double>::quiet_NaN(), "0:00:00.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeToStr(c.seconds), c.text) << c.seconds;
}

} // namespace
