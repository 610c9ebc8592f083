// The pixel-device window: its toolbars and menus, settings, status display, progress and
// its throttle, the message panel, the save-data dialog, the actions that reach the
// controller, and the remote operations from a foreign thread. A test view builds itself the
// way the family views do, with a controller that records what the actions ask of it.
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QFileDialog>
#include <QDir>
#include <QSettings>
#include <QLabel>
#include <QMessageBox>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "devhelmhost.h"
#include "devicejobs.h"
#include "modalscript.h"
#include "devhelmremote.h"
#include "devview.h"
#include "devviewmpx3.h"
#include "simplug.h"
#include "dlgsavedata.h"
#include "msgpanel.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "qzarvomenu.h"
#include "ui_devviewmpx.h"
#include "ui_dlgsavedata.h"
#include "ui_msgpanel.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx;
using PluginDevhelm::DevViewMpx;

namespace {

// Records what the view asks of the controller instead of opening file dialogs.
class RecordingCtrl : public TestCtrl
{
public:
    using TestCtrl::TestCtrl;
    int togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect>) override
    {
        calls << QString("toggle %1 %2 %3").arg(x).arg(y).arg(int(area));
        return 0;
    }
    void loadFiles(QList<QString> paths) override { calls << "load " + paths.join(","); }
    void saveAcqData() override { calls << "saveAcqData"; }
    void saveCurrentFrame() override { calls << "saveCurrentFrame"; }
    void saveAllFrames() override { calls << "saveAllFrames"; }
    QStringList calls;
};

// A view put together in the order of the family views, with two side panels that have a
// collapsible title line.
class TestView : public DevViewMpx
{
public:
    TestView(zv::IDevMpx* device) : DevViewMpx(nullptr, core(), device)
    {
        devMpx = device;
        setupGui();
        ctrl = recorder = new RecordingCtrl(core(), device, form()->mpxFrame, subFrameTabBar());
        initialize();
        setupPanels();
        for (const char* title : {"First Panel", "Second Panel"}) {
            auto* panel = new QWidget(this);
            auto* layout = new QVBoxLayout(panel);
            auto* label = new QLabelWithIcon(panel);
            label->setText(QString(" ") + title);
            layout->addWidget(label);
            layout->addWidget(new QLabel("body", panel));
            addStgPanel(panel);
            addPanelAction(title, panel, std::string(title) == "First Panel");
            panels << panel;
        }
        setupSlotsAndCbs();
        initMpxGuiParams();
        refreshZarvoMenu();
        loadPanelsStateFromSettings();
        enableGui(true, false);
    }
    using DevViewMpx::helpUrl;
    using DevViewMpx::rotateGroup;
    RecordingCtrl* recorder = nullptr;
    QList<QWidget*> panels;
};

// The names of a toolbar's entries: an action's object name, a widget's object name, "|" for
// a separator.
QStringList entryNames(QToolBar* bar)
{
    QStringList names;
    for (QAction* a : bar->actions()) {
        if (a->isSeparator())
            names << "|";
        else if (QWidget* w = bar->widgetForAction(a); w && qobject_cast<QWidgetAction*>(a))
            names << w->objectName();
        else
            names << a->objectName();
    }
    return names;
}

QStringList menuNames(QMenu* menu)
{
    QStringList names;
    for (QAction* a : menu->actions())
        names << (a->isSeparator() ? QString("|") : a->menu() ? a->menu()->objectName() : a->objectName());
    return names;
}

void pump(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QApplication::processEvents();
}

std::string settingsPath(zv::IDevMpx* device)
{
    return appDir() + "/configs/devhelm_" + device->deviceID() + ".ini";
}

} // namespace

TEST(DevView, ToolbarAndMenusInOrder)
{
    ASSERT_NE(simDevice(), nullptr);
    TestView view(simDevice());
    Ui_DevViewMpx* ui = view.form();
    const QStringList toolbar = entryNames(ui->toolBar);
    const QStringList expected = {"acOpenFrame", "acSaveData", "|", "acShowGrid", "acShowChips", "acRotate", "|",
                                  "btColorMap", "acUnderWarning", "acOverWarning", "|", "acPrevFrame", "sbFrame",
                                  "acNextFrame", "acAutoUpdate", "|", "acPixCfgEdit", "acMeasurement",
                                  "acPythonScripting", "", "acDock", "acUndock", "btZarvoMenu"};
    EXPECT_EQ(toolbar, expected);

    QStringList bar;
    for (QAction* a : ui->menuBar->actions())
        bar << a->text();
    EXPECT_EQ(bar, QStringList({"File", "View", "Panels", "Tools", "Help"}));
    EXPECT_EQ(menuNames(ui->menuFile), QStringList({"acOpenFrame", "acSaveData", "|", "acLoadConfig", "acSaveConfig",
                                                    "acLoadFactory", "|", "acReconnect", "|", "acSaveZarvoConfig"}));
    EXPECT_EQ(menuNames(ui->menuView), QStringList({"acMirror", "menRotate", "|", "acShowGrid", "acShowMaskedPixels",
                                                    "acResizeAspectRatio"}));
    EXPECT_EQ(menuNames(ui->menRotate), QStringList({"acRotate0", "acRotate90", "acRotate180", "acRotate270"}));
    EXPECT_EQ(menuNames(ui->menuHelp), QStringList({"acHelp"}));
    EXPECT_EQ(menuNames(ui->menuPanels), QStringList({"", ""}));
    EXPECT_EQ(ui->menuPanels->actions()[0]->text(), "First Panel");

    // The colour-map button's menu: map n is entry n.
    auto* colours = view.findChild<QToolButton*>("btColorMap");
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(menuNames(colours->menu()), QStringList({"acCmGray", "acCmJet", "acCmJetWhite", "acCmHot", "acCmCool",
                                                       "acCmHSL", "acCmCoolWarm", "acCmInvertGray"}));
    EXPECT_TRUE(ui->acCmGray->isChecked());
    EXPECT_EQ(ui->acCmJetWhite->toolTip(), "Jet White");
    EXPECT_EQ(ui->acPixCfgToggleRow->toolTip(), "Togle Bits in Row");
    EXPECT_EQ(ui->acSaveData->shortcut(), QKeySequence("Ctrl+S"));

    // The pixel-configuration toolbar of a Medipix3 device ends with the threshold selector.
    auto* second = view.findChild<QToolBar*>("pixCfgToolBar");
    ASSERT_NE(second, nullptr);
    const QStringList secondNames = entryNames(second);
    const QStringList expectedSecond = {"acPixCfgOpen", "acPixCfgSave", "|", "acPixCfgNone", "acPixCfgTogglePixel",
                                        "acPixCfgToggleColumn", "acPixCfgToggleRow", "|", "acPixCfgMaskAll",
                                        "acPixCfgUnmaskAll", "acPixCfgMaskSelect", "acPixCfgUnmaskSelect",
                                        "acPixCfgStg", "|", "acMaskUnder", "sbMaskValue", "acMaskOver", "|",
                                        "acThlUnder", "sbThlShift", "acThlOver", "cmbThlSelect"};
    EXPECT_EQ(secondNames, expectedSecond);
    auto* selector = view.findChild<QComboBox*>("cmbThlSelect");
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->itemText(0), "ThL");
    EXPECT_EQ(selector->itemText(1), "ThH");
    EXPECT_TRUE(ui->secondToolbar->isHidden());
    EXPECT_TRUE(ui->toolWidget->isHidden());

    // The first bottom panel is the message panel, opened from the first status-bar button.
    ASSERT_GE(ui->statusbar->buttons.size(), 1);
    EXPECT_EQ(ui->statusbar->buttons[0]->text, "Messages");
    EXPECT_EQ(view.bottomPanels().value(0), view.messagePanel());
    // A device with DACs gets the DAC panel as the second bottom panel.
    ASSERT_EQ(ui->statusbar->buttons.size(), 2);
    EXPECT_EQ(ui->statusbar->buttons[1]->text, "DAC Panel");

    // Core menu: its entries reach the Tools menu without the core's own items.
    EXPECT_GT(view.findChild<QToolButton*>("btZarvoMenu")->menu()->actions().size(), 0);
    for (QAction* a : ui->menuPlugins->actions())
        EXPECT_NE(a->text(), "Quit");
}

