// The form of the material-decomposition window: the shown frame with its pair and threshold
// choices on the left, the measurement settings and the beam-hardening masks on the right,
// the calibration plot with the region statistics under them, the status bar below.
#pragma once

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "qfancystatusbar.h"
#include "qmdcalibgrid.h"
#include "qmpxframepanel.h"
#include "qsmallwidgets.h"
#include "windowfit.h"

namespace PluginAssaykit {

// Builds the widget tree of a main window and keeps plain pointers to its parts, through which
// other code can reach them. setupUi does the work: it makes the widgets, many through small
// private helpers, names them and places them in nested layouts, then lets retranslateUi fill in
// the texts and at last connects slots by object name. Those two closing steps read what the
// earlier ones made, so they must stay at the end. retranslateUi may run again later, but not
// before setupUi, since it follows the stored pointers. Qt's parent chain from the window owns the
// widgets; this class deletes nothing.
class Ui_ViewMaterialDecom
{
public:
    // None of these pointers has a value until setupUi has run, and they dangle once the window
    // has deleted its children.
    QWidget* centralwidget;
    QVBoxLayout* mainLayout;
    QGridLayout* gridLayout;
    QGroupBox* gbMeas;
    QLabel* label_2;
    QLineEdit* edOutput;
    QToolButton* btBrowse;
    // The label numbers do not follow the rows: label_5 and label_3 belong to the first threshold,
    // label_4, label_6 and label_9 to the second, and label_7 to edBhCoeff.
    QLabel *label, *label_5, *label_3, *label_7, *label_4, *label_6, *label_9;
    QDoubleLineEdit *edThl1, *edAcqTime1, *edBhCoeff, *edThl2, *edAcqTime2;
    QSpinBox *sbAcqCount1, *sbAcqCount2;
    // The kind of measurement to start. Not to be confused with rbSelCalib and its three
    // neighbours in the image box, which choose the picture, although rbCalib and rbSelCalib bear
    // the same caption.
    QRadioButton *rbCalib, *rbSample;
    QPushButton* btStart;
    QGroupBox* gbImage;
    QMpxFramePanel* mpxPanel;
    QRadioButton *rbThl1, *rbThl2;
    QLabel* lCurFile;
    QSpinBox* sbSmooth;
    QRadioButton *rbSelCalib, *rbSelSampleRaw, *rbSelSampleCorr, *rbSelSmoothed;
    QGroupBox* gbBeam;
    QTableWidget* twBH;
    QToolButton *btMeasureBH, *btAdd, *btRemove, *btSave, *btOpen;
    QGroupBox* groupBox_4;
    QMDCalibGrid* frGrid;
    QPushButton *btDefine, *btSaveStats;
    // Caption and value alternate here: the odd-looking label_N holds the fixed caption, and the
    // named label after it shows the figure.
    QLabel *label_8, *lInfoThl1, *label_11, *lInfoThl2, *label_13, *lInfoMat1, *label_15, *lInfoMat2;
    QLabel *label_10, *lInfoStdDev1, *label_12, *lInfoStdDev2, *label_14, *lAngle;
    QFancyStatusBar* statusBar;
    QMenuBar* menubar;
    QToolBar* toolBar;

