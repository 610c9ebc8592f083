// The form of the Timepix3 measurement window: the live image with Sum and Preview on the
// left, the measurement and data settings with Optimize, the noisy-pixel switch and
// Start/Stop on the right, the status bar below.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"

namespace PluginAssaykit {

// Lays out the Timepix3 measurement window as an image group and a settings group side by side,
// with the status bar under both. setupUi creates, names and places the widgets, has retranslateUi
// fill in the captions and then connects the window's slots by object name. It must run before a
// member is read, since the pointers start without a value. The window owns the widgets through
// their Qt parents; the form only points at them and frees nothing.
class Ui_ViewTpx3Meas
{
public:
    QWidget* centralwidget;
    QGroupBox* groupBox;
    QMpxFramePanel* mpxFrame;
    QCheckBox* chbSum;
    QPushButton* btPreview;
    QGroupBox* groupBox_3;
    // The numbers of the labels do not follow the rows: from top to bottom they are label_2 for
    // edTime, label_6 for sbRepeat, label_5 for edFile, label_3 for sbBlock and label_4 for
    // sbTotal.
    QLabel* label_2;
    QLineEdit* edTime;
    QLabel* label_6;
    QSpinBox* sbRepeat;
    QLabel* label_5;
    QLineEdit* edFile;
    QToolButton* btBrowse;
    QLabel* label_3;
    QSpinBox* sbBlock;
    QLabel* label_4;
    QSpinBox* sbTotal;
    QPushButton* btOptimize;
    QCheckBox* chbCheckNoisy;
    QPushButton* btStartStop;
    QFancyStatusBar* statusBar;

    void setupUi(QMainWindow* window)
    {
        // Replaces a name the caller may have set, so style sheets and lookups can rely on this
        // one.
        window->setObjectName("PluginAssaykit__ViewTpx3Meas");
        window->resize(760, 460);
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        auto* outer = new QVBoxLayout(centralwidget);
        outer->setContentsMargins(0, 0, 0, 0);
        // Without margin and spacing the status bar reaches the window's edges; the row above it
        // brings its own margin of 6.
        outer->setSpacing(0);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(6, 6, 6, 6);
        outer->addLayout(row, 1);

        groupBox = new QGroupBox(centralwidget);
        groupBox->setObjectName("groupBox");
        auto* imageLayout = new QGridLayout(groupBox);
        mpxFrame = new QMpxFramePanel(groupBox);
        mpxFrame->setObjectName("mpxFrame");
        mpxFrame->setMinimumWidth(256);
        // Spans the three columns that the row below needs for Sum, the gap and Preview.
        imageLayout->addWidget(mpxFrame, 0, 0, 1, 3);
        chbSum = new QCheckBox(groupBox);
        chbSum->setObjectName("chbSum");
        imageLayout->addWidget(chbSum, 1, 0);
        // Grows in width only and so pushes Sum to the left and Preview to the right. A spacer is
        // no widget and has no parent; the layout takes ownership of it.
        imageLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 1);
        btPreview = new QPushButton(groupBox);
        btPreview->setObjectName("btPreview");
        imageLayout->addWidget(btPreview, 1, 2);
        // Only the image group has a stretch, so it gets the extra width, while the settings keep
        // to their size of at least 350.
        row->addWidget(groupBox, 1);