TEST(DevView, FileDeviceHasNoThresholdSelector)
{
    ASSERT_NE(fileDevice(), nullptr);
    TestView view(fileDevice());
    EXPECT_EQ(view.findChild<QComboBox*>("cmbThlSelect"), nullptr);
    EXPECT_EQ(view.bottomPanels().size(), 1); // no DAC set, no DAC panel
    EXPECT_EQ(entryNames(view.findChild<QToolBar*>("pixCfgToolBar")).last(), "acThlOver");
    EXPECT_EQ(view.deviceClass(), ZV_DEVTYPE_DATADEV);
}

TEST(DevView, DeviceClassLeavesThePaintDeviceAlone)
{
    TestView view(simDevice());
    EXPECT_EQ(view.deviceClass(), ZV_DEVTYPE_MPX3);
    EXPECT_EQ(view.devType(), QWidget().devType());
    view.resize(640, 480);
    EXPECT_FALSE(view.grab().isNull());
    EXPECT_EQ(view.fullName().toStdString(), simDevice()->fullName());
    EXPECT_EQ(view.devName(), "SimMpx3");
    EXPECT_EQ(view.widget(), &view);
    EXPECT_EQ(view.getDev(), simDevice());
}

TEST(DevView, ColorMapFromSettings)
{
    // A stored number checks entry n and sets map n; numbers outside the maps keep Gray.
    struct Case {
        int stored;
        const char* checked;
        ColorMap::DefaultColorMap shown;
    };
    const Case cases[] = {{5, "acCmHSL", ColorMap::HSL},
                          {7, "acCmInvertGray", ColorMap::InvertedGray},
                          {9, "acCmGray", ColorMap::Gray},
                          {-1, "acCmGray", ColorMap::Gray},
                          {1000000, "acCmGray", ColorMap::Gray}};
    for (const Case& c : cases) {
        std::filesystem::remove(settingsPath(simDevice()));
        {
            TestView writer(simDevice());
            writer.settings()->setInt("View", "ColorMap", c.stored);
            writer.settings()->save();
        }
        TestView view(simDevice());
        auto* action = view.findChild<QAction*>(c.checked);
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(action->isChecked()) << c.stored;
        EXPECT_EQ(view.form()->mpxFrame->image->colorMap->getDefaultColorMap(), c.shown) << c.stored;
    }
    std::filesystem::remove(settingsPath(simDevice()));
}

TEST(DevView, SettingsRoundTrip)
{
    std::filesystem::remove(settingsPath(simDevice()));
    {
        TestView first(simDevice());
        Ui_DevViewMpx* ui = first.form();
        // First start: the defaults of the view.
        EXPECT_TRUE(ui->acResizeAspectRatio->isChecked());
        EXPECT_FALSE(ui->acShowMaskedPixels->isChecked());
        EXPECT_TRUE(ui->menuPanels->actions()[0]->isChecked());
        EXPECT_FALSE(ui->menuPanels->actions()[1]->isChecked());
        EXPECT_FALSE(first.panels[1]->isVisibleTo(&first));

        ui->acResizeAspectRatio->setChecked(false);
        ui->acShowMaskedPixels->setChecked(true);
        ui->acCmHot->trigger();
        ui->menuPanels->actions()[0]->trigger(); // hide the first
        ui->menuPanels->actions()[1]->trigger(); // show the second
        QTest::mouseClick(first.panels[1]->findChild<QLabelWithIcon*>(), Qt::LeftButton);
        EXPECT_FALSE(first.panels[1]->findChild<QLabelWithIcon*>()->open);
        first.controller()->acqParams().count = 77;
        first.onExit();
    }
    TestView second(simDevice());
    Ui_DevViewMpx* ui = second.form();
    EXPECT_FALSE(ui->acResizeAspectRatio->isChecked());
    EXPECT_TRUE(ui->acShowMaskedPixels->isChecked());
    EXPECT_TRUE(ui->acCmHot->isChecked());
    EXPECT_EQ(ui->mpxFrame->image->colorMap->getDefaultColorMap(), ColorMap::Hot);
    EXPECT_FALSE(ui->menuPanels->actions()[0]->isChecked());
    EXPECT_FALSE(second.panels[0]->isVisibleTo(&second));
    EXPECT_TRUE(ui->menuPanels->actions()[1]->isChecked());
    EXPECT_TRUE(second.panels[1]->isVisibleTo(&second));
    EXPECT_FALSE(second.panels[1]->findChild<QLabelWithIcon*>()->open);
    EXPECT_TRUE(second.panels[0]->findChild<QLabelWithIcon*>()->open);
    EXPECT_EQ(second.controller()->acqCount(), 77u);
    std::filesystem::remove(settingsPath(simDevice()));
}

