// The form of the spectral-imaging window: the frame of the current energy with its display
// options on the left, the energy spectrum with the energy controls top right, the
// measurement parameters and buttons bottom right, a tool bar to open and save measurements.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"
#include "qsmallwidgets.h"
#include "qwplot.h"

namespace PluginHuescan {

class Ui_MainWindow
{
public:
    QAction* acOpen;
    QAction* acSave;
    QWidget* centralwidget;
    QGridLayout* gridLayout;
    QGroupBox* groupBox_5;
    QVBoxLayout* imageLayout;
    QMpxFramePanel* mpxFrame;
    QHBoxLayout* imageOptions;
    QLabel* label_8;
    QSpinBox* sbZoom;
    QCheckBox* chbNormalize;
    QCheckBox* chbSum;
    QGroupBox* groupBox_4;
    QVBoxLayout* spectrumLayout;
    QWPlot* pltPlot;
    QHBoxLayout* energyLayout;
    QLabel* label_6;
    QDoubleSpinBox* sbEnergy;
    QSlider* slEnergy;
    QGroupBox* groupBox_6;
    QGridLayout* measLayout;
    QLabel* label_11;
    QDoubleLineEdit* edFrom;
    QLabel* label_9;
    QDoubleLineEdit* edTo;
    QLabel* label_12;
    QDoubleLineEdit* edStep;
    QCheckBox* chbSaveToFile;
    QCheckBox* chbOnline;
    QCheckBox* chbXRF;
    QCheckBox* chbMaskNoisy;
    QLabel* lMeasTime;
    QDoubleLineEdit* edAcqTime;
    QLabel* label_10;
    QDoubleLineEdit* edMeasTime;
    QPushButton* btSaveDataSpectrum;
    QPushButton* btStartStop;
    QPushButton* btReplay;
    QPushButton* btSaveDataFrames;
    QFancyStatusBar* statusBar;
    QToolBar* toolBar;

