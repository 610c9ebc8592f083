// The form of the clustering window: the frame with its frame-type and frame selectors, the
// spectrum plot, the five parameter trees, the statistics and the data buttons.
#pragma once

#include <QComboBox>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"
#include "qpropertytreeview.h"
#include "qwplot.h"

namespace PluginClustering {

class Ui_MainWindow
{
public:
    QWidget* centralwidget;
    QVBoxLayout* verticalLayout;
    QWidget* mainWidget;
    QGridLayout* gridLayout;
    QGroupBox* grpFrame;
    QVBoxLayout* frameLayout;
    QMpxFramePanel* mpxFrame;
    QTabWidget* tabWidget;
    QWidget* tab;
    QGridLayout* spectrumLayout;
    QWPlot* plot;
    QLabel* label;
    QComboBox* cmbSpectrum;
    QPushButton* btSaveAllSpect;
    QTabWidget* tabParams;
    QWidget* tabGeneral;
    QWidget* tabFrames;
    QWidget* tabClusters;
    QWidget* tabSpectra;
    QWidget* tabResults;
    QPropertyTreeView* tvParGeneral;
    QPropertyTreeView* tvParFrames;
    QPropertyTreeView* tvParClusters;
    QPropertyTreeView* tvParSpectra;
    QPropertyTreeView* tvParResults;
    QGroupBox* grpStats;
    QGridLayout* statsLayout;
    QLabel* label_7;
    QLabel* label_8;
    QLabel* label_9;
    QLabel* label_16;
    QLabel* label_10;
    QLabel* label_11;
    QLabel* label_12;
    QLabel* label_15;
    QLabel* label_13;
    QLabel* label_14;
    QLabel* lPrgTime;
    QLabel* lPrgFrames;
    QLabel* lPrgBadFrames;
    QLabel* lPrgPixels;
    QLabel* lPrgClusters;
    QLabel* lPrgOkClusters;
    QLabel* lPrgFramesPerSec;
    QLabel* lPrgPixelsPerSec;
    QLabel* lPrgClusterPerSec;
    QLabel* lPrgInvalid;
    QGroupBox* groupBox;
    QGridLayout* frameDataLayout;
    QLabel* label_6;
    QComboBox* cmbFrame;
    QPushButton* btSaveAll;
    QPushButton* btSaveSelected;
    QLabel* label_2;
    QSlider* slFrames;
    QSpinBox* sbFrame;
    QGroupBox* grpData;
    QGridLayout* dataLayout;
    QPushButton* btStart;
    QPushButton* btReplay;
    QPushButton* btClear;
    QCheckBox* chbLogAll;
    QCheckBox* chbLogOK;
    QCheckBox* chbLogBad;
    QFancyStatusBar* statusBar;
    QMenuBar* menubar;

    void setupUi(QMainWindow* window)
    {
        if (window->objectName().isEmpty())
            window->setObjectName("PluginClustering__MainWindow");
        window->resize(1078, 632);
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        verticalLayout = new QVBoxLayout(centralwidget);
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        mainWidget = new QWidget(centralwidget);
        mainWidget->setObjectName("mainWidget");
        gridLayout = new QGridLayout(mainWidget);

        grpFrame = new QGroupBox(mainWidget);
        grpFrame->setObjectName("grpFrame");
        frameLayout = new QVBoxLayout(grpFrame);
        mpxFrame = new QMpxFramePanel(grpFrame);
        mpxFrame->setObjectName("mpxFrame");
        mpxFrame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        frameLayout->addWidget(mpxFrame);
        gridLayout->addWidget(grpFrame, 0, 0, 2, 1);

        tabWidget = new QTabWidget(mainWidget);
        tabWidget->setObjectName("tabWidget");
        tab = new QWidget();
        tab->setObjectName("tab");
        spectrumLayout = new QGridLayout(tab);
        plot = new QWPlot(tab);
        plot->setObjectName("plot");
        spectrumLayout->addWidget(plot, 0, 0, 1, 4);
        label = new QLabel(tab);
        label->setObjectName("label");
        spectrumLayout->addWidget(label, 1, 0);
        cmbSpectrum = new QComboBox(tab);
        cmbSpectrum->setObjectName("cmbSpectrum");
        spectrumLayout->addWidget(cmbSpectrum, 1, 1);
        btSaveAllSpect = new QPushButton(tab);
        btSaveAllSpect->setObjectName("btSaveAllSpect");
        spectrumLayout->addWidget(btSaveAllSpect, 1, 2);
        spectrumLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 3);
        tabWidget->addTab(tab, QString());
        gridLayout->addWidget(tabWidget, 0, 1, 1, 2);