        groupBox_3 = new QGroupBox(centralwidget);
        groupBox_3->setObjectName("groupBox_3");
        groupBox_3->setMinimumWidth(350);
        auto* grid = new QGridLayout(groupBox_3);
        label_2 = new QLabel(groupBox_3);
        label_2->setObjectName("label_2");
        edTime = new QLineEdit(groupBox_3);
        edTime->setObjectName("edTime");
        // Plain text in seconds, with no validator set here; the code that reads it has to parse
        // it and deal with an empty or non-numeric entry.
        edTime->setText("5");
        grid->addWidget(label_2, 0, 0);
        grid->addWidget(edTime, 0, 1, 1, 2);
        label_6 = new QLabel(groupBox_3);
        label_6->setObjectName("label_6");
        sbRepeat = new QSpinBox(groupBox_3);
        sbRepeat->setObjectName("sbRepeat");
        // The lower limit lets the user enter 0, so code that reads the count must be ready for
        // it.
        sbRepeat->setRange(0, 10000);
        sbRepeat->setValue(1);
        grid->addWidget(label_6, 1, 0);
        grid->addWidget(sbRepeat, 1, 1, 1, 2);
        label_5 = new QLabel(groupBox_3);
        label_5->setObjectName("label_5");
        edFile = new QLineEdit(groupBox_3);
        edFile->setObjectName("edFile");
        btBrowse = new QToolButton(groupBox_3);
        btBrowse->setObjectName("btBrowse");
        grid->addWidget(label_5, 2, 0);
        grid->addWidget(edFile, 2, 1);
        grid->addWidget(btBrowse, 2, 2);
        label_3 = new QLabel(groupBox_3);
        label_3->setObjectName("label_3");
        sbBlock = new QSpinBox(groupBox_3);
        sbBlock->setObjectName("sbBlock");
        // Limits before value: a new spin box ends at 99, so a value of 100 set first would be cut
        // to 99. The same order turns the 1000 of sbTotal below into 1000 and not 99.
        sbBlock->setRange(10, 100000);
        sbBlock->setValue(100);
        grid->addWidget(label_3, 3, 0);
        grid->addWidget(sbBlock, 3, 1, 1, 2);
        label_4 = new QLabel(groupBox_3);
        label_4->setObjectName("label_4");
        sbTotal = new QSpinBox(groupBox_3);
        sbTotal->setObjectName("sbTotal");
        sbTotal->setRange(500, 100000);
        sbTotal->setValue(1000);
        grid->addWidget(label_4, 4, 0);
        grid->addWidget(sbTotal, 4, 1, 1, 2);
        btOptimize = new QPushButton(groupBox_3);
        btOptimize->setObjectName("btOptimize");
        grid->addWidget(btOptimize, 5, 1, 1, 2);
        chbCheckNoisy = new QCheckBox(groupBox_3);
        chbCheckNoisy->setObjectName("chbCheckNoisy");
        grid->addWidget(chbCheckNoisy, 6, 0, 1, 3);
        // Takes the spare height in row 7 and thereby holds the Start button in row 8 at the
        // bottom of the group.
        grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 7, 0);
        btStartStop = new QPushButton(groupBox_3);
        btStartStop->setObjectName("btStartStop");
        btStartStop->setMinimumHeight(40);
        grid->addWidget(btStartStop, 8, 0, 1, 3);
        row->addWidget(groupBox_3);

        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        outer->addWidget(statusBar);
        window->setCentralWidget(centralwidget);

        // Runs after the last widget exists, because it writes to them unchecked; the slots are
        // connected afterwards by the object names given above.
        retranslateUi(window);
        QMetaObject::connectSlotsByName(window);
    }

    // A repeated call also resets btPreview and btStartStop to their idle captions, so a window
    // that is measuring at that moment must set its own captions again.
    void retranslateUi(QMainWindow* window)
    {
        window->setWindowTitle(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Timepix3 Measurement"));
        groupBox->setTitle(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Image"));
        chbSum->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Sum"));
        // The trailing space is the button's text until a preview has ended.
        btPreview->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Preview "));
        groupBox_3->setTitle(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Measurement and Data"));
        label_2->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Meas. Time [s]"));
        label_6->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Repeat:"));
        label_5->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "File Output:"));
        btBrowse->setText("...");
        label_3->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Block Size [MB]:"));
        label_4->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Total Size [MB]:"));
        btOptimize->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Optimize"));
        chbCheckNoisy->setText(
            QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Mask noisy pixels before measurement"));
        btStartStop->setText(QCoreApplication::translate("PluginAssaykit::ViewTpx3Meas", "Start"));
    }
};

} // namespace PluginAssaykit