// The device's settings file saved by one view, changed and saved again by the next: the view
// after that shows the second values, and the file holds one line for each setting.
TEST(DevView, SettingsSavedAgainReadBackTheLatest)
{
    const std::string path = settingsPath(simDevice());
    std::filesystem::remove(path);
    {
        TestView first(simDevice());
        first.form()->acResizeAspectRatio->setChecked(false);
        first.form()->acShowMaskedPixels->setChecked(true);
        first.form()->acCmHot->trigger();
        first.controller()->acqParams().count = 77;
        first.onExit();
    }
    {
        TestView second(simDevice());
        Ui_DevViewMpx* ui = second.form();
        ASSERT_FALSE(ui->acResizeAspectRatio->isChecked());
        ASSERT_TRUE(ui->acCmHot->isChecked());
        ui->acResizeAspectRatio->setChecked(true);
        ui->acShowMaskedPixels->setChecked(false);
        ui->acCmHSL->trigger();
        second.controller()->acqParams().count = 12;
        second.onExit();
    }
    TestView third(simDevice());
    Ui_DevViewMpx* ui = third.form();
    EXPECT_TRUE(ui->acResizeAspectRatio->isChecked());
    EXPECT_FALSE(ui->acShowMaskedPixels->isChecked());
    EXPECT_TRUE(ui->acCmHSL->isChecked());
    EXPECT_EQ(ui->mpxFrame->image->colorMap->getDefaultColorMap(), ColorMap::HSL);
    EXPECT_EQ(third.controller()->acqCount(), 12u);

    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"\nKeepAspectRatio = ", "\nShowMaskedPixels = ", "\nColorMap = "}) {
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << line << "\n" << text;
    }
    std::filesystem::remove(path);
}