    void setupUi(QMainWindow* window)
    {
        if (window->objectName().isEmpty())
            window->setObjectName("PluginHuescan__MainWindow");
        window->resize(1170, 515);
        window->setWindowTitle(QStringLiteral("Spectra Imaging"));
        acOpen = new QAction(window);
        acOpen->setObjectName("acOpen");
        acOpen->setIcon(QIcon(QStringLiteral(":/qmpxframepanel/open")));
        acOpen->setText(QStringLiteral("Open Measurement"));
        acOpen->setToolTip(QStringLiteral("Open Measurement"));
        acSave = new QAction(window);
        acSave->setObjectName("acSave");
        acSave->setIcon(QIcon(QStringLiteral(":/qmpxframepanel/save")));
        acSave->setText(QStringLiteral("Save Measurement"));
        acSave->setToolTip(QStringLiteral("Save Measurement"));

        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        gridLayout = new QGridLayout(centralwidget);

        groupBox_5 = new QGroupBox(QStringLiteral("Image"), centralwidget);
        groupBox_5->setObjectName("groupBox_5");
        imageLayout = new QVBoxLayout(groupBox_5);
        mpxFrame = new QMpxFramePanel(groupBox_5);
        mpxFrame->setObjectName("mpxFrame");
        mpxFrame->setMinimumWidth(256);
        mpxFrame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        imageLayout->addWidget(mpxFrame);
        imageOptions = new QHBoxLayout();
        label_8 = new QLabel(QStringLiteral("Sub Pixel"), groupBox_5);
        label_8->setObjectName("label_8");
        imageOptions->addWidget(label_8);
        sbZoom = new QSpinBox(groupBox_5);
        sbZoom->setObjectName("sbZoom");
        sbZoom->setRange(1, 3);
        sbZoom->setValue(1);
        imageOptions->addWidget(sbZoom);
        imageOptions->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        chbNormalize = new QCheckBox(QStringLiteral("Normalize"), groupBox_5);
        chbNormalize->setObjectName("chbNormalize");
        imageOptions->addWidget(chbNormalize);
        chbSum = new QCheckBox(QStringLiteral("Sum"), groupBox_5);
        chbSum->setObjectName("chbSum");
        imageOptions->addWidget(chbSum);
        imageLayout->addLayout(imageOptions);
        gridLayout->addWidget(groupBox_5, 0, 0, 2, 1);

        groupBox_4 = new QGroupBox(QStringLiteral("Spectrum"), centralwidget);
        groupBox_4->setObjectName("groupBox_4");
        spectrumLayout = new QVBoxLayout(groupBox_4);
        pltPlot = new QWPlot(groupBox_4);
        pltPlot->setObjectName("pltPlot");
        pltPlot->setMinimumWidth(600);
        pltPlot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        spectrumLayout->addWidget(pltPlot);
        energyLayout = new QHBoxLayout();
        label_6 = new QLabel(QStringLiteral("Energy [keV]:"), groupBox_4);
        label_6->setObjectName("label_6");
        energyLayout->addWidget(label_6);
        sbEnergy = new QDoubleSpinBox(groupBox_4);
        sbEnergy->setObjectName("sbEnergy");
        sbEnergy->setDecimals(1);
        sbEnergy->setMaximum(1000000);
        sbEnergy->setMinimumWidth(80);
        energyLayout->addWidget(sbEnergy);
        slEnergy = new QSlider(Qt::Horizontal, groupBox_4);
        slEnergy->setObjectName("slEnergy");
        slEnergy->setRange(0, 1);
        energyLayout->addWidget(slEnergy);
        spectrumLayout->addLayout(energyLayout);
        gridLayout->addWidget(groupBox_4, 0, 1);

        groupBox_6 = new QGroupBox(QStringLiteral("Measurement and Data"), centralwidget);
        groupBox_6->setObjectName("groupBox_6");
        measLayout = new QGridLayout(groupBox_6);
        const auto label = [this](QLabel*& l, const char* name, const char* text, int row, int col) {
            l = new QLabel(QString::fromUtf8(text), groupBox_6);
            l->setObjectName(name);
            measLayout->addWidget(l, row, col);
        };
        const auto edit = [this](QDoubleLineEdit*& e, const char* name, const char* text, int row, int col) {
            e = new QDoubleLineEdit(groupBox_6);
            e->setObjectName(name);
            e->setText(QString::fromUtf8(text));
            e->setMaximumWidth(80);
            measLayout->addWidget(e, row, col);
        };
        const auto check = [this](QCheckBox*& c, const char* name, const char* text, bool on, int row, int col) {
            c = new QCheckBox(QString::fromUtf8(text), groupBox_6);
            c->setObjectName(name);
            c->setChecked(on);
            measLayout->addWidget(c, row, col);
        };
        const auto button = [this](QPushButton*& b, const char* name, const char* text, bool on, int row, int col) {
            b = new QPushButton(QString::fromUtf8(text), groupBox_6);
            b->setObjectName(name);
            b->setEnabled(on);
            measLayout->addWidget(b, row, col);
        };
        label(label_11, "label_11", "From [keV]:", 0, 0);
        edit(edFrom, "edFrom", "0", 1, 0);
        label(label_9, "label_9", "To [keV]:", 0, 1);
        edit(edTo, "edTo", "5000", 1, 1);
        label(label_12, "label_12", "Step [keV]:", 0, 2);
        edit(edStep, "edStep", "10", 1, 2);
        check(chbSaveToFile, "chbSaveToFile", "Save to file", false, 0, 3);
        check(chbOnline, "chbOnline", "Online processing", true, 0, 4);
        check(chbXRF, "chbXRF", "XRF Correction", false, 1, 3);
        check(chbMaskNoisy, "chbMaskNoisy", "Mask noisy pixels", false, 1, 4);
        label(lMeasTime, "lMeasTime", "Frame time[s]:", 2, 0);
        edit(edAcqTime, "edAcqTime", "0.1", 3, 0);
        label(label_10, "label_10", "Meas. time[s]:", 2, 1);
        edit(edMeasTime, "edMeasTime", "10", 3, 1);
        button(btSaveDataSpectrum, "btSaveDataSpectrum", "Save as spectrum", false, 2, 4);
        button(btStartStop, "btStartStop", "Start", true, 3, 2);
        button(btReplay, "btReplay", "Replay data", true, 3, 3);
        button(btSaveDataFrames, "btSaveDataFrames", "Save as frames", false, 3, 4);
        gridLayout->addWidget(groupBox_6, 1, 1);
        gridLayout->setRowStretch(0, 1);
        window->setCentralWidget(centralwidget);

        statusBar = new QFancyStatusBar(window);
        statusBar->setObjectName("statusBar");
        window->setStatusBar(statusBar);
        toolBar = new QToolBar(window);
        toolBar->setObjectName("toolBar");
        toolBar->setWindowTitle(QStringLiteral("toolBar"));
        toolBar->setMovable(false);
        toolBar->setFloatable(false);
        toolBar->setIconSize(QSize(16, 16));
        window->addToolBar(Qt::TopToolBarArea, toolBar);
        toolBar->addAction(acOpen);
        toolBar->addAction(acSave);

        QMetaObject::connectSlotsByName(window);
    }
};

} // namespace PluginHuescan
