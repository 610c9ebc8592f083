// The form of the Timepix3 device-test window: the control column (test selection, check
// file, output file, Start and Abort) on the left, the test tabs on the right, and the status
// bar under both.
#pragma once

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"

class Ui_ProberigTpx3Form
{
public:
    QGridLayout* gridLayout;
    QWidget* wgMain;
    QGridLayout* gridLayoutMain;
    QWidget* wgMainSet;
    QGridLayout* gridLayoutSet;
    QGroupBox* gbTestList;
    QGridLayout* gridLayoutTests;
    QLabel* lbProberigs;
    QLabel* lbStatus;
    QCheckBox* chkDigTest;
    QLabel* lbDigTestStatus;
    QCheckBox* chkEqVar;
    QLabel* lbVerEqStatus;
    QCheckBox* chkCheckFile;
    QGroupBox* gbCheck;
    QGridLayout* gridLayoutCheck;
    QLineEdit* leCheckFile;
    QPushButton* btCheckFile;
    QPushButton* btCheckLoad;
    QCheckBox* chkOutFile;
    QGroupBox* gbOut;
    QGridLayout* gridLayoutOut;
    QLineEdit* leOutFile;
    QPushButton* btOutFile;
    QWidget* wgStartAbort;
    QHBoxLayout* layoutStartAbort;
    QPushButton* btStart;
    QPushButton* btAbort;
    QWidget* wgTestSet;
    QVBoxLayout* layoutTestSet;
    QTabWidget* tabWidget;
    QWidget* tabDigTest;
    QVBoxLayout* layoutTabDigTest;
    QWidget* wgDigTest;
    QHBoxLayout* layoutDigTest;
    QWidget* wgDigTestSet;
    QVBoxLayout* layoutDigTestSet;
    QLabel* lbSetTitle;
    QWidget* wgDigTestSetGen;
    QFrame* verLine1;
    QWidget* wgDigTestRes;
    QGridLayout* layoutDigTestRes;
    QLabel* lbResTitle;
    QWidget* wgDigTestResGen;
    QGroupBox* grpFrame;
    QVBoxLayout* layoutFrame;
    QMpxFramePanel* mpxFrame;
    QFancyStatusBar* statusBar;

    void setupUi(QWidget* form)
    {
        form->setObjectName("ProberigTpx3Form");
        form->resize(1451, 649);
        form->setWindowTitle("Form");
        gridLayout = new QGridLayout(form);
        gridLayout->setContentsMargins(0, 0, 0, 0);
        gridLayout->setSpacing(0);

        wgMain = named<QWidget>(form, "wgMain");
        gridLayoutMain = new QGridLayout(wgMain);
        gridLayoutMain->setContentsMargins(0, 0, 0, 0);

        // Control column.
        wgMainSet = named<QWidget>(wgMain, "wgMainSet");
        gridLayoutSet = new QGridLayout(wgMainSet);
        gbTestList = named<QGroupBox>(wgMainSet, "gbTestList");
        QFont normal = gbTestList->font();
        normal.setBold(false);
        gbTestList->setFont(normal);
        gridLayoutTests = new QGridLayout(gbTestList);
        lbProberigs = named<QLabel>(gbTestList, "lbProberigs");
        lbProberigs->setText("Device tests");
        QFont bold = lbProberigs->font();
        bold.setBold(true);
        lbProberigs->setFont(bold);
        lbStatus = named<QLabel>(gbTestList, "lbStatus");
        lbStatus->setText("status");
        QFont italic = lbStatus->font();
        italic.setItalic(true);
        lbStatus->setFont(italic);
        lbStatus->setMaximumHeight(20);
        chkDigTest = named<QCheckBox>(gbTestList, "chkDigTest");
        chkDigTest->setText("Digital test");
        chkDigTest->setChecked(true);
        chkDigTest->setMaximumHeight(20);
        lbDigTestStatus = named<QLabel>(gbTestList, "lbDigTestStatus");
        lbDigTestStatus->setText("?");
        lbDigTestStatus->setAlignment(Qt::AlignCenter);
        chkEqVar = named<QCheckBox>(gbTestList, "chkEqVar");
        chkEqVar->setText("Verification of equalization");
        chkEqVar->setEnabled(false);
        chkEqVar->setMaximumHeight(20);
        lbVerEqStatus = named<QLabel>(gbTestList, "lbVerEqStatus");
        lbVerEqStatus->setText("?");
        lbVerEqStatus->setEnabled(false);
        lbVerEqStatus->setAlignment(Qt::AlignCenter);
        gridLayoutTests->addWidget(lbProberigs, 0, 0);
        gridLayoutTests->addWidget(lbStatus, 1, 1);
        gridLayoutTests->addWidget(chkDigTest, 2, 0);
        gridLayoutTests->addWidget(lbDigTestStatus, 2, 1);
        gridLayoutTests->addWidget(chkEqVar, 3, 0);
        gridLayoutTests->addWidget(lbVerEqStatus, 3, 1);
        gridLayoutTests->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);
        gridLayoutSet->addWidget(gbTestList, 0, 0, 2, 2);

        chkCheckFile = named<QCheckBox>(wgMainSet, "chkCheckFile");
        chkCheckFile->setText("Check file");
        chkCheckFile->setMaximumHeight(20);
        gridLayoutSet->addWidget(chkCheckFile, 2, 0);
        gbCheck = named<QGroupBox>(wgMainSet, "gbCheck");
        gbCheck->setEnabled(false);
        gridLayoutCheck = new QGridLayout(gbCheck);
        leCheckFile = named<QLineEdit>(gbCheck, "leCheckFile");
        btCheckFile = named<QPushButton>(gbCheck, "btCheckFile");
        btCheckFile->setText("...");
        btCheckLoad = named<QPushButton>(gbCheck, "btCheckLoad");
        btCheckLoad->setText("Load");
        gridLayoutCheck->addWidget(leCheckFile, 1, 0);
        gridLayoutCheck->addWidget(btCheckFile, 1, 1);
        gridLayoutCheck->addWidget(btCheckLoad, 2, 1);
        gridLayoutSet->addWidget(gbCheck, 3, 0, 1, 2);

