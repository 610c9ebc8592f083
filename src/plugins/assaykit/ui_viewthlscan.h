// The form of the threshold-scan window: the scan settings, the frame preview choices, the
// spectrum source, the plot with the VC deconvolution panel, and the frame panel on the right.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"
#include "qplot.h"

namespace PluginAssaykit {
namespace ThlScan {

// Builds the widget tree of the threshold-scan window and hands out plain pointers into it.
// setupUi creates the objects, names them, places them in nested layouts, then calls retranslateUi
// for the texts and last connects the window's slots by name. The pointers hold no valid value
// before setupUi has run. The widgets and actions hang on a chain of Qt parents that ends at the
// window, which deletes them, so the form needs no destructor and its pointers must not be used
// once the window is gone.
class Ui_ViewThlScan
{
public:
    QAction* acLoadDataFiles;
    QAction* acSaveCurrentFrames;
    QWidget* centralwidget;
    QMenuBar* menubar;
    QMenu* menuFile;
    QGroupBox* gbMeasurement;
    QDoubleSpinBox* sbFrom;
    QDoubleSpinBox* sbTo;
    QDoubleSpinBox* sbStep;
    QLineEdit* edTime;
    QSpinBox* sbCount;
    QLabel* lThreshold;
    QComboBox* cmbThreshold;
    QLineEdit* edFileSample;
    QToolButton* btBrowseSample;
    // The caption of this box and of chbMultiOpenBeam reads Single File although the members are
    // named Multi, so go by the caption for what the user ticks.
    QCheckBox* chbMultiSample;
    QLineEdit* edFileOpenBeam;
    QToolButton* btBrowseOpenBeam;
    QCheckBox* chbMultiOpenBeam;
    // Exclusive with rbOpenBeam only because both are direct children of gbMeasurement; under
    // different parents both could be checked at once.
    QRadioButton* rbSample;
    QRadioButton* rbOpenBeam;
    QPushButton* btStart;
    QGroupBox* gbPreview;
    QCheckBox* chbDifferential;
    // Forms a second exclusive group with rbNormalize and rbOpenBeamFrame inside gbPreview,
    // independent of the sample and open-beam choice in gbMeasurement.
    QRadioButton* rbSampleFrame;
    QRadioButton* rbNormalize;
    QRadioButton* rbOpenBeamFrame;
    QCheckBox* chbInterpolate;
    // Counts from 1 and starts with the same range as slFrame, 1 to 1. Code that widens one of the
    // two must widen the other, or the slider and the box can no longer show the same frame.
    QSpinBox* sbFrame;
    QSlider* slFrame;
    QPushButton* btRegionOpenBeam;
    QGroupBox* gbSpectrum;
    QSpinBox* sbPixelX;
    QSpinBox* sbPixelY;
    QCheckBox* chbGlobal;
    QCheckBox* chbMedian;
    QLabel* lRegion;
    QCheckBox* chbInvert;
    QPushButton* btClear;
    QPlot* plot;
    // Parent of the deconvolution controls, so hiding or disabling this one widget does the same
    // to the whole row.
    QWidget* pnlVC;
    QCheckBox* chbDeconv;
    QDoubleSpinBox* sbC;
    QDoubleSpinBox* sbG;
    QDoubleSpinBox* sbH;
    QPushButton* btDeconvAll;
    QMpxFramePanel* mpxFrame;
    QFancyStatusBar* statusBar;
    // The labels of the scan's thresholds: the window writes the device's unit into them.
    QLabel *lFrom, *lTo, *lStep;

