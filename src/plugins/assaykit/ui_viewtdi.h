// The form of the TDI window: the scan image in the TDI panel, the beam-hardening mask table
// with its buttons, and the measurement controls.
#pragma once

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qtdimpxframepanel.h"

namespace PluginAssaykit {

// Builds the widgets of a main window in two parts, a picture that grows with the window above a
// fixed-stretch strip holding the mask table and the measurement fields. setupUi creates and names
// the parts, hangs them into nested layouts, adds a menu with one action, and ends by calling
// retranslateUi for the texts and then connecting slots by name. retranslateUi relies on the
// pointers stored by setupUi and must not run before it. The widgets belong to the window through
// Qt's parent chain, so the members are plain references that end with it.
class Ui_ViewTdi
{
public:
    QAction* acLoadFromFrames;
    QWidget* centralwidget;
    QVBoxLayout* verticalLayout;
    QWidget* widget;
    QVBoxLayout* verticalLayout_2;
    QGroupBox* gbFrame;
    QGridLayout* gridLayout;
    QTDIMpxFramePanel* mpxFramePanel;
    // An outer frame without a title, which puts gbBH and gbMeas side by side.
    QGroupBox* groupBox;
    QGridLayout* gridLayout_4;
    QGroupBox* gbBH;
    QGridLayout* gridLayout_2;
    QTableWidget* twBHs;
    QToolButton* btBHAdd;
    QToolButton* btBHRemove;
    QToolButton* btBHOpen;
    QToolButton* btBHSave;
    QToolButton* btBHMeas;
    // A layout item and not a widget: gridLayout_2 owns it, and it has no parent or object name.
    QSpacerItem* horizontalSpacer;
    QGroupBox* gbMeas;
    QGridLayout* gridLayout_3;
    QLabel* label;
    QLabel* label_2;
    QLabel* label_3;
    QLineEdit* edFrameTime;
    QLineEdit* edTotalTime;
    QLineEdit* edFileName;
    QLabel* label_4;
    QCheckBox* chbApplyBH;
    QLineEdit* edEncoderCount;
    QCheckBox* chbEncoder;
    QWidget* buttons;
    QPushButton* btLoad;
    QPushButton* btSave;
    QPushButton* btMeasure;
    QFancyStatusBar* statusBar;
    QMenuBar* menubar;
    QMenu* menuTools;