        chkOutFile = named<QCheckBox>(wgMainSet, "chkOutFile");
        chkOutFile->setText("Output file");
        chkOutFile->setMaximumHeight(20);
        gridLayoutSet->addWidget(chkOutFile, 4, 0);
        gbOut = named<QGroupBox>(wgMainSet, "gbOut");
        gbOut->setEnabled(false);
        gridLayoutOut = new QGridLayout(gbOut);
        leOutFile = named<QLineEdit>(gbOut, "leOutFile");
        btOutFile = named<QPushButton>(gbOut, "btOutFile");
        btOutFile->setText("...");
        gridLayoutOut->addWidget(leOutFile, 1, 0);
        gridLayoutOut->addWidget(btOutFile, 1, 1);
        gridLayoutSet->addWidget(gbOut, 5, 0, 1, 2);
        gridLayoutSet->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 6, 0);

        wgStartAbort = named<QWidget>(wgMainSet, "wgStartAbort");
        layoutStartAbort = new QHBoxLayout(wgStartAbort);
        btStart = named<QPushButton>(wgStartAbort, "btStart");
        btStart->setText("Start");
        btStart->setMaximumHeight(20);
        btAbort = named<QPushButton>(wgStartAbort, "btAbort");
        btAbort->setText("Abort");
        btAbort->setEnabled(false);
        btAbort->setMaximumHeight(20);
        layoutStartAbort->addWidget(btStart);
        layoutStartAbort->addWidget(btAbort);
        gridLayoutSet->addWidget(wgStartAbort, 7, 0, 1, 2);
        gridLayoutMain->addWidget(wgMainSet, 0, 0);

        // Test area.
        wgTestSet = named<QWidget>(wgMain, "wgTestSet");
        layoutTestSet = new QVBoxLayout(wgTestSet);
        tabWidget = named<QTabWidget>(wgTestSet, "tabWidget");
        tabDigTest = named<QWidget>(nullptr, "tabDigTest");
        layoutTabDigTest = new QVBoxLayout(tabDigTest);
        wgDigTest = named<QWidget>(tabDigTest, "wgDigTest");
        layoutDigTest = new QHBoxLayout(wgDigTest);
        wgDigTestSet = named<QWidget>(wgDigTest, "wgDigTestSet");
        wgDigTestSet->setMaximumWidth(300);
        layoutDigTestSet = new QVBoxLayout(wgDigTestSet);
        lbSetTitle = named<QLabel>(wgDigTestSet, "lbSetTitle");
        lbSetTitle->setText("Settings");
        lbSetTitle->setFont(bold);
        wgDigTestSetGen = named<QWidget>(wgDigTestSet, "wgDigTestSetGen");
        layoutDigTestSet->addWidget(lbSetTitle);
        layoutDigTestSet->addWidget(wgDigTestSetGen);
        layoutDigTestSet->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        verLine1 = named<QFrame>(wgDigTest, "verLine1");
        verLine1->setFrameShape(QFrame::VLine);
        verLine1->setFrameShadow(QFrame::Sunken);
        wgDigTestRes = named<QWidget>(wgDigTest, "wgDigTestRes");
        wgDigTestRes->setMaximumWidth(800);
        layoutDigTestRes = new QGridLayout(wgDigTestRes);
        lbResTitle = named<QLabel>(wgDigTestRes, "lbResTitle");
        lbResTitle->setText("Results");
        lbResTitle->setFont(bold);
        wgDigTestResGen = named<QWidget>(wgDigTestRes, "wgDigTestResGen");
        wgDigTestResGen->setMaximumWidth(400);
        grpFrame = named<QGroupBox>(wgDigTestRes, "grpFrame");
        grpFrame->setTitle("Frame with bad pixels");
        grpFrame->setMaximumWidth(400);
        layoutFrame = new QVBoxLayout(grpFrame);
        layoutFrame->setContentsMargins(5, 5, 5, 5);
        mpxFrame = named<QMpxFramePanel>(grpFrame, "mpxFrame");
        layoutFrame->addWidget(mpxFrame);
        layoutDigTestRes->addWidget(lbResTitle, 0, 0);
        layoutDigTestRes->addWidget(wgDigTestResGen, 1, 0, Qt::AlignTop);
        layoutDigTestRes->addWidget(grpFrame, 1, 1, 2, 1);
        layoutDigTest->addWidget(wgDigTestSet);
        layoutDigTest->addWidget(verLine1);
        layoutDigTest->addWidget(wgDigTestRes);
        layoutTabDigTest->addWidget(wgDigTest);
        tabWidget->addTab(tabDigTest, "Digital test");
        layoutTestSet->addWidget(tabWidget);
        gridLayoutMain->addWidget(wgTestSet, 0, 1);
        gridLayoutMain->setColumnStretch(1, 1);

        gridLayout->addWidget(wgMain, 0, 0);
        statusBar = named<QFancyStatusBar>(form, "statusBar");
        statusBar->setFixedHeight(20);
        gridLayout->addWidget(statusBar, 1, 0);
        QMetaObject::connectSlotsByName(form);
    }

private:
    template <class W>
    static W* named(QWidget* parent, const char* name)
    {
        auto* widget = new W(parent);
        widget->setObjectName(name);
        return widget;
    }
};