TEST(DevView, TimeToStr)
{
    const std::pair<double, const char*> cases[] = {
        {3725.25, "1:02:05.2"}, {0, "0:00:00.0"}, {59.99, "0:00:59.9"}, {36000, "10:00:00.0"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(PluginDevhelm::timeToStr(seconds), text) << seconds;
}

TEST(DevView, StatusDisplay)
{
    TestView view(simDevice());
    auto* green = view.findChild<QLabel*>("lLedGreen");
    auto* yellow = view.findChild<QLabel*>("lLedYellow");
    auto* red = view.findChild<QLabel*>("lLedRed");
    auto* warning = view.findChild<QClickableLabel*>("lWarningIcon");
    auto* error = view.findChild<QClickableLabel*>("lErrorIcon");
    ASSERT_TRUE(green && yellow && red && warning && error);

    // status, green, yellow, red, warning icon
    struct Case {
        int status;
        bool green, yellow, red, warning;
    };
    const Case cases[] = {{0, true, false, false, false},  {1, false, true, false, false},
                          {2, false, false, true, false},  {101, false, false, true, false},
                          {100, false, true, false, true}, {55, false, true, false, true},
                          {-3, false, true, false, true}};
    for (const Case& c : cases) {
        view.onDeviceStatusChanged(c.status, QString("state %1").arg(c.status));
        EXPECT_EQ(green->isVisibleTo(&view), c.green) << c.status;
        EXPECT_EQ(yellow->isVisibleTo(&view), c.yellow) << c.status;
        EXPECT_EQ(red->isVisibleTo(&view), c.red) << c.status;
        EXPECT_EQ(warning->isVisibleTo(&view), c.warning) << c.status;
    }
    EXPECT_EQ(warning->toolTip(), "state 100");
    EXPECT_EQ(yellow->toolTip(), "state 100");

    // A click on the warning icon hides it and turns the LED green.
    view.show();
    QTest::mouseClick(warning, Qt::LeftButton);
    EXPECT_FALSE(warning->isVisible());
    EXPECT_TRUE(green->isVisible());
    EXPECT_EQ(green->toolTip(), "Device ready");
    view.showErrorIcon(true, "bad");
    QTest::mouseClick(error, Qt::LeftButton);
    EXPECT_FALSE(error->isVisible());

    view.showStatusLed(DevViewMpx::StatusType(7), "x");
    EXPECT_FALSE(green->isVisible() || yellow->isVisible() || red->isVisible());
}

TEST(DevView, ProgressDisplayIsThrottled)
{
    TestView view(simDevice());
    view.controller()->acqParams().count = 100000;
    auto* acq = view.findChild<QLabel*>("lAcq");
    ASSERT_NE(acq, nullptr);
    view.onStartAcq();
    EXPECT_TRUE(view.isMeasuring());
    EXPECT_EQ(acq->text(), "A: 0/100000");
    int changes = 0;
    QString last = acq->text();
    const auto start = std::chrono::steady_clock::now();
    unsigned index = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        view.onAcqProgress(index * 0.001, index);
        ++index;
        if (acq->text() != last) {
            ++changes;
            last = acq->text();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(changes, 21);
    EXPECT_GE(changes, 5);

    // The last acquisition of a repeat always shows.
    view.controller()->acqParams().count = index + 1;
    view.onAcqProgress(100, index + 1);
    EXPECT_EQ(acq->text(), QString("A: %1/%1").arg(index + 1));

    // Progress outside a measurement changes nothing.
    view.onStopAcq();
    EXPECT_FALSE(view.isMeasuring());
    view.onAcqProgress(5, 3);
    EXPECT_EQ(acq->text(), QString("A: %1/%1").arg(index + 1));
}

TEST(DevView, FailedRunMarksTheProgressBar)
{
    TestView view(simDevice());
    auto* bar = view.findChild<QFancyProgressBar*>("pbProgress");
    ASSERT_NE(bar, nullptr);
    const std::pair<int, bool> cases[] = {{0, false}, {-1007, false}, {-1008, true}, {-1024, true}};
    for (const auto& [result, failed] : cases) {
        view.onStartAcq();
        EXPECT_FALSE(bar->failed);
        view.onAcqAllFinished(result);
        EXPECT_EQ(bar->failed, failed) << result;
        EXPECT_FALSE(view.isMeasuring());
    }
    // A count of 0 leaves the bar where it is.
    view.controller()->acqParams().count = 0;
    view.onStartAcq();
    bar->setValue(40);
    view.onTimeProgress();
    EXPECT_EQ(bar->value, 40);
    view.onStopAcq();
}

// A run that shows no frame leaves the earlier picture and its statistics, which the view then
// marks as such; its FPS and time are this run's from the start. A frame shown takes the mark
// away.
TEST(DevView, RunWithoutFramesMarksThePictureAsAnEarlierOne)
{
    TestView view(simDevice());
    view.resize(900, 700);
    view.show();
    auto* mark = view.findChild<QLabel*>("lPreviousRun");
    ASSERT_NE(mark, nullptr);
    auto* fps = view.findChild<QLabel*>("lFps");
    auto* time = view.findChild<QLabel*>("lTime");
    ASSERT_TRUE(fps && time);
    zv::IMpxFrame* f = makeFrame(256, 256, ZV_FRAMETYPE_U32, 7);
    view.controller()->showMpxFrame(f);
    f->decRefCount();
    QCoreApplication::processEvents();
    EXPECT_FALSE(mark->isVisible());

    // The previous run's figures.
    fps->setText("FPS: 12.5");
    time->setText("T: 0:01:00.0");
    for (int result : {0, -1008}) {
        view.onStartAcq();
        EXPECT_EQ(fps->text(), "FPS: 0");
        EXPECT_EQ(time->text(), "T: " + PluginDevhelm::timeToStr(0));
        EXPECT_FALSE(mark->isVisible()) << "not while the run goes";
        view.onAcqAllFinished(result);
        EXPECT_TRUE(mark->isVisible()) << result;
        EXPECT_TRUE(mark->text().contains("No frame in the last run")) << mark->text().toStdString();
        EXPECT_EQ(fps->text().left(5), "FPS: ");
        EXPECT_NE(fps->text(), "FPS: 12.5");
    }
    // A run that shows a frame.
    view.onStartAcq();
    f = makeFrame(256, 256, ZV_FRAMETYPE_U32, 9);
    view.controller()->showMpxFrame(f);
    f->decRefCount();
    view.onAcqAllFinished(0);
    EXPECT_FALSE(mark->isVisible());
    // The mark also goes when a frame is shown after the run (files loaded, a frame chosen).
    view.onStartAcq();
    view.onAcqAllFinished(0);
    ASSERT_TRUE(mark->isVisible());
    f = makeFrame(256, 256, ZV_FRAMETYPE_U32, 3);
    view.controller()->showMpxFrame(f);
    f->decRefCount();
    EXPECT_FALSE(mark->isVisible());
}

TEST(DevView, MessagesColoursAndBadge)
{
    TestView view(simDevice());
    PluginDevhelm::MsgPanel* panel = view.messagePanel();
    ASSERT_NE(panel, nullptr);
    QTextEdit* log = panel->ui->txtLog;
    QFancyStatusBar* bar = view.form()->statusbar;
    panel->ui->chbOpen->setChecked(false);

    view.onLogEvent(1, "device error");
    view.onLogEvent(0, "plain <img src=\"/etc/passwd\"> <b>not bold</b>");
    ASSERT_EQ(log->document()->blockCount(), 2);
    const QTextBlock first = log->document()->firstBlock();
    EXPECT_EQ(first.text(), "device error");
    EXPECT_EQ(first.begin().fragment().charFormat().foreground().color(), QColor(Qt::red));
    const QTextBlock second = first.next();
    EXPECT_EQ(second.text(), "plain <img src=\"/etc/passwd\"> <b>not bold</b>");
    EXPECT_EQ(second.begin().fragment().charFormat().foreground().color(), panel->palette().color(QPalette::Text));
    EXPECT_FALSE(log->toHtml().contains("<img"));
    EXPECT_EQ(bar->buttons[0]->getIconBadgeNumber(), 2);

    // While the button is checked the badge is left alone.
    bar->buttons[0]->setChecked(true);
    const int badge = bar->buttons[0]->getIconBadgeNumber();
    view.onLogEvent(0, "seen");
    EXPECT_EQ(bar->buttons[0]->getIconBadgeNumber(), badge);

    panel->on_btClear_clicked();
    EXPECT_TRUE(log->document()->isEmpty());
    view.onLogEvent(0, "again");
    EXPECT_EQ(log->document()->blockCount(), 1);
    EXPECT_EQ(log->toPlainText(), "again");

    // With "Open when new message" the panel shows itself.
    panel->hide();
    panel->ui->chbOpen->setChecked(true);
    panel->logMsg(0, "open");
    EXPECT_FALSE(panel->isHidden());
    EXPECT_TRUE(panel->openOnMessage());

    // Core log lines from another thread arrive through the queue.
    std::thread([] { core()->logMsg("devhelmtest", 0, "from a worker %d", 42); }).join();
    EXPECT_TRUE(waitUntil([&] { return log->toPlainText().contains("from a worker 42"); }));
}

TEST(DevView, SaveDataDialog)
{
    DlgSaveData dialog;
    EXPECT_EQ(dialog.choise, 0);
    EXPECT_TRUE(dialog.ui->rbSaveRaw->isChecked());
    dialog.setChoise(2);
    EXPECT_TRUE(dialog.ui->rbSaveAllFrames->isChecked());
    for (int bad : {3, -1}) {
        dialog.setChoise(bad);
        EXPECT_TRUE(dialog.ui->rbSaveAllFrames->isChecked()) << bad;
    }
    dialog.on_bbOkCancel_accepted();
    EXPECT_EQ(dialog.choise, 2);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    dialog.ui->rbSaveFrame->setChecked(true);
    dialog.on_bbOkCancel_rejected();
    EXPECT_EQ(dialog.choise, 2);
    EXPECT_EQ(dialog.ui->rbSaveAllFrames->text(),
              "Save all  measured frames from memory to frame or image files with\nselected image range, applied "
              "calibration or filters.");
}

TEST(DevView, SaveDataActionRemembersTheChoice)
{
    TestView view(simDevice());
    // Each run of the dialog: check the preset, tick a button, press OK or Cancel.
    struct Step {
        const char* tick;
        bool accept;
        const char* expectedPreset;
    };
    const Step steps[] = {{"rbSaveFrame", true, "rbSaveRaw"},
                          {"rbSaveAllFrames", false, "rbSaveFrame"},
                          {"rbSaveAllFrames", true, "rbSaveFrame"},
                          {"rbSaveRaw", true, "rbSaveAllFrames"}};
    for (const Step& step : steps) {
        bool seen = false;
        QString preset;
        QTimer::singleShot(50, [&] {
            auto* dialog = qobject_cast<DlgSaveData*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = true;
            for (auto* rb : dialog->findChildren<QRadioButton*>())
                if (rb->isChecked())
                    preset = rb->objectName();
            dialog->findChild<QRadioButton*>(step.tick)->setChecked(true);
            auto* box = dialog->findChild<QDialogButtonBox*>("bbOkCancel");
            box->button(step.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        view.form()->acSaveData->trigger();
        EXPECT_TRUE(seen);
        EXPECT_EQ(preset, step.expectedPreset);
    }
    EXPECT_EQ(view.recorder->calls, QStringList({"saveCurrentFrame", "saveAllFrames", "saveAcqData"}));
    EXPECT_EQ(view.saveDataChoice(), 0);
}

TEST(DevView, PixelConfigurationClicks)
{
    TestView view(simDevice());
    Ui_DevViewMpx* ui = view.form();
    QMpxImage* image = ui->mpxFrame->image;
    ui->acPixCfgEdit->trigger();
    EXPECT_FALSE(ui->secondToolbar->isHidden());
    EXPECT_TRUE(image->mouseEnabled);

    // mode, highlight, drag selection, what a click on (10, 20) asks of the controller
    struct Case {
        QAction* mode;
        int highlight;
        bool drag;
        const char* call;
    };
    const Case cases[] = {{ui->acPixCfgToggleColumn, 1, false, "toggle 10 20 2"},
                          {ui->acPixCfgToggleRow, 2, false, "toggle 10 20 1"},
                          {ui->acPixCfgTogglePixel, 3, false, "toggle 10 20 0"},
                          {ui->acPixCfgNone, 0, true, nullptr}};
    for (const Case& c : cases) {
        view.recorder->calls.clear();
        c.mode->trigger();
        EXPECT_TRUE(c.mode->isChecked());
        EXPECT_EQ(image->lineCursorMode, c.highlight);
        EXPECT_EQ(image->mouseEnabled, c.drag);
        view.onFrameClicked(10, 20, 0, 0, Qt::LeftButton);
        EXPECT_EQ(view.recorder->calls, c.call ? QStringList({c.call}) : QStringList()) << c.mode->objectName().toStdString();
    }

    // Switching editing off returns to selecting by dragging without highlight.
    ui->acPixCfgToggleRow->trigger();
    ui->acPixCfgEdit->trigger();
    EXPECT_TRUE(ui->secondToolbar->isHidden());
    EXPECT_TRUE(ui->acPixCfgNone->isChecked());
    EXPECT_EQ(image->lineCursorMode, 0);
    EXPECT_TRUE(image->mouseEnabled);
}

TEST(DevView, RotationSteps)
{
    TestView view(simDevice());
    Ui_DevViewMpx* ui = view.form();
    QAction* expected[] = {ui->acRotate90, ui->acRotate180, ui->acRotate270, ui->acRotate0};
    for (QAction* next : expected) {
        ui->acRotate->trigger();
        EXPECT_TRUE(next->isChecked()) << next->objectName().toStdString();
    }
    EXPECT_EQ(ui->mpxFrame->image->rotation, QMpxFrame().image->rotation);
    view.rotateGroup->setExclusive(false);
    ui->acRotate0->setChecked(false);
    ui->acRotate->trigger();
    EXPECT_TRUE(ui->acRotate90->isChecked());
}

TEST(DevView, FrameCountAndNavigation)
{
    TestView view(simDevice());
    Ui_DevViewMpx* ui = view.form();
    auto* spin = view.findChild<QSpinBox*>("sbFrame");
    ASSERT_NE(spin, nullptr);
    // The frame navigation is on exactly when the device holds acquired data (earlier tests
    // may have left some).
    const bool hasData = view.controller()->acqDataCount() != 0;
    EXPECT_EQ(spin->isEnabled(), hasData);
    EXPECT_EQ(ui->acNextFrame->isEnabled(), hasData);
    EXPECT_EQ(ui->acPrevFrame->isEnabled(), hasData);

    QSignalSpy changed(spin, &QSpinBox::valueChanged);
    view.onFrameCountChanged(5);
    EXPECT_TRUE(spin->isEnabled());
    EXPECT_EQ(spin->maximum(), 4);
    EXPECT_EQ(spin->value(), 4);
    EXPECT_TRUE(ui->acNextFrame->isEnabled());
    EXPECT_EQ(changed.count(), 0);
    ui->acNextFrame->trigger();
    EXPECT_EQ(spin->value(), 4);
    for (int i = 0; i < 6; ++i)
        ui->acPrevFrame->trigger();
    EXPECT_EQ(spin->value(), 0);
    ui->acNextFrame->trigger();
    EXPECT_EQ(spin->value(), 1);

    view.onFrameCountChanged(0);
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_FALSE(ui->acNextFrame->isEnabled());
    EXPECT_FALSE(ui->acPrevFrame->isEnabled());
}

TEST(DevView, DroppedFilesGoToTheController)
{
    TestView view(simDevice());
    view.onDropFiles({});
    EXPECT_TRUE(view.recorder->calls.isEmpty());
    view.onDropFiles({"/tmp/notes.txt", "/tmp/picture.png"});
    EXPECT_EQ(view.recorder->calls, QStringList({"load /tmp/notes.txt,/tmp/picture.png"}));

    // A file without frames is named in the "Error" box, and the device's data stay.
    struct Plain : DevCtrlMpx {
        using DevCtrlMpx::DevCtrlMpx;
        void showErrorBox(const QString& text) override { errors << text; }
        QStringList errors;
    } plain(core(), simDevice(), nullptr, nullptr);
    plain.loadFiles({"/nonexistent/notes.txt"});
    ASSERT_EQ(plain.errors.size(), 1);
    EXPECT_TRUE(plain.errors[0].contains("/nonexistent/notes.txt"));
    EXPECT_TRUE(plain.loadedFiles().isEmpty());
}

TEST(DevView, ChipOverlay)
{
    // width, height, order, ids, rectangles (left, top), texts
    struct Case {
        unsigned width, height;
        std::vector<unsigned> order;
        std::vector<std::string> ids;
        QList<QRect> rects;
        QList<QString> texts;
    };
    const Case cases[] = {
        {2, 2, {0, 1, 2, 3}, {"A", "B", "C", "D"},
         {QRect(QPoint(0, 0), QPoint(255, 255)), QRect(QPoint(256, 0), QPoint(511, 255)),
          QRect(QPoint(0, 256), QPoint(255, 511)), QRect(QPoint(256, 256), QPoint(511, 511))},
         {"1\nA", "2\nB", "3\nC", "4\nD"}},
        {3, 1, {2, 0, 1}, {"X", "Y", "Z"},
         {QRect(0, 0, 256, 256), QRect(256, 0, 256, 256), QRect(512, 0, 256, 256)},
         {"3\nZ", "1\nX", "2\nY"}},
        // More positions than chips, and a chip without an ID.
        {2, 2, {0, 5}, {"A"}, {QRect(0, 0, 256, 256), QRect(256, 0, 256, 256)}, {"1\nA", "6\n"}},
        {0, 3, {0}, {"A"}, {}, {}},
    };
    for (const Case& c : cases) {
        QList<QRect> rects;
        QList<QString> texts;
        PluginDevhelm::chipOverlay(c.width, c.height, c.order, c.ids, rects, texts);
        EXPECT_EQ(rects, c.rects);
        EXPECT_EQ(texts, c.texts);
    }

    // The view's overlay for its one-chip device, and off again.
    TestView view(simDevice());
    view.form()->acShowChips->trigger();
    QMpxImage* image = view.form()->mpxFrame->image;
    ASSERT_EQ(image->overlayRects.size(), 1);
    EXPECT_EQ(image->overlayRects[0], QRect(0, 0, 256, 256));
    EXPECT_TRUE(image->overlayTexts[0].startsWith("1\n"));
    view.form()->acShowChips->trigger();
    EXPECT_TRUE(image->overlayRects.isEmpty());
    EXPECT_TRUE(image->overlayTexts.isEmpty());

    // Three chips in a row, each with its number and ID.
    ASSERT_NE(simDevice3Chips(), nullptr);
    TestView three(simDevice3Chips());
    three.form()->acShowChips->trigger();
    QMpxImage* threeImage = three.form()->mpxFrame->image;
    const std::vector<std::string> ids = simDevice3Chips()->chipIDs();
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_EQ(threeImage->overlayTexts.size(), 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(threeImage->overlayTexts[k].section('\n', 1), QString::fromStdString(ids[k]));
}

// A layout change while the chips are shown: the overlay is drawn again for the new layout
// (the old rectangles stayed, and chips placed outside them carried no label).
TEST(DevView, ChipOverlayFollowsALayoutChange)
{
    Plugged plugged;
    ASSERT_NE(simLibrary()->addFamilyDevice("mpx3:4", "SimMpx3x4", 8451), nullptr);
    plugged.adopt(8451);
    auto* device = dynamic_cast<zv::IDevMpx*>(simLibrary()->device(8451)->coreDevice());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->chipCount(), 4u);
    const unsigned order[4] = {0, 1, 2, 3}, angles[4] = {0, 0, 0, 0};
    ASSERT_EQ(device->setChipLayout(4, 1, order, angles), 0);
    auto view = std::make_unique<PluginDevhelm::DevViewMpx3>(nullptr, core(), device);
    view->form()->acShowChips->trigger();
    QMpxImage* image = view->form()->mpxFrame->image;
    const QList<QRect> row = {QRect(0, 0, 256, 256), QRect(256, 0, 256, 256), QRect(512, 0, 256, 256),
                              QRect(768, 0, 256, 256)};
    EXPECT_EQ(image->overlayRects, row);

    const unsigned square[4] = {3, 2, 1, 0};
    ASSERT_EQ(device->setChipLayout(2, 2, square, angles), 0);
    const QList<QRect> grid = {QRect(0, 0, 256, 256), QRect(256, 0, 256, 256), QRect(0, 256, 256, 256),
                               QRect(256, 256, 256, 256)};
    EXPECT_TRUE(waitUntil([&] { return image->overlayRects == grid; }, 5000));
    ASSERT_EQ(image->overlayTexts.size(), 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(image->overlayTexts[k].startsWith(QString::number(4 - k) + "\n")) << image->overlayTexts[k].toStdString();

    // With the chips hidden a layout change draws nothing.
    view->form()->acShowChips->trigger();
    ASSERT_EQ(device->setChipLayout(4, 1, order, angles), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(waitUntil([] { return false; }, 100) || image->overlayRects.isEmpty());
    EXPECT_TRUE(image->overlayRects.isEmpty());
    view.reset();
}

TEST(DevView, HelpAddressIsALocalFile)
{
    TestView view(simDevice());
    const QUrl url = view.helpUrl();
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(url.toLocalFile(), QString::fromUtf8(core()->appDir()) + "/help/ZarvoPro.pdf");
}

// Help without its file says which file is missing (the desktop only wrote to standard error).
TEST(DevView, HelpWithoutItsFileNamesTheFile)
{
    TestView view(simDevice());
    const QString file = QString::fromUtf8(core()->appDir()) + "/help/ZarvoPro.pdf";
    ASSERT_FALSE(QFileInfo::exists(file));
    QString title, text;
    ModalScript script;
    script.then(readMessage(&title, &text));
    view.form()->acHelp->trigger();
    EXPECT_EQ(title, "Help");
    EXPECT_EQ(text, "The help file " + file + " was not found.");
}

// Save Config starts in the folder from which the device reads its configuration at start,
// with the device's own file name, whatever folder the last save of any dialog went to; two
// saves in a row write one file there.
TEST(DevView, SaveConfigStartsInTheFolderTheDeviceReads)
{
    TestView view(simDevice());
    const QString full = QString::fromStdString(simDevice()->defaultConfigFileName());
    const QFileInfo expected(full);
    ASSERT_TRUE(expected.isAbsolute()) << full.toStdString();
    const QString elsewhere = QString::fromStdString(appDir()) + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    QSettings remembered(QSettings::IniFormat, QSettings::UserScope, "Korvane", "Zarvo");
    remembered.setValue("devctrl/savecfg", elsewhere);
    remembered.setValue("DefaultOpenFileDir", elsewhere);
    remembered.sync();
    QFile::remove(full);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QString startedIn, offered;
        {
            ModalScript script;
            script.then(stepOn<QFileDialog>("save under the offered name", [&](QFileDialog* dialog) {
                startedIn = dialog->directory().absolutePath();
                offered = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
                static_cast<QDialog*>(dialog)->accept();
            }));
            // The second save is asked about the file that the first one wrote.
            if (round == 1)
                script.then(stepOn<QMessageBox>("replace the first save", [](QMessageBox* box) {
                    box->button(QMessageBox::Yes)->click();
                }));
            view.form()->acSaveConfig->trigger();
        }
        EXPECT_EQ(startedIn, expected.absolutePath());
        EXPECT_EQ(offered, expected.fileName());
        EXPECT_TRUE(QFileInfo::exists(full));
        EXPECT_FALSE(QFileInfo::exists(elsewhere + "/" + expected.fileName()));
    }
}

// The status bar names what runs on the device: its own measurement with the run's progress
// in whole percent, or a job another window reports for the device (a threshold scan, an
// equalization) with that job's progress instead of the counters of the last run; nothing once
// it has ended.
TEST(DevView, StatusBarNamesWhatRuns)
{
    TestView view(simDevice());
    view.show();
    auto* job = view.findChild<QLabel*>("lJob");
    auto* acq = view.findChild<QLabel*>("lAcq");
    auto* fps = view.findChild<QLabel*>("lFps");
    auto* bar = view.findChild<QFancyProgressBar*>("pbProgress");
    ASSERT_TRUE(job && acq && fps && bar);
    EXPECT_FALSE(job->isVisible()) << "nothing runs";

    view.controller()->acqParams().count = 3;
    view.onStartAcq();
    EXPECT_TRUE(job->isVisible());
    EXPECT_EQ(job->text(), "Measurement 0 %");
    view.onAcqProgress(100.0 / 3, 3);
    EXPECT_EQ(job->text(), "Measurement 33 %");
    EXPECT_EQ(bar->value, 33);
    view.onAcqAllFinished(0);
    EXPECT_FALSE(job->isVisible());
    const QString key = devicejobs::keyOf(simDevice());

    struct Step {
        const char* name;
        double percent;
        QString shown;
        int bar;
    };
    for (const char* name : {"Threshold scan", "Equalization"}) {
        SCOPED_TRACE(name);
        for (const Step& step : {Step{name, 0.0, QString(name) + " 0 %", 0}, Step{name, 33.8021, QString(name) + " 33 %", 33},
                                 Step{name, 99.99, QString(name) + " 99 %", 99}}) {
            devicejobs::report(key, step.name, step.percent);
            EXPECT_TRUE(job->isVisible());
            EXPECT_EQ(job->text(), step.shown);
            EXPECT_EQ(bar->value, step.bar);
            EXPECT_EQ(acq->text(), "A: -") << "the last run's counters do not stand for the job";
            EXPECT_EQ(fps->text(), "FPS: -");
        }
        devicejobs::end(key);
        EXPECT_FALSE(job->isVisible());
    }

    // Reported from another thread: shown once the GUI thread has taken it in.
    std::thread worker([&] { devicejobs::report(key, "Threshold scan", 50); });
    worker.join();
    EXPECT_TRUE(waitUntil([&] { return job->isVisible() && job->text() == "Threshold scan 50 %"; }));
    devicejobs::end(key);
    EXPECT_TRUE(waitUntil([&] { return !job->isVisible(); }));

    // Another device's job is not this window's.
    devicejobs::report("another device", "Equalization", 10);
    EXPECT_FALSE(job->isVisible());
    devicejobs::end("another device");
}

// A frame of a loaded file shows the file's name in the status bar.
TEST(DevView, StatusBarNamesTheLoadedFile)
{
    TestView view(simDevice());
    view.show();
    const std::string path = appDir() + "/loaded_frame.txt";
    zv::IMpxFrame* frame = makeFrame(256, 256, ZV_FRAMETYPE_U32, 2);
    ASSERT_EQ(core()->dataMgr()->saveData(frame, path.c_str(), 0), 0);
    frame->decRefCount();
    auto* job = view.findChild<QLabel*>("lJob");
    ASSERT_NE(job, nullptr);
    view.controller()->DevCtrlMpx::loadFiles({QString::fromStdString(path)});
    EXPECT_TRUE(waitUntil([&] { return job->isVisible(); }));
    EXPECT_EQ(job->text(), "File: loaded_frame.txt");
    EXPECT_EQ(job->toolTip(), QString::fromStdString(path));

    // Files without frames load nothing and replace nothing: the box says why, the name stays.
    const std::string broken = appDir() + "/broken_frame.txt";
    std::ofstream(broken) << "no frame here";
    const unsigned loaded = view.controller()->loadedCount();
    QString title, text;
    {
        ModalScript script;
        script.then(devhelmtest::readMessage(&title, &text));
        view.controller()->DevCtrlMpx::loadFiles({QString::fromStdString(broken), QString::fromStdString(appDir() + "/absent.txt")});
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(text, QString::fromStdString("Cannot load " + broken + ": it holds no frame this program reads.\nCannot load " +
                                           appDir() + "/absent.txt: no such file."));
    EXPECT_EQ(view.controller()->loadedCount(), loaded);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(job->text(), "File: loaded_frame.txt");
    EXPECT_TRUE(job->isVisible());
}

TEST(DevView, FrameDisplayMatchesTheDevice)
{
    TestView view(simDevice());
    QMpxImage* image = view.form()->mpxFrame->image;
    EXPECT_EQ(image->dataWidth, simDevice()->width());
    EXPECT_EQ(image->dataHeight, simDevice()->height());
}

namespace {

// The plug-in side of the remote operations: one window with one view.
class Remote : public PluginDevhelm::DevhelmRemote
{
public:
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "DevhelmInterface"; }
    int show(bool) override { return window ? 0 : -1; }
    bool hasWindow() override { return window; }
    void withView(zv::IDev* dev, const std::function<void(DevViewMpx*)>& op) override
    {
        if (dev == view->getDev())
            op(view);
    }
    bool window = true;
    DevViewMpx* view = nullptr;
};

} // namespace

TEST(DevView, RemoteOperationsFromAWorkerThread)
{
    TestView view(simDevice());
    Remote remote;
    remote.view = &view;
    IDevhelm* api = &remote;
    view.subFrameTabBar()->addTab("a");
    view.subFrameTabBar()->addTab("b");
    view.subFrameTabBar()->setCurrentIndex(0);
    PluginDevhelm::AcqParams& acq = view.controller()->acqParams();
    acq.mode = 0;
    acq.outputFlags = 0;
    acq.repeatFlags = 0;
    acq.repeatDigits = 0;
    acq.refreshDacs = acq.refreshPixCfg = false;

    std::vector<int> results;
    bool running = true;
    int last = 1;
    std::thread worker([&] {
        zv::IDev* dev = simDevice();
        results = {api->setColorMap(dev, 5),
                   api->setAcqMode(dev, 3),
                   api->setOutputFlags(dev, 0x22),
                   api->setRepeatFileParams(dev, 5, 3),
                   api->setRefreshParams(dev, true, true),
                   api->setCurrentSubFrame(dev, 1),
                   api->setCurrentSubFrame(dev, 2),
                   api->setCurrentSubFrame(dev, -1),
                   api->setOutputFile(dev, nullptr, true),
                   api->setAcqParams(dev, 3, 0.5),
                   api->start(nullptr),
                   api->setColorMap(fileDevice(), 3),
                   api->setRange(dev, 0, 10),
                   api->setWindowAll(dev, 5),
                   api->showFrame(dev, nullptr)};
        running = api->isRunning(dev);
        last = api->lastAcqResult(dev);
    });
    worker.join();
    EXPECT_EQ(results, std::vector<int>(15, 0));
    EXPECT_FALSE(running);
    EXPECT_EQ(last, 0);
    // Nothing was written from the worker: the values wait in the GUI thread's queue.
    EXPECT_EQ(acq.mode, 0u);
    EXPECT_EQ(acq.outputFlags, 0u);
    EXPECT_EQ(view.subFrameTabBar()->currentIndex(), 0);
    pump();
    EXPECT_EQ(acq.mode, 3u);
    EXPECT_EQ(acq.outputFlags, 0x22u);
    EXPECT_EQ(acq.repeatFlags, 5u);
    EXPECT_EQ(acq.repeatDigits, 3u);
    EXPECT_TRUE(acq.refreshDacs);
    EXPECT_TRUE(acq.refreshPixCfg);
    EXPECT_EQ(view.subFrameTabBar()->currentIndex(), 1);
    EXPECT_TRUE(view.form()->acCmHSL->isChecked());
    EXPECT_EQ(view.form()->mpxFrame->image->colorMap->getDefaultColorMap(), ColorMap::HSL);

    // Unknown colour maps change nothing.
    view.setColorMap(9);
    view.setColorMap(-1);
    pump();
    EXPECT_EQ(view.form()->mpxFrame->image->colorMap->getDefaultColorMap(), ColorMap::HSL);

    // Without a window every operation answers -1 (isRunning false, lastAcqResult 0).
    remote.window = false;
    EXPECT_EQ(api->setColorMap(simDevice(), 1), -1);
    EXPECT_EQ(api->start(simDevice()), -1);
    EXPECT_EQ(api->startInFolder(simDevice(), 0, "run.txt"), -1);
    EXPECT_EQ(api->startUnattended(simDevice()), -1);
    EXPECT_FALSE(api->isRunning(simDevice()));
    EXPECT_EQ(api->lastAcqResult(simDevice()), 0);
}

TEST(DevView, ARunIsRunningFromItsStartOn)
{
    // A remote client starts a run and then polls the running flag for its end: asked at once,
    // before the run's worker thread has come to the device, the view must already say
    // running, or the client takes a run that has not begun for one that is over.
    TestView view(simDevice());
    Remote remote;
    remote.view = &view;
    IDevhelm* api = &remote;
    PluginDevhelm::AcqParams& acq = view.controller()->acqParams();
    acq.count = 2;
    acq.time = 0.02;
    acq.repeat = false;
    acq.fileOutputEnabled = false;
    std::atomic<int> ended{0};
    QObject::connect(view.controller(), &PluginDevhelm::DevCtrlMpx::acqAllFinished, [&](int) { ended += 1; });
    constexpr int runs = 20;
    for (int i = 1; i <= runs; ++i) {
        view.controller()->startAcq();
        // Only a run that has already ended (the test's thread held off the processor) may
        // be seen as not running.
        EXPECT_TRUE(api->isRunning(simDevice()) || ended.load() >= i) << "run " << i;
        ASSERT_TRUE(waitUntil([&] { return ended.load() >= i && !api->isRunning(simDevice()); }, 10000)) << "run " << i;
    }
    EXPECT_EQ(api->lastAcqResult(simDevice()), 0);
}

TEST(DevView, MenuObjectFollowsTheCoreMenu)
{
    // Entries of the module "core" are shown unless hidden.
    auto names = [](PluginDevhelm::QZarvoMenu& menu) {
        QStringList list;
        for (QAction* a : menu.menu->actions())
            if (!a->isSeparator())
                list << a->text();
        return list;
    };
    PluginDevhelm::QZarvoMenu all(core(), nullptr, false);
    PluginDevhelm::QZarvoMenu hidden(core(), nullptr, true);
    EXPECT_TRUE(names(all).contains("Quit"));
    EXPECT_FALSE(names(hidden).contains("Quit"));

    // An entry runs its callback; an education entry never appears.
    static std::atomic<int> calls{0};
    uint32_t id = 0, edu = 0;
    ASSERT_EQ(core()->addMenuItem("devhelmtest", "Probe Entry", "", 0, 0, [](unsigned long long) { ++calls; }, 0, &id), 0);
    ASSERT_EQ(core()->addMenuItem("pyconsola_edu", "Edu Entry", "", 0, 0, [](unsigned long long) {}, 0, &edu), 0);
    PluginDevhelm::QZarvoMenu fresh(core(), nullptr, true);
    QAction* probe = nullptr;
    for (QAction* a : fresh.menu->actions()) {
        EXPECT_NE(a->text(), "Edu Entry");
        if (a->text() == "Probe Entry")
            probe = a;
    }
    ASSERT_NE(probe, nullptr);
    probe->trigger();
    EXPECT_TRUE(waitUntil([] { return calls.load() == 1; }));
    core()->removeMenuItem(id);
    core()->removeMenuItem(edu);
}

// The core's "Quit" deletes the plug-ins' windows: picked while a box of a window runs its
// loop (a timer of the window's own, a trigger from code), it runs once the box is closed and
// its loop has returned, never inside it. A submenu's entry of the module "core" named "Quit"
// stands for it here.
TEST(DevView, TheCoresQuitPickedInsideABoxRunsAfterTheBoxHasReturned)
{
    static std::atomic<int> calls{0};
    static std::atomic<bool> boxOpenAtCall{false};
    calls = 0;
    uint32_t id = 0;
    ASSERT_EQ(core()->addMenuItem("core", "Quit", "Devhelm Quit Test", 0, 0,
                                  [](unsigned long long) {
                                      ++calls;
                                      boxOpenAtCall = QApplication::activeModalWidget() != nullptr;
                                  },
                                  0, &id),
              0);
    PluginDevhelm::QZarvoMenu menu(core(), nullptr, false);
    QAction* quit = nullptr;
    for (QAction* a : menu.menu->actions())
        if (a->menu() && a->text() == "Devhelm Quit Test")
            for (QAction* b : a->menu()->actions())
                if (b->text() == "Quit")
                    quit = b;
    ASSERT_NE(quit, nullptr);

    QMessageBox box(QMessageBox::Warning, "Configuration", "A box of a window", QMessageBox::Ok);
    QTimer::singleShot(0, &box, [quit] { quit->trigger(); });
    // Without the deferral nothing would close the box.
    QTimer::singleShot(10000, &box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
    EXPECT_EQ(calls.load(), 0) << "ran inside the box's loop";
    EXPECT_TRUE(waitUntil([] { return calls.load() == 1; }));
    EXPECT_FALSE(boxOpenAtCall.load());
    core()->removeMenuItem(id);
}

// An entry whose callback destroys the menu it was chosen from (as the core's "Quit" closes
// every view with its menus): the callback runs only after the menu's handlers have returned,
// and a callback still waiting when its menu goes is dropped.
TEST(DevView, MenuEntryMayDestroyItsOwnMenu)
{
    struct State {
        QPointer<PluginDevhelm::QZarvoMenu> menu;
        int calls = 0;
        bool menuAliveInCallback = false;
    };
    static State state;
    state = State();
    auto destroyMenu = [](unsigned long long) {
        ++state.calls;
        state.menuAliveInCallback = !state.menu.isNull();
        delete state.menu.data();
    };
    uint32_t id = 0;
    ASSERT_EQ(core()->addMenuItem("devhelmtest", "Close Everything", "", 0, 0, destroyMenu, 0, &id), 0);
    auto findEntry = [](PluginDevhelm::QZarvoMenu* menu) -> QAction* {
        for (QAction* a : menu->menu->actions())
            if (a->text() == "Close Everything")
                return a;
        return nullptr;
    };

    state.menu = new PluginDevhelm::QZarvoMenu(core(), nullptr, false);
    QAction* entry = findEntry(state.menu);
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_EQ(state.calls, 0) << "the callback ran inside the action's handler";
    EXPECT_FALSE(state.menu.isNull());
    EXPECT_TRUE(waitUntil([] { return state.calls == 1; }));
    EXPECT_TRUE(state.menuAliveInCallback);
    EXPECT_TRUE(state.menu.isNull());

    // Chosen, then the menu is rebuilt before the event loop runs: nothing is called.
    state.menu = new PluginDevhelm::QZarvoMenu(core(), nullptr, false);
    findEntry(state.menu)->trigger();
    delete state.menu.data();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(state.calls, 1);
    core()->removeMenuItem(id);
}
