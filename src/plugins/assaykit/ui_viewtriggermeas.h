// The form of the triggered multi-device measurement: a hardware-trigger and a
// software-trigger tab, each with its measurement settings on the left and the previews of its
// devices on the right, above the status bar.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QMetaObject>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"

namespace PluginAssaykit {

// Builds the trigger-measurement window with two tabs of nearly the same content. setupUi lets
// makeTab construct each page and copies the returned pointers into the public members, the
// software tab's under their own names, then adds the status and menu bars, sets the remaining
// texts and connects slots by object name. The Tab value is only a carrier and is dropped
// afterwards; the widgets live on under their Qt parents. A new widget in the tabs therefore needs
// a field in Tab, a member for each tab and a copy in setupUi.
class Ui_ViewTriggerMeas
{
public:
    // The widgets of one tab; the software tab's object names carry their own suffixes.
    struct Tab {
        QWidget* page;
        // Not copied into a member of the form; later code reaches it only by its object name.
        QGroupBox* measurement;
        QListWidget* devices;
        QLineEdit* count;
        QLineEdit* time;
        QComboBox* tpx3Mode;
        // Null for a tab built without TDI, which is the software tab; that is why there is no
        // matching Sw member.
        QCheckBox* tdi;
        QCheckBox* fileOutput;
        QLineEdit* file;
        QToolButton* browse;
        QPushButton* start;
        QPushButton* abort;
        // The group that is to hold the device previews; makeTab leaves it without children and
        // without a layout.
        QGroupBox* frames;
    };

    QWidget* centralwidget;
    QTabWidget* tabWidget;
    QWidget* tabHw;
    QWidget* tabSw;
    QListWidget* lwDevices;
    QListWidget* lwDevicesSw;
    QLineEdit* edCount;
    QLineEdit* edCountSw;
    QLineEdit* edTime;
    QLineEdit* edTimeSw;
    QComboBox* cmbTpx3Mode;
    QComboBox* cmbTpx3ModeSw;
    QCheckBox* chbTDI;
    QCheckBox* chbFileOutput;
    QCheckBox* chbFileOutputSw;
    QLineEdit* edFileOutput;
    QLineEdit* edFileOutputSw;
    QToolButton* btBrowse;
    QToolButton* btBrowse_2;
    QPushButton* btStart;
    QPushButton* btStartSw;
    QPushButton* btAbort;
    QPushButton* btAbortSw;
    QGroupBox* mpxFrames;
    QGroupBox* mpxFramesSw;
    QFancyStatusBar* statusBar;
    QMenuBar* menubar;

    void setupUi(QMainWindow* window)
    {
        window->setObjectName("PluginAssaykit__ViewTriggerMeas");
        window->resize(900, 420);
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        auto* outer = new QVBoxLayout(centralwidget);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        tabWidget = new QTabWidget(centralwidget);
        tabWidget->setObjectName("tabWidget");
        tabWidget->setMinimumWidth(300);
        outer->addWidget(tabWidget, 1);

        // tabWidget must exist by now, because makeTab uses it as the parent of the page.
        const Tab hw = makeTab("", "", "", true);
        tabHw = hw.page;
        lwDevices = hw.devices;
        edCount = hw.count;
        edTime = hw.time;
        cmbTpx3Mode = hw.tpx3Mode;
        chbTDI = hw.tdi;
        chbFileOutput = hw.fileOutput;
        edFileOutput = hw.file;
        btBrowse = hw.browse;
        btStart = hw.start;
        btAbort = hw.abort;
        mpxFrames = hw.frames;
        tabHw->setObjectName("tabHw");
        // The title is written by retranslateUi, which finds the tab again through its page.
        tabWidget->addTab(tabHw, QString());

        // The suffixes decide the object names: Sw gives lwDevicesSw and mpxFramesSw, and _2 gives
        // btBrowse_2. They match the member names, and connectSlotsByName depends on them, so a
        // changed suffix breaks the slots of the whole tab.
        const Tab sw = makeTab("Sw", "_2", "Sw", false);
        tabSw = sw.page;
        lwDevicesSw = sw.devices;
        edCountSw = sw.count;
        edTimeSw = sw.time;
        cmbTpx3ModeSw = sw.tpx3Mode;
        chbFileOutputSw = sw.fileOutput;
        edFileOutputSw = sw.file;
        btBrowse_2 = sw.browse;
        btStartSw = sw.start;
        btAbortSw = sw.abort;
        mpxFramesSw = sw.frames;
        tabSw->setObjectName("tabSw");
        tabWidget->addTab(tabSw, QString());

        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        outer->addWidget(statusBar);
        window->setCentralWidget(centralwidget);
        menubar = new QMenuBar(window);
        menubar->setObjectName("menubar");
        window->setMenuBar(menubar);

        retranslateUi(window);
        // Must follow both makeTab calls, since it only finds children that already exist and
        // carry their names.
        QMetaObject::connectSlotsByName(window);
    }