    void setupUi(QMainWindow* window)
    {
        // A name that the caller has already given is kept; this one is only a fallback.
        if (window->objectName().isEmpty())
            window->setObjectName("PluginAssaykit__ViewMaterialDecom");
        window->resize(1254, 666);
        // This only lets drag and drop events reach the window; the form itself handles none of
        // them.
        window->setAcceptDrops(true);
        window->setIconSize(QSize(16, 16));
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        mainLayout = new QVBoxLayout(centralwidget);
        mainLayout->setContentsMargins(0, 0, 0, 0);
        // Made without a parent, the grid is adopted by mainLayout two lines on. Its stretch of 1
        // against the status bar's 0 gives it the spare height.
        gridLayout = new QGridLayout();
        gridLayout->setObjectName("gridLayout");
        mainLayout->addLayout(gridLayout, 1);

        // Image
        gbImage = new QGroupBox(centralwidget);
        gbImage->setObjectName("gbImage");
        auto* imageLayout = new QVBoxLayout(gbImage);
        mpxPanel = new QMpxFramePanel(gbImage);
        mpxPanel->setObjectName("mpxPanel");
        imageLayout->addWidget(mpxPanel, 1);
        auto* thlRow = new QHBoxLayout();
        rbThl1 = radio(gbImage, "rbThl1", false);
        rbThl2 = radio(gbImage, "rbThl2", false);
        lCurFile = new QLabel(gbImage);
        lCurFile->setObjectName("lCurFile");
        sbSmooth = new QSpinBox(gbImage);
        sbSmooth->setObjectName("sbSmooth");
        // A new spin box holds 0, so the range alone would already lift it to 2; the next line
        // states the starting value openly. retranslateUi does not touch it.
        sbSmooth->setRange(2, 100);
        sbSmooth->setValue(2);
        thlRow->addWidget(rbThl1);
        thlRow->addWidget(rbThl2);
        thlRow->addWidget(lCurFile, 1);
        thlRow->addWidget(sbSmooth);
        imageLayout->addLayout(thlRow);
        // Two rows of two, so that the picture's column leaves the measurement and the beam
        // hardening panels room beside it on a 1024 pixel wide screen.
        auto* selRow = new QGridLayout();
        rbSelCalib = radio(gbImage, "rbSelCalib", false);
        rbSelSampleRaw = radio(gbImage, "rbSelSampleRaw", false);
        rbSelSampleCorr = radio(gbImage, "rbSelSampleCorr", false);
        rbSelSmoothed = radio(gbImage, "rbSelSmoothed", false);
        selRow->addWidget(rbSelCalib, 0, 0);
        selRow->addWidget(rbSelSampleRaw, 0, 1);
        selRow->addWidget(rbSelSampleCorr, 1, 0);
        selRow->addWidget(rbSelSmoothed, 1, 1);
        // Column 2 holds no widget. It takes up the spare width, so the four choices stay together
        // at the left.
        selRow->setColumnStretch(2, 1);
        imageLayout->addLayout(selRow);
        // Without groups, all six buttons would form one exclusive set, as they share the parent
        // gbImage, and choosing a threshold would clear the chosen picture. The groups are
        // children of gbImage too, so they live as long as the buttons and need no member.
        auto* thlGroup = new QButtonGroup(gbImage);
        thlGroup->addButton(rbThl1);
        thlGroup->addButton(rbThl2);
        auto* selGroup = new QButtonGroup(gbImage);
        for (QRadioButton* b : {rbSelCalib, rbSelSampleRaw, rbSelSampleCorr, rbSelSmoothed})
            selGroup->addButton(b);
        // Checked once in their groups: before, the siblings of one parent exclude each other.
        rbThl1->setChecked(true);
        rbSelCalib->setChecked(true);
        // The picture takes column 0 over both rows. The measurement and beam boxes share row 0 in
        // columns 1 and 2, and the calibration box lies under both of them in row 1.
        gridLayout->addWidget(gbImage, 0, 0, 2, 1);
        // The picture's column as wide as its panel's row of buttons and fields: a wish, which
        // gives way on a narrow screen before the panels beside it scroll.
        setWishedMinimumSize(gbImage, QSize(450, 0));

        // Measurement
        gbMeas = new QGroupBox(centralwidget);
        gbMeas->setObjectName("gbMeas");
        // Six columns: rows 1 and 2 each hold three caption and field pairs, one row per
        // threshold, so that matching fields stand under each other. The file row and the start
        // row span columns to fit the same grid.
        auto* meas = new QGridLayout(gbMeas);
        label_2 = text(gbMeas, "label_2");
        edOutput = new QLineEdit(gbMeas);
        edOutput->setObjectName("edOutput");
        btBrowse = new QToolButton(gbMeas);
        btBrowse->setObjectName("btBrowse");
        meas->addWidget(label_2, 0, 0);
        meas->addWidget(edOutput, 0, 1, 1, 4);
        meas->addWidget(btBrowse, 0, 5);
        // Widgets join Qt's focus chain in the order they are made, not by grid cell. Tab
        // therefore goes from sbAcqCount1 to edBhCoeff and then to edThl2, and moving these lines
        // changes that path.
        label = text(gbMeas, "label");
        edThl1 = number(gbMeas, "edThl1");
        label_5 = text(gbMeas, "label_5");
        edAcqTime1 = number(gbMeas, "edAcqTime1");
        label_3 = text(gbMeas, "label_3");
        sbAcqCount1 = count(gbMeas, "sbAcqCount1");
        label_7 = text(gbMeas, "label_7");
        edBhCoeff = number(gbMeas, "edBhCoeff");
        label_4 = text(gbMeas, "label_4");
        edThl2 = number(gbMeas, "edThl2");
        label_6 = text(gbMeas, "label_6");
        edAcqTime2 = number(gbMeas, "edAcqTime2");
        label_9 = text(gbMeas, "label_9");
        sbAcqCount2 = count(gbMeas, "sbAcqCount2");
        meas->addWidget(label, 1, 0);
        meas->addWidget(edThl1, 1, 1);
        meas->addWidget(label_5, 1, 2);
        meas->addWidget(edAcqTime1, 1, 3);
        meas->addWidget(label_3, 1, 4);
        meas->addWidget(sbAcqCount1, 1, 5);
        meas->addWidget(label_4, 2, 0);
        meas->addWidget(edThl2, 2, 1);
        meas->addWidget(label_6, 2, 2);
        meas->addWidget(edAcqTime2, 2, 3);
        meas->addWidget(label_9, 2, 4);
        meas->addWidget(sbAcqCount2, 2, 5);
        meas->addWidget(label_7, 3, 0);
        meas->addWidget(edBhCoeff, 3, 1);
        // These two need no button group: they are the only radio buttons whose parent is gbMeas,
        // so Qt already makes them exclude each other.
        rbCalib = radio(gbMeas, "rbCalib", true);
        rbSample = radio(gbMeas, "rbSample", false);
        btStart = new QPushButton(gbMeas);
        btStart->setObjectName("btStart");
        auto* startRow = new QHBoxLayout();
        startRow->addWidget(rbCalib);
        startRow->addWidget(rbSample);
        startRow->addStretch(1);
        startRow->addWidget(btStart);
        meas->addLayout(startRow, 4, 0, 1, 6);
        gridLayout->addWidget(gbMeas, 0, 1);

        // Beam hardening
        gbBeam = new QGroupBox(centralwidget);
        gbBeam->setObjectName("gbBeam");
        auto* beam = new QHBoxLayout(gbBeam);
        twBH = new QTableWidget(gbBeam);
        twBH->setObjectName("twBH");
        // The column count has to come before the header items, because the table ignores an item
        // for a column it does not have.
        twBH->setColumnCount(2);
        // Empty items are set here because horizontalHeaderItem returns null for a column without
        // one, and retranslateUi calls setText on the result unchecked. They are needed even
        // though the header is hidden. The table owns them.
        twBH->setHorizontalHeaderItem(0, new QTableWidgetItem());
        twBH->setHorizontalHeaderItem(1, new QTableWidgetItem());
        twBH->horizontalHeader()->setVisible(false);
        twBH->verticalHeader()->setVisible(false);
        twBH->horizontalHeader()->setDefaultSectionSize(70);
        twBH->verticalHeader()->setDefaultSectionSize(20);
        // Column 0 starts 70 pixels wide and column 1 fills whatever the table has left.
        twBH->horizontalHeader()->setStretchLastSection(true);
        twBH->setSelectionMode(QAbstractItemView::SingleSelection);
        twBH->setSelectionBehavior(QAbstractItemView::SelectRows);
        twBH->setShowGrid(false);
        twBH->setDragEnabled(false);
        beam->addWidget(twBH, 1);
        auto* beamButtons = new QVBoxLayout();
        // These buttons get an icon but no text, so the tooltips set in retranslateUi are the only
        // words that explain them.
        btMeasureBH = tool(gbBeam, "btMeasureBH", ":/assaykit/toolbar/resources/control.png");
        btAdd = tool(gbBeam, "btAdd", ":/assaykit/toolbar/resources/plus-circle.png");
        btRemove = tool(gbBeam, "btRemove", ":/assaykit/toolbar/resources/minus-circle.png");
        btSave = tool(gbBeam, "btSave", ":/assaykit/toolbar/save");
        btOpen = tool(gbBeam, "btOpen", ":/assaykit/toolbar/resources/folder_open.png");
        for (QToolButton* b : {btMeasureBH, btAdd, btRemove, btSave, btOpen})
            beamButtons->addWidget(b);
        beamButtons->addStretch(1);
        beam->addLayout(beamButtons);
        gridLayout->addWidget(gbBeam, 0, 2);

        // Calibration sample
        groupBox_4 = new QGroupBox(centralwidget);
        groupBox_4->setObjectName("groupBox_4");
        auto* calib = new QHBoxLayout(groupBox_4);
        frGrid = new QMDCalibGrid(groupBox_4);
        frGrid->setObjectName("frGrid");
        // A style sheet also applies to the child widgets of frGrid, so anything placed inside it
        // gets the white background as well.
        frGrid->setStyleSheet("background-color: white;");
        frGrid->setFrameShape(QFrame::StyledPanel);
        frGrid->setFrameShadow(QFrame::Raised);
        calib->addWidget(frGrid, 1);
        auto* info = new QGridLayout();
        btDefine = new QPushButton(groupBox_4);
        btDefine->setObjectName("btDefine");
        btSaveStats = new QPushButton(groupBox_4);
        btSaveStats->setObjectName("btSaveStats");
        info->addWidget(btDefine, 0, 0, 1, 2);
        info->addWidget(btSaveStats, 1, 0, 1, 2);
        // The addresses of the members are listed, not their values, because the labels do not
        // exist yet: the loop below creates them and stores them through these addresses.
        QLabel** pairs[][2] = {{&label_8, &lInfoThl1},     {&label_11, &lInfoThl2},    {&label_13, &lInfoMat1},
                               {&label_15, &lInfoMat2},    {&label_10, &lInfoStdDev1}, {&label_12, &lInfoStdDev2},
                               {&label_14, &lAngle}};
        // Must keep the order of pairs, as the same index reads both. At i = 4, label_10 and
        // lInfoStdDev1 are created under those names and put in row 6.
        const char* names[][2] = {{"label_8", "lInfoThl1"},     {"label_11", "lInfoThl2"},
                                  {"label_13", "lInfoMat1"},    {"label_15", "lInfoMat2"},
                                  {"label_10", "lInfoStdDev1"}, {"label_12", "lInfoStdDev2"},
                                  {"label_14", "lAngle"}};
        // Rows 0 and 1 belong to the buttons, so the seven pairs fill rows 2 to 8. Another pair
        // needs an entry in both tables here and both in retranslateUi, a higher bound in the two
        // loops, and a later stretch row below.
        for (int i = 0; i < 7; ++i) {
            *pairs[i][0] = text(groupBox_4, names[i][0]);
            *pairs[i][1] = text(groupBox_4, names[i][1]);
            info->addWidget(*pairs[i][0], i + 2, 0);
            info->addWidget(*pairs[i][1], i + 2, 1);
        }
        // The first row after the last pair (6 + 2 = 8) takes the spare height and keeps the
        // figures close under the buttons.
        info->setRowStretch(9, 1);
        calib->addLayout(info);
        gridLayout->addWidget(groupBox_4, 1, 1, 1, 2);
        // Column 1 has no stretch and keeps about the width its contents ask for; the rest is
        // shared 2 to 1 between the picture and the beam box, as far as minimum sizes allow. Row 1
        // takes the spare height, which serves the picture and the plot.
        gridLayout->setColumnStretch(0, 2);
        gridLayout->setColumnStretch(2, 1);
        gridLayout->setRowStretch(1, 1);

        // This bar is an ordinary widget in the central layout, not the main window's own status
        // bar. Calling statusBar() on the window would create a second one, so use this member.
        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        mainLayout->addWidget(statusBar);
        window->setCentralWidget(centralwidget);
        menubar = new QMenuBar(window);
        menubar->setObjectName("menubar");
        window->setMenuBar(menubar);
        toolBar = new QToolBar(window);
        // QMainWindow's saveState and restoreState recognise a tool bar by its object name, so a
        // changed name loses its stored place.
        toolBar->setObjectName("toolBar");
        toolBar->setMovable(false);
        window->addToolBar(Qt::TopToolBarArea, toolBar);

        // Texts go in before the slots are connected, so this first filling does not set off slots
        // that are connected by name, such as one for a changed text.
        retranslateUi(window);
        // Looks through the window's children for object names that match slots of the form
        // on_btStart_clicked. Renaming a widget's string, even with the member left alone,
        // silently cuts such a connection apart from a warning at run time.
        QMetaObject::connectSlotsByName(window);
    }