    // Call it once per window, before any member is used. The order inside matters: a parent is
    // created before its children, and the texts and slot connections come after the last widget.
    void setupUi(QMainWindow* window)
    {
        // A name the caller has already given the window is kept; the default is set only when
        // there is none.
        if (window->objectName().isEmpty())
            window->setObjectName("PluginAssaykit__ThlScan__ViewThlScan");
        window->resize(1200, 760);
        acLoadDataFiles = new QAction(window);
        acLoadDataFiles->setObjectName("acLoadDataFiles");
        acSaveCurrentFrames = new QAction(window);
        acSaveCurrentFrames->setObjectName("acSaveCurrentFrames");
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        auto* outer = new QVBoxLayout(centralwidget);
        outer->setContentsMargins(4, 4, 4, 0);
        auto* columns = new QHBoxLayout();
        // The stretch of 1 gives spare height to the columns, so the status bar added below them
        // keeps its own height.
        outer->addLayout(columns, 1);
        auto* left = new QVBoxLayout();
        columns->addLayout(left, 0);

        gbMeasurement = new QGroupBox(centralwidget);
        gbMeasurement->setObjectName("gbMeasurement");
        auto* gm = new QGridLayout(gbMeasurement);
        sbFrom = doubleBox(gbMeasurement, "sbFrom", 0, 1000.99, 2, 0);
        sbTo = doubleBox(gbMeasurement, "sbTo", 0, 1000, 2, 60);
        sbStep = doubleBox(gbMeasurement, "sbStep", 0, 1000, 2, 1);
        // A line edit without a validator, unlike the number boxes beside it: code that reads it
        // must parse the text and cope with empty or non-numeric input.
        edTime = new QLineEdit(gbMeasurement);
        edTime->setObjectName("edTime");
        edTime->setText("0.1");
        sbCount = new QSpinBox(gbMeasurement);
        sbCount->setObjectName("sbCount");
        sbCount->setRange(0, 10000);
        sbCount->setValue(10);
        lThreshold = label(gbMeasurement, "lThreshold");
        cmbThreshold = new QComboBox(gbMeasurement);
        cmbThreshold->setObjectName("cmbThreshold");
        cmbThreshold->addItem("TH0");
        cmbThreshold->addItem("TH1");
        edFileSample = new QLineEdit(gbMeasurement);
        edFileSample->setObjectName("edFileSample");
        btBrowseSample = new QToolButton(gbMeasurement);
        btBrowseSample->setObjectName("btBrowseSample");
        chbMultiSample = new QCheckBox(gbMeasurement);
        chbMultiSample->setObjectName("chbMultiSample");
        edFileOpenBeam = new QLineEdit(gbMeasurement);
        edFileOpenBeam->setObjectName("edFileOpenBeam");
        // Matches the initial choice of rbSample below. Nothing in the form re-enables the edit
        // when the radio button changes; that is up to the window.
        edFileOpenBeam->setEnabled(false);
        btBrowseOpenBeam = new QToolButton(gbMeasurement);
        btBrowseOpenBeam->setObjectName("btBrowseOpenBeam");
        chbMultiOpenBeam = new QCheckBox(gbMeasurement);
        chbMultiOpenBeam->setObjectName("chbMultiOpenBeam");
        rbSample = new QRadioButton(gbMeasurement);
        rbSample->setObjectName("rbSample");
        rbSample->setChecked(true);
        rbOpenBeam = new QRadioButton(gbMeasurement);
        rbOpenBeam->setObjectName("rbOpenBeam");
        btStart = new QPushButton(gbMeasurement);
        btStart->setObjectName("btStart");
        // A dynamic property, which QPushButton itself does not know. It is set here so that
        // property("on") returns a real bool from the start; a style sheet can select on it too.
        btStart->setProperty("on", false);
        lFrom = label(gbMeasurement, "lFrom");
        lTo = label(gbMeasurement, "lTo");
        lStep = label(gbMeasurement, "lStep");
        lTime = label(gbMeasurement, "lTime");
        lCount = label(gbMeasurement, "lCount");
        // The object name differs from the member name here and for lOpenBeam, so findChild and
        // style sheets need lSampleFile and lOpenBeamFile.
        lSample = label(gbMeasurement, "lSampleFile");
        lOpenBeam = label(gbMeasurement, "lOpenBeamFile");
        gm->addWidget(lFrom, 0, 0);
        gm->addWidget(sbFrom, 0, 1);
        gm->addWidget(lTo, 0, 2);
        gm->addWidget(sbTo, 0, 3);
        gm->addWidget(lStep, 0, 4);
        gm->addWidget(sbStep, 0, 5);
        gm->addWidget(lTime, 1, 0);
        gm->addWidget(edTime, 1, 1);
        gm->addWidget(lCount, 1, 2);
        gm->addWidget(sbCount, 1, 3);
        gm->addWidget(lThreshold, 1, 4);
        gm->addWidget(cmbThreshold, 1, 5);
        gm->addWidget(lSample, 2, 0);
        // Covers columns 1 to 3, which leaves column 4 to the browse button and column 5 to the
        // check box. The open-beam row below uses the same split, so the two rows line up.
        gm->addWidget(edFileSample, 2, 1, 1, 3);
        gm->addWidget(btBrowseSample, 2, 4);
        gm->addWidget(chbMultiSample, 2, 5);
        gm->addWidget(lOpenBeam, 3, 0);
        gm->addWidget(edFileOpenBeam, 3, 1, 1, 3);
        gm->addWidget(btBrowseOpenBeam, 3, 4);
        gm->addWidget(chbMultiOpenBeam, 3, 5);
        gm->addWidget(rbSample, 4, 0);
        gm->addWidget(rbOpenBeam, 4, 1);
        gm->addWidget(btStart, 4, 5);
        left->addWidget(gbMeasurement);

        gbPreview = new QGroupBox(centralwidget);
        gbPreview->setObjectName("gbPreview");
        auto* gp = new QGridLayout(gbPreview);
        chbDifferential = new QCheckBox(gbPreview);
        chbDifferential->setObjectName("chbDifferential");
        rbSampleFrame = new QRadioButton(gbPreview);
        rbSampleFrame->setObjectName("rbSampleFrame");
        rbSampleFrame->setChecked(true);
        rbNormalize = new QRadioButton(gbPreview);
        rbNormalize->setObjectName("rbNormalize");
        rbOpenBeamFrame = new QRadioButton(gbPreview);
        rbOpenBeamFrame->setObjectName("rbOpenBeamFrame");
        chbInterpolate = new QCheckBox(gbPreview);
        chbInterpolate->setObjectName("chbInterpolate");
        lFrame = label(gbPreview, "lFrame");
        sbFrame = new QSpinBox(gbPreview);
        sbFrame->setObjectName("sbFrame");
        // Raising the minimum to 1 also moves the value from Qt's default of 0 to 1, so the box
        // shows a valid step number before there are data. The slider below goes through the same
        // change.
        sbFrame->setRange(1, 1);
        slFrame = new QSlider(Qt::Horizontal, gbPreview);
        slFrame->setObjectName("slFrame");
        slFrame->setRange(1, 1);
        btRegionOpenBeam = new QPushButton(gbPreview);
        btRegionOpenBeam->setObjectName("btRegionOpenBeam");
        gp->addWidget(chbDifferential, 0, 0);
        gp->addWidget(rbSampleFrame, 0, 1);
        gp->addWidget(rbNormalize, 0, 2);
        gp->addWidget(rbOpenBeamFrame, 0, 3);
        gp->addWidget(chbInterpolate, 1, 0, 1, 2);
        gp->addWidget(btRegionOpenBeam, 1, 3);
        gp->addWidget(lFrame, 2, 0);
        gp->addWidget(sbFrame, 2, 1);
        gp->addWidget(slFrame, 2, 2, 1, 2);
        left->addWidget(gbPreview);

        gbSpectrum = new QGroupBox(centralwidget);
        gbSpectrum->setObjectName("gbSpectrum");
        auto* gs = new QGridLayout(gbSpectrum);
        lPixelX = label(gbSpectrum, "lPixelX");
        lPixelY = label(gbSpectrum, "lPixelY");
        sbPixelX = new QSpinBox(gbSpectrum);
        sbPixelX->setObjectName("sbPixelX");
        // The range must come before the value: a new spin box ends at 99, so setting 127 first
        // would leave 99. The limits are zero-based, 0 to 255 for 256 columns, and 127 lies next
        // to the middle.
        sbPixelX->setRange(0, 255);
        sbPixelX->setValue(127);
        sbPixelY = new QSpinBox(gbSpectrum);
        sbPixelY->setObjectName("sbPixelY");
        sbPixelY->setRange(0, 255);
        sbPixelY->setValue(127);
        chbGlobal = new QCheckBox(gbSpectrum);
        chbGlobal->setObjectName("chbGlobal");
        chbGlobal->setChecked(true);
        chbMedian = new QCheckBox(gbSpectrum);
        chbMedian->setObjectName("chbMedian");
        lRegion = label(gbSpectrum, "lRegion");
        gs->addWidget(lPixelX, 0, 0);
        gs->addWidget(sbPixelX, 0, 1);
        gs->addWidget(lPixelY, 0, 2);
        gs->addWidget(sbPixelY, 0, 3);
        gs->addWidget(chbGlobal, 0, 4);
        gs->addWidget(chbMedian, 0, 5);
        // Spans the six columns of the row above, so that a longer region text does not widen a
        // single column.
        gs->addWidget(lRegion, 1, 0, 1, 6);
        left->addWidget(gbSpectrum);

        auto* tools = new QHBoxLayout();
        chbInvert = new QCheckBox(centralwidget);
        chbInvert->setObjectName("chbInvert");
        btClear = new QPushButton(centralwidget);
        btClear->setObjectName("btClear");
        tools->addWidget(chbInvert);
        // The stretch takes the free width between the two controls and so keeps btClear at the
        // right edge.
        tools->addStretch(1);
        tools->addWidget(btClear);
        left->addLayout(tools);
        plot = new QPlot(centralwidget);
        plot->setObjectName("plot");
        // Low enough that the window with its three groups above the plot fits an 800x600
        // screen: a taller minimum made a shrunk window lay the plot over the controls below.
        plot->setMinimumSize(420, 80);
        // The plot is the one item of the left column with a stretch, so a taller window makes the
        // plot grow and not the groups.
        left->addWidget(plot, 1);

        pnlVC = new QWidget(centralwidget);
        pnlVC->setObjectName("pnlVC");
        auto* vc = new QHBoxLayout(pnlVC);
        vc->setContentsMargins(0, 0, 0, 0);
        chbDeconv = new QCheckBox(pnlVC);
        chbDeconv->setObjectName("chbDeconv");
        sbC = doubleBox(pnlVC, "sbC", 0, 99.99, 3, 0.2);
        sbG = doubleBox(pnlVC, "sbG", 0, 99.99, 3, 6);
        // The minimum is 0.001, the smallest step that three decimals can show, so this box never
        // returns 0, while sbC and sbG may.
        sbH = doubleBox(pnlVC, "sbH", 0.001, 1000, 3, 4);
        lC = label(pnlVC, "lC");
        lG = label(pnlVC, "lG");
        lH = label(pnlVC, "lH");
        btDeconvAll = new QPushButton(pnlVC);
        btDeconvAll->setObjectName("btDeconvAll");
        vc->addWidget(chbDeconv);
        vc->addWidget(lC);
        vc->addWidget(sbC);
        vc->addWidget(lG);
        vc->addWidget(sbG);
        vc->addWidget(lH);
        vc->addWidget(sbH);
        vc->addWidget(btDeconvAll);
        left->addWidget(pnlVC);

        mpxFrame = new QMpxFramePanel(centralwidget);
        mpxFrame->setObjectName("mpxFrame");
        // With a stretch of 1 against 0 for the left column, extra window width goes to the frame
        // panel.
        columns->addWidget(mpxFrame, 1);
        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        outer->addWidget(statusBar);
        window->setCentralWidget(centralwidget);

        menubar = new QMenuBar(window);
        menubar->setObjectName("menubar");
        menuFile = new QMenu(menubar);
        menuFile->setObjectName("menuFile");
        window->setMenuBar(menubar);
        // A menu appears in the bar through its own action; creating it with the menu bar as
        // parent only settles who deletes it.
        menubar->addAction(menuFile->menuAction());
        menuFile->addAction(acLoadDataFiles);
        menuFile->addAction(acSaveCurrentFrames);

        // The texts need the finished widgets, since retranslateUi dereferences them without a
        // check. The connection comes last because it looks up children by object name and matches
        // slots of the form on_name_signal: a renamed object silently loses its slot at build
        // time, and values set above do not reach slots connected here.
        retranslateUi(window);
        QMetaObject::connectSlotsByName(window);
    }