        tabParams = new QTabWidget(mainWidget);
        tabParams->setObjectName("tabParams");
        const auto addTree = [this](const char* tabName, const char* treeName, QWidget*& page) {
            page = new QWidget();
            page->setObjectName(tabName);
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* tree = new QPropertyTreeView(page);
            tree->setObjectName(treeName);
            layout->addWidget(tree);
            tabParams->addTab(page, QString());
            return tree;
        };
        tvParGeneral = addTree("tabGeneral", "tvParGeneral", tabGeneral);
        tvParFrames = addTree("tabFrames", "tvParFrames", tabFrames);
        tvParClusters = addTree("tabClusters", "tvParClusters", tabClusters);
        tvParSpectra = addTree("tabSpectra", "tvParSpectra", tabSpectra);
        tvParResults = addTree("tabResults", "tvParResults", tabResults);
        gridLayout->addWidget(tabParams, 1, 1, 3, 1);

        grpStats = new QGroupBox(mainWidget);
        grpStats->setObjectName("grpStats");
        statsLayout = new QGridLayout(grpStats);
        statsLayout->setHorizontalSpacing(0);
        QLabel** captions[] = {&label_7, &label_8, &label_9, &label_16, &label_10,
                               &label_11, &label_12, &label_15, &label_13, &label_14};
        const char* captionNames[] = {"label_7", "label_8", "label_9", "label_16", "label_10",
                                      "label_11", "label_12", "label_15", "label_13", "label_14"};
        QLabel** values[] = {&lPrgTime, &lPrgFrames, &lPrgBadFrames, &lPrgPixels, &lPrgClusters,
                             &lPrgOkClusters, &lPrgFramesPerSec, &lPrgPixelsPerSec, &lPrgClusterPerSec, &lPrgInvalid};
        const char* valueNames[] = {"lPrgTime", "lPrgFrames", "lPrgBadFrames", "lPrgPixels", "lPrgClusters",
                                    "lPrgOkClusters", "lPrgFramesPerSec", "lPrgPixelsPerSec", "lPrgClusterPerSec",
                                    "lPrgInvalid"};
        for (int row = 0; row < 10; ++row) {
            *captions[row] = new QLabel(grpStats);
            (*captions[row])->setObjectName(captionNames[row]);
            statsLayout->addWidget(*captions[row], row, 0);
            *values[row] = new QLabel(grpStats);
            (*values[row])->setObjectName(valueNames[row]);
            (*values[row])->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            statsLayout->addWidget(*values[row], row, 1);
        }
        gridLayout->addWidget(grpStats, 1, 2, 3, 1);

        groupBox = new QGroupBox(mainWidget);
        groupBox->setObjectName("groupBox");
        frameDataLayout = new QGridLayout(groupBox);
        label_6 = new QLabel(groupBox);
        label_6->setObjectName("label_6");
        frameDataLayout->addWidget(label_6, 0, 0);
        cmbFrame = new QComboBox(groupBox);
        cmbFrame->setObjectName("cmbFrame");
        cmbFrame->setMaximumWidth(140);
        frameDataLayout->addWidget(cmbFrame, 0, 1);
        btSaveAll = new QPushButton(groupBox);
        btSaveAll->setObjectName("btSaveAll");
        frameDataLayout->addWidget(btSaveAll, 0, 2);
        btSaveSelected = new QPushButton(groupBox);
        btSaveSelected->setObjectName("btSaveSelected");
        frameDataLayout->addWidget(btSaveSelected, 0, 3);
        label_2 = new QLabel(groupBox);
        label_2->setObjectName("label_2");
        frameDataLayout->addWidget(label_2, 1, 0);
        slFrames = new QSlider(Qt::Horizontal, groupBox);
        slFrames->setObjectName("slFrames");
        slFrames->setMaximum(0);
        frameDataLayout->addWidget(slFrames, 1, 1, 1, 2);
        sbFrame = new QSpinBox(groupBox);
        sbFrame->setObjectName("sbFrame");
        sbFrame->setRange(1, 1);
        frameDataLayout->addWidget(sbFrame, 1, 3);
        gridLayout->addWidget(groupBox, 2, 0);