    // Besides captions, this sets the contents of the output, threshold, time and coefficient
    // fields and puts the figures back to 0. A later call, for instance after a change of
    // language, thus replaces what was typed or shown there, while spin boxes, radio buttons and
    // table rows keep their state.
    void retranslateUi(QMainWindow* window)
    {
        // The context string is part of the lookup key and must match the one in the translation
        // files. Where no translation is found, the source text itself comes back.
        auto tr = [](const char* s) { return QCoreApplication::translate("PluginAssaykit::ViewMaterialDecom", s); };
        window->setWindowTitle(tr("Material Decomposition"));
        gbMeas->setTitle(tr("Measurement"));
        label_2->setText(tr("Output File"));
        edOutput->setText(tr("*.h5"));
        btBrowse->setText(tr("..."));
        label->setText(tr("Threshold 1:"));
        edThl1->setText(tr("1"));
        label_5->setText(tr("Acq. Time 1:"));
        edAcqTime1->setText(tr("0.1"));
        label_3->setText(tr("Acq. Count:"));
        label_7->setText(tr("BH Time Coeff:"));
        edBhCoeff->setText(tr("4"));
        label_4->setText(tr("Threshold 2:"));
        edThl2->setText(tr("2"));
        label_6->setText(tr("Acq. Time 2:"));
        edAcqTime2->setText(tr("0.1"));
        label_9->setText(tr("Acq. Count:"));
        rbCalib->setText(tr("Calibration"));
        rbSample->setText(tr("Sample"));
        btStart->setText(tr("Start"));
        gbImage->setTitle(tr("Image"));
        rbThl1->setText(tr("Threshold 1"));
        rbThl2->setText(tr("Threshold 2"));
        rbSelCalib->setText(tr("Calibration"));
        rbSelSampleRaw->setText(tr("Sample Raw"));
        rbSelSampleCorr->setText(tr("Sample corrected"));
        rbSelSmoothed->setText(tr("Smoothed"));
        gbBeam->setTitle(tr("Beam Hardening"));
        twBH->horizontalHeaderItem(0)->setText(tr("Thickness"));
        twBH->horizontalHeaderItem(1)->setText(tr("Measured"));
        btMeasureBH->setToolTip(tr("Measure Mask"));
        btAdd->setToolTip(tr("Add empty mask"));
        btRemove->setToolTip(tr("Remove mask"));
        btSave->setToolTip(tr("Save BH to File"));
        btOpen->setToolTip(tr("Open BH From File"));
        groupBox_4->setTitle(tr("Calibration Sample"));
        btDefine->setText(tr("Define"));
        btSaveStats->setText(tr("Save stats"));
        // Runs in step with labels below: index 4 gives label_10 the caption "StdDev1:" and
        // lInfoStdDev1 the value "0". Here the members can be listed by value, since setupUi has
        // filled them.
        const char* texts[][2] = {{"Thl1:", "0"}, {"Thl2:", "0"},    {"Mat1:", "0"},  {"Mat2:", "0"},
                                  {"StdDev1:", "0"}, {"StdDev2:", "0"}, {"Angle:", "0"}};
        QLabel* labels[][2] = {{label_8, lInfoThl1},     {label_11, lInfoThl2},    {label_13, lInfoMat1},
                               {label_15, lInfoMat2},    {label_10, lInfoStdDev1}, {label_12, lInfoStdDev2},
                               {label_14, lAngle}};
        for (int i = 0; i < 7; ++i) {
            labels[i][0]->setText(tr(texts[i][0]));
            labels[i][1]->setText(tr(texts[i][1]));
        }
        toolBar->setWindowTitle(tr("toolBar"));
    }

private:
    // The check is applied while the button belongs just to its parent's exclusive set, so pass
    // true for at most one button per parent.
    static QRadioButton* radio(QWidget* parent, const char* name, bool checked)
    {
        auto* b = new QRadioButton(parent);
        b->setObjectName(name);
        b->setChecked(checked);
        return b;
    }
    static QLabel* text(QWidget* parent, const char* name)
    {
        auto* l = new QLabel(parent);
        l->setObjectName(name);
        return l;
    }
    // Sets no limits and no value; the starting number comes as text from retranslateUi.
    static QDoubleLineEdit* number(QWidget* parent, const char* name)
    {
        auto* e = new QDoubleLineEdit(parent);
        e->setObjectName(name);
        return e;
    }
    // Both counts accept 1 to 1000, so zero cannot be entered, and start at 10. The range replaces
    // Qt's default upper limit of 99.
    static QSpinBox* count(QWidget* parent, const char* name)
    {
        auto* s = new QSpinBox(parent);
        s->setObjectName(name);
        s->setRange(1, 1000);
        s->setValue(10);
        return s;
    }
    static QToolButton* tool(QWidget* parent, const char* name, const char* icon)
    {
        auto* b = new QToolButton(parent);
        b->setObjectName(name);
        b->setIcon(QIcon(QString::fromLatin1(icon)));
        return b;
    }
};

} // namespace PluginAssaykit