    // Sets the window title, the tab titles and the TDI caption. The other captions get their
    // translation once, while makeTab builds them.
    void retranslateUi(QMainWindow* window)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("PluginAssaykit::ViewTriggerMeas", text); };
        window->setWindowTitle(tr("Trigger Measurement"));
        // Looks the index up by page, so the titles stay right if the order of the tabs changes.
        tabWidget->setTabText(tabWidget->indexOf(tabHw), tr("HW Trigger"));
        tabWidget->setTabText(tabWidget->indexOf(tabSw), tr("SW Trigger"));
        // Relies on the hardware tab having been built with withTdi true; otherwise the pointer
        // would be null.
        chbTDI->setText(tr("TDI Mode"));
    }

private:
    // The software tab names its widgets with suffix (and its browse button with browseSuffix,
    // its previews' group with framesSuffix).
    Tab makeTab(const QString& suffix, const QString& browseSuffix, const QString& framesSuffix, bool withTdi)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("PluginAssaykit::ViewTriggerMeas", text); };
        // The fields have no initial value, so every one must be assigned before the return,
        // including tdi when no box is made.
        Tab t;
        t.page = new QWidget(tabWidget);
        auto* row = new QHBoxLayout(t.page);
        t.measurement = new QGroupBox(tr("Measurement"), t.page);
        t.measurement->setObjectName("gbMeasurement" + suffix);
        auto* grid = new QGridLayout(t.measurement);
        // The next free grid row, advanced by the last widget of each row. With TDI the box takes
        // row 5, the file output follows in 6 and 7 and the buttons are in 8; without it they move
        // up to 5, 6 and 7, leaving no gap.
        int r = 0;
        grid->addWidget(new QLabel(tr("Active devices:"), t.measurement), r++, 0, 1, 3);
        t.devices = new QListWidget(t.measurement);
        t.devices->setObjectName("lwDevices" + suffix);
        grid->addWidget(t.devices, r++, 0, 1, 3);
        grid->addWidget(new QLabel(tr("Count:"), t.measurement), r, 0);
        t.count = new QLineEdit("100", t.measurement);
        t.count->setObjectName("edCount" + suffix);
        grid->addWidget(t.count, r++, 1, 1, 2);
        grid->addWidget(new QLabel(tr("Time:"), t.measurement), r, 0);
        t.time = new QLineEdit("0.1", t.measurement);
        t.time->setObjectName("edTime" + suffix);
        grid->addWidget(t.time, r++, 1, 1, 2);
        grid->addWidget(new QLabel(tr("Acquisition type:"), t.measurement), r, 0);
        t.tpx3Mode = new QComboBox(t.measurement);
        t.tpx3Mode->setObjectName("cmbTpx3Mode" + suffix);
        // The order fixes the indexes: 0 is Frames and 1 is Pixels. Code that goes by currentIndex
        // depends on it, whereas the texts change with the language.
        t.tpx3Mode->addItems({tr("Frames"), tr("Pixels")});
        // Starts disabled; the form has no code that enables it, so the window must do so when the
        // choice applies.
        t.tpx3Mode->setEnabled(false);
        grid->addWidget(t.tpx3Mode, r++, 1, 1, 2);
        t.tdi = nullptr;
        if (withTdi) {
            t.tdi = new QCheckBox(t.measurement);
            t.tdi->setObjectName("chbTDI" + suffix);
            grid->addWidget(t.tdi, r++, 0, 1, 3);
        }
        t.fileOutput = new QCheckBox(tr("File output:"), t.measurement);
        t.fileOutput->setObjectName("chbFileOutput" + suffix);
        grid->addWidget(t.fileOutput, r++, 0, 1, 3);
        // The form leaves the %DEV% marker as it is, so code that reads this edit receives it
        // unexpanded.
        t.file = new QLineEdit("frame_%DEV%.zmf", t.measurement);
        t.file->setObjectName("edFileOutput" + suffix);
        grid->addWidget(t.file, r, 0, 1, 2);
        t.browse = new QToolButton(t.measurement);
        t.browse->setObjectName("btBrowse" + browseSuffix);
        t.browse->setText("...");
        grid->addWidget(t.browse, r++, 2);
        t.start = new QPushButton(tr("Start"), t.measurement);
        t.start->setObjectName("btStart" + suffix);
        t.abort = new QPushButton(tr("Abort"), t.measurement);
        t.abort->setObjectName("btAbort" + suffix);
        grid->addWidget(t.start, r, 0);
        grid->addWidget(t.abort, r++, 1, 1, 2);
        row->addWidget(t.measurement);
        t.frames = new QGroupBox(tr("Device Preview"), t.page);
        t.frames->setObjectName("mpxFrames" + framesSuffix);
        // The stretch gives the previews the width that the settings do not need.
        row->addWidget(t.frames, 1);
        // Returns copies of the pointers only; the page already owns the widgets through their
        // parents.
        return t;
    }
};

} // namespace PluginAssaykit