    void setupUi(QMainWindow* window)
    {
        if (window->objectName().isEmpty())
            window->setObjectName("PluginAssaykit__ViewTdi");
        window->resize(1167, 778);
        // The action is a child of the window, not of the menu, so the connecting step at the end
        // finds it by name like a widget.
        acLoadFromFrames = new QAction(window);
        acLoadFromFrames->setObjectName("acLoadFromFrames");
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        verticalLayout = new QVBoxLayout(centralwidget);
        // Without margins the status bar reaches the window's edges. The rest sits in widget,
        // whose own layout keeps the style's usual margins.
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        widget = new QWidget(centralwidget);
        widget->setObjectName("widget");
        verticalLayout_2 = new QVBoxLayout(widget);
        verticalLayout_2->setObjectName("verticalLayout_2");

        gbFrame = new QGroupBox(widget);
        gbFrame->setObjectName("gbFrame");
        gridLayout = new QGridLayout(gbFrame);
        mpxFramePanel = new QTDIMpxFramePanel(gbFrame);
        mpxFramePanel->setObjectName("mpxFramePanel");
        gridLayout->addWidget(mpxFramePanel, 0, 0);
        // Stretch 1 here against 0 for groupBox below: extra height goes to the picture, not to
        // the controls.
        verticalLayout_2->addWidget(gbFrame, 1);

        groupBox = new QGroupBox(widget);
        groupBox->setObjectName("groupBox");
        gridLayout_4 = new QGridLayout(groupBox);
        gridLayout_4->setObjectName("gridLayout_4");

        gbBH = new QGroupBox(groupBox);
        gbBH->setObjectName("gbBH");
        gridLayout_2 = new QGridLayout(gbBH);
        gridLayout_2->setSpacing(5);
        gridLayout_2->setContentsMargins(5, 5, 5, 5);
        twBHs = new QTableWidget(gbBH);
        twBHs->setObjectName("twBHs");
        // Has to agree with the four header labels in retranslateUi, which also creates the header
        // items, so none are made here.
        twBHs->setColumnCount(4);
        twBHs->setSelectionBehavior(QAbstractItemView::SelectRows);
        // With rows of 25 pixels, 100 would hold four at most; the header and the frame take their
        // share, so fewer are visible and the table scrolls for the others.
        twBHs->setMaximumHeight(100);
        twBHs->horizontalHeader()->setDefaultSectionSize(100);
        twBHs->horizontalHeader()->setStretchLastSection(true);
        twBHs->verticalHeader()->setVisible(false);
        twBHs->verticalHeader()->setDefaultSectionSize(25);
        // Spans the five button columns, 0 to 4, and the spacer in column 5, so the table is as
        // wide as the whole row beneath it.
        gridLayout_2->addWidget(twBHs, 0, 0, 1, 6);
        // Creates a button and puts it in row 1 of the mask box. It uses gbBH and gridLayout_2, so
        // both must exist before the first call. It sets no text; retranslateUi adds a tooltip.
        auto tool = [&](const char* name, const char* icon, int column) {
            auto* button = new QToolButton(gbBH);
            button->setObjectName(name);
            button->setIcon(QIcon(QString::fromLatin1(icon)));
            gridLayout_2->addWidget(button, 1, column);
            return button;
        };
        btBHAdd = tool("btBHAdd", ":/assaykit/toolbar/resources/plus-circle.png", 0);
        btBHRemove = tool("btBHRemove", ":/assaykit/toolbar/resources/minus-circle.png", 1);
        btBHOpen = tool("btBHOpen", ":/assaykit/toolbar/resources/folder_open.png", 2);
        btBHSave = tool("btBHSave", ":/assaykit/toolbar/save", 3);
        btBHMeas = tool("btBHMeas", ":/assaykit/toolbar/resources/control.png", 4);
        // Expands sideways to take the spare width, which keeps the buttons packed at the left.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        gridLayout_2->addItem(horizontalSpacer, 1, 5);
        gridLayout_4->addWidget(gbBH, 0, 0);

        gbMeas = new QGroupBox(groupBox);
        gbMeas->setObjectName("gbMeas");
        gridLayout_3 = new QGridLayout(gbMeas);
        gridLayout_3->setObjectName("gridLayout_3");
        // The plain captions in this box get no object name, so they can be reached through their
        // members but not by a name search.
        label = new QLabel(gbMeas);
        gridLayout_3->addWidget(label, 0, 0);
        label_2 = new QLabel(gbMeas);
        gridLayout_3->addWidget(label_2, 0, 1);
        label_3 = new QLabel(gbMeas);
        gridLayout_3->addWidget(label_3, 0, 2);
        edFrameTime = new QLineEdit(gbMeas);
        edFrameTime->setObjectName("edFrameTime");
        gridLayout_3->addWidget(edFrameTime, 1, 0);
        edTotalTime = new QLineEdit(gbMeas);
        edTotalTime->setObjectName("edTotalTime");
        gridLayout_3->addWidget(edTotalTime, 1, 1);
        edFileName = new QLineEdit(gbMeas);
        edFileName->setObjectName("edFileName");
        // Covers columns 2 to 5, one more than the button row, which ends at column 4. Columns 4
        // and 5 carry the stretch, so the file name gains most from a wider window.
        gridLayout_3->addWidget(edFileName, 1, 2, 1, 4);
        label_4 = new QLabel(gbMeas);
        gridLayout_3->addWidget(label_4, 2, 0);
        chbApplyBH = new QCheckBox(gbMeas);
        chbApplyBH->setObjectName("chbApplyBH");
        gridLayout_3->addWidget(chbApplyBH, 2, 1);
        edEncoderCount = new QLineEdit(gbMeas);
        edEncoderCount->setObjectName("edEncoderCount");
        gridLayout_3->addWidget(edEncoderCount, 3, 0);
        chbEncoder = new QCheckBox(gbMeas);
        chbEncoder->setObjectName("chbEncoder");
        gridLayout_3->addWidget(chbEncoder, 3, 1);
        // The three buttons share one holder, so their widths do not depend on the grid's columns.
        // Its layout has no margins, which keeps them in line with the fields beside them.
        buttons = new QWidget(gbMeas);
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 0, 0, 0);
        btLoad = new QPushButton(buttons);
        btLoad->setObjectName("btLoad");
        btSave = new QPushButton(buttons);
        btSave->setObjectName("btSave");
        btMeasure = new QPushButton(buttons);
        btMeasure->setObjectName("btMeasure");
        row->addWidget(btLoad);
        row->addWidget(btSave);
        row->addWidget(btMeasure);
        gridLayout_3->addWidget(buttons, 3, 2, 1, 3);
        gridLayout_3->setColumnStretch(4, 1);
        gridLayout_3->setColumnStretch(5, 1);
        gridLayout_4->addWidget(gbMeas, 0, 1);
        // The mask box and the measurement box share the width 2 to 3: of 1000 pixels, about 400
        // and 600, as far as their minimum sizes allow.
        gridLayout_4->setColumnStretch(0, 2);
        gridLayout_4->setColumnStretch(1, 3);
        verticalLayout_2->addWidget(groupBox, 0);