    // Can be called again after a language change, but only once setupUi has run. It then
    // overwrites texts written at run time, such as a unit in lFrom, lTo and lStep or a changed
    // caption of btStart, so the caller has to write those again.
    void retranslateUi(QMainWindow* window)
    {
        // The first argument is the translation context and has to match the one in the
        // translation files; without a match the English text is returned.
        auto tr = [](const char* text) { return QCoreApplication::translate("PluginAssaykit::ThlScan::ViewThlScan", text); };
        window->setWindowTitle(tr("Threshold Scan"));
        acLoadDataFiles->setText(tr("Load Data Files..."));
        acLoadDataFiles->setToolTip(tr("Load Data Files..."));
        acSaveCurrentFrames->setText(tr("Save Current Frames..."));
        menuFile->setTitle(tr("File"));
        gbMeasurement->setTitle(tr("Measurement Settings"));
        lFrom->setText(tr("From [keV]"));
        lTo->setText(tr("To [keV]"));
        lStep->setText(tr("Step [keV]"));
        lTime->setText(tr("Time: [s]"));
        edTime->setToolTip(tr("The acquisition time of each frame, in seconds."));
        // Copies the text just set on the edit, so the edit's tooltip must be set first. In the
        // other order the label would keep an empty tip, or after a language change the old one.
        // The same holds for the other caption and field pairs below.
        lTime->setToolTip(edTime->toolTip());
        lCount->setText(tr("Count:"));
        // The suffix is for display only: value() still returns the bare number. The leading space
        // is part of the text to be translated.
        sbCount->setSuffix(tr(" frames"));
        sbCount->setToolTip(tr("The number of frames measured and summed into one at each threshold."));
        lCount->setToolTip(sbCount->toolTip());
        lThreshold->setText(tr("Threshold:"));
        lSample->setText(tr("Sample File:"));
        lOpenBeam->setText(tr("Open Beam File:"));
        btBrowseSample->setText("...");
        btBrowseOpenBeam->setText("...");
        chbMultiSample->setText(tr("Single File"));
        chbMultiOpenBeam->setText(tr("Single File"));
        rbSample->setText(tr("Sample"));
        rbOpenBeam->setText(tr("Open Beam"));
        btStart->setText(tr("Start"));
        gbPreview->setTitle(tr("Image Preview"));
        chbDifferential->setText(tr("Differential"));
        rbSampleFrame->setText(tr("Sample"));
        rbNormalize->setText(tr("Normalize"));
        rbOpenBeamFrame->setText(tr("Open Beam"));
        chbInterpolate->setText(tr("Interpolate bad pixels"));
        lFrame->setText(tr("Frame:"));
        sbFrame->setToolTip(tr("The number of the threshold step whose frame is shown, counted from 1."));
        lFrame->setToolTip(sbFrame->toolTip());
        btRegionOpenBeam->setText(tr("Create Open Beam"));
        gbSpectrum->setTitle(tr("Spectrum Preview"));
        lPixelX->setText(tr("Pixel X"));
        lPixelY->setText(tr("Pixel Y"));
        sbPixelX->setSuffix(tr(" px"));
        sbPixelY->setSuffix(tr(" px"));
        sbPixelX->setToolTip(tr("The column of the pixel whose spectrum is plotted (without Global and without a "
                                "selected region)."));
        sbPixelY->setToolTip(tr("The row of the pixel whose spectrum is plotted (without Global and without a "
                                "selected region)."));
        lPixelX->setToolTip(sbPixelX->toolTip());
        lPixelY->setToolTip(sbPixelY->toolTip());
        chbGlobal->setText(tr("Global"));
        chbMedian->setText(tr("Median"));
        // Puts the caption back to its state without a region, even if a region is selected when
        // the texts are set again.
        lRegion->setText(tr("Region: None"));
        chbInvert->setText(tr("Invert"));
        btClear->setText(tr("Clear"));
        chbDeconv->setText(tr("VC deconv."));
        lC->setText(tr("c:"));
        lG->setText(tr("g:"));
        lH->setText(tr("h:"));
        btDeconvAll->setText(tr("Apply to All"));
    }

private:
    // Captions that only the form itself writes to. lFrom, lTo, lStep, lThreshold and lRegion are
    // public instead, so that the window can change their text.
    QLabel *lTime, *lCount, *lSample, *lOpenBeam, *lFrame, *lPixelX, *lPixelY, *lC, *lG, *lH;

    // Creates an empty caption owned by parent. The text follows in retranslateUi, so a label
    // added here also needs a line there, or it stays blank.
    static QLabel* label(QWidget* parent, const char* name)
    {
        auto* l = new QLabel(parent);
        l->setObjectName(name);
        return l;
    }
    // Creates a named decimal box owned by parent and not yet placed in a layout; the caller adds
    // it to one.
    static QDoubleSpinBox* doubleBox(QWidget* parent, const char* name, double min, double max, int decimals,
                                     double value)
    {
        auto* sb = new QDoubleSpinBox(parent);
        sb->setObjectName(name);
        // The decimals must be set first, because range and value are rounded to the current
        // number of them. With Qt's default of two, the minimum 0.001 of sbH would become 0. The
        // value comes last because it is clamped to the range.
        sb->setDecimals(decimals);
        sb->setRange(min, max);
        sb->setValue(value);
        return sb;
    }
};

} // namespace ThlScan
} // namespace PluginAssaykit