        grpData = new QGroupBox(mainWidget);
        grpData->setObjectName("grpData");
        dataLayout = new QGridLayout(grpData);
        btStart = new QPushButton(grpData);
        btStart->setObjectName("btStart");
        dataLayout->addWidget(btStart, 0, 0);
        btReplay = new QPushButton(grpData);
        btReplay->setObjectName("btReplay");
        dataLayout->addWidget(btReplay, 1, 0);
        btClear = new QPushButton(grpData);
        btClear->setObjectName("btClear");
        dataLayout->addWidget(btClear, 2, 0);
        chbLogAll = new QCheckBox(grpData);
        chbLogAll->setObjectName("chbLogAll");
        dataLayout->addWidget(chbLogAll, 0, 1);
        chbLogOK = new QCheckBox(grpData);
        chbLogOK->setObjectName("chbLogOK");
        dataLayout->addWidget(chbLogOK, 1, 1);
        chbLogBad = new QCheckBox(grpData);
        chbLogBad->setObjectName("chbLogBad");
        dataLayout->addWidget(chbLogBad, 2, 1);
        gridLayout->addWidget(grpData, 3, 0);

        gridLayout->setRowStretch(0, 1);
        gridLayout->setColumnStretch(1, 2);
        gridLayout->setColumnStretch(2, 1);
        verticalLayout->addWidget(mainWidget);
        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        verticalLayout->addWidget(statusBar);
        window->setCentralWidget(centralwidget);
        menubar = new QMenuBar(window);
        menubar->setObjectName("menubar");
        window->setMenuBar(menubar);

        retranslateUi(window);
        tabParams->setCurrentIndex(1);
        QMetaObject::connectSlotsByName(window);
    }

    void retranslateUi(QMainWindow* window)
    {
        window->setWindowTitle(QStringLiteral("Clustering"));
        grpFrame->setTitle(QStringLiteral("Frame"));
        tabWidget->setTabText(tabWidget->indexOf(tab), QStringLiteral("Spectrum"));
        label->setText(QStringLiteral("Spectrum:"));
        cmbSpectrum->clear();
        cmbSpectrum->addItems({"Global clstr size", "Global clstr volume", "Global clstr height",
                               "Per clstr size volume", "Pixel clstr volume", "Cluster count"});
        btSaveAllSpect->setText(QStringLiteral("Save All"));
        tabParams->setTabText(0, QStringLiteral("General"));
        tabParams->setTabText(1, QStringLiteral("Calibration"));
        tabParams->setTabText(2, QStringLiteral("Clusters"));
        tabParams->setTabText(3, QStringLiteral("Spectra"));
        tabParams->setTabText(4, QStringLiteral("Results"));
        grpStats->setTitle(QStringLiteral("Statistics"));
        const char* captions[] = {"Time:", "Frames:", "Bad Frames:", "Pixels:", "Clusters:",
                                  "OK Clusters:", "Frames/s:", "PIxels/s:", "Clstr/s:", "Invalid:"};
        QLabel* captionLabels[] = {label_7, label_8, label_9, label_16, label_10, label_11, label_12, label_15, label_13, label_14};
        QLabel* valueLabels[] = {lPrgTime, lPrgFrames, lPrgBadFrames, lPrgPixels, lPrgClusters,
                                 lPrgOkClusters, lPrgFramesPerSec, lPrgPixelsPerSec, lPrgClusterPerSec, lPrgInvalid};
        for (int row = 0; row < 10; ++row) {
            captionLabels[row]->setText(QString::fromUtf8(captions[row]));
            valueLabels[row]->setText(QStringLiteral("0"));
        }
        groupBox->setTitle(QStringLiteral("Frame Data"));
        label_6->setText(QStringLiteral("Frame:"));
        cmbFrame->clear();
        cmbFrame->addItems({"OK Data", "Bad Data", "Raw Sum", "OK Sum", "Bad Sum", "Cluster Count",
                            "Average Cluster Height", "Average Cluster Size", "Average Cluster Volume",
                            "Const Height Cluster Count", "Const Volume Cluster Count", "Const Volume Size Sum",
                            "Const Volume Average Size"});
        btSaveAll->setText(QStringLiteral("Save all"));
        btSaveSelected->setText(QStringLiteral("Save sel."));
        label_2->setText(QStringLiteral("Frame:"));
        grpData->setTitle(QStringLiteral("Input and output Data"));
        btStart->setText(QStringLiteral("Start"));
        btReplay->setText(QStringLiteral("Replay data..."));
        btClear->setText(QStringLiteral("Clear data"));
        chbLogAll->setText(QStringLiteral("Log All clusters"));
        chbLogOK->setText(QStringLiteral("Log OK clusters"));
        chbLogBad->setText(QStringLiteral("Log not OK clusters"));
    }
};

} // namespace PluginClustering