        verticalLayout->addWidget(widget, 1);
        // Placed in the central layout and never handed to setStatusBar, so the window's
        // statusBar() does not return this one.
        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        verticalLayout->addWidget(statusBar);
        window->setCentralWidget(centralwidget);

        menubar = new QMenuBar(window);
        menuTools = new QMenu(menubar);
        menuTools->setObjectName("menuTools");
        window->setMenuBar(menubar);
        // Being a child of the menu bar does not make a menu appear in it; adding its menuAction
        // does.
        menubar->addAction(menuTools->menuAction());
        menuTools->addAction(acLoadFromFrames);

        // Must come before the connecting step, so that setting the first texts does not call
        // slots connected by name.
        retranslateUi(window);
        // Matches slots such as on_btMeasure_clicked to object names, so the strings given to
        // setObjectName have to change together with the slot names.
        QMetaObject::connectSlotsByName(window);
    }

    // Also writes the starting values 1, 6 and 64 into the time and encoder fields, so a repeated
    // call overwrites what the user typed there. The file name, the check boxes and the table rows
    // are left alone.
    void retranslateUi(QMainWindow* window)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("PluginAssaykit::ViewTdi", text); };
        window->setWindowTitle(tr("MainWindow"));
        acLoadFromFrames->setText(tr("Load From Frames..."));
        gbFrame->setTitle(tr("Image"));
        gbBH->setTitle(tr("BH"));
        // The labels go to the columns by position, so this order fixes what each column of twBHs
        // is called: 0 is the frame time and 3 the repeat.
        twBHs->setHorizontalHeaderLabels({tr("Frame Time"), tr("Total Time"), tr("Thickness"), tr("Repeat")});
        btBHAdd->setToolTip(tr("Add empty mask"));
        btBHRemove->setToolTip(tr("Remove mask"));
        btBHOpen->setToolTip(tr("Open BH From File"));
        btBHSave->setToolTip(tr("Save BH to File"));
        btBHMeas->setToolTip(tr("Measure Mask"));
        gbMeas->setTitle(tr("Measurement"));
        label->setText(tr("Frame Time [s]:"));
        label_2->setText(tr("Total Acq Time[s]:"));
        label_3->setText(tr("File Name:"));
        edFrameTime->setText(tr("1"));
        edTotalTime->setText(tr("6"));
        label_4->setText(tr("Encoder count:"));
        chbApplyBH->setText(tr("Apply BH"));
        edEncoderCount->setText(tr("64"));
        chbEncoder->setText(tr("Encoder"));
        btLoad->setText(tr("Load"));
        btSave->setText(tr("Save"));
        // btMeasure is the button that the user sees as "Start".
        btMeasure->setText(tr("Start"));
        menuTools->setTitle(tr("Tools"));
    }
};

} // namespace PluginAssaykit
