// The form of the spectral-imaging window: the image with its zoom and mode boxes, the
// spectrum plot with the energy selection, and the measurement and data controls.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "framewindowform.h"
#include "qsmallwidgets.h"
#include "qwplot.h"

namespace PluginAssaykit {

// Adds the controls of this window to the frame part it inherits: the base class supplies the main
// widget, the image's group box and the layouts used here without being declared. setupUi() runs
// the base's frame part first, fills three group boxes, then runs the base's status part, sets the
// tab order, writes texts and start values and connects slots by name. The pointers declared here
// have no value before that call.
class Ui_ViewHuescan : public FrameWindowForm
{
public:
    QLabel* label_7;
    QSpinBox* sbZoom;
    QCheckBox* chbCorrection;
    QSpacerItem* horizontalSpacer;
    QCheckBox* chbNormalize;
    QCheckBox* chbSum;
    QGroupBox* groupBox_2;
    QGridLayout* gridLayout_2;
    QWPlot* pltPlot;
    QLabel* label;
    QDoubleSpinBox* sbEnergy;
    QSlider* slEnergy;
    QGroupBox* groupBox_3;
    QGridLayout* gridLayout_4;
    QLabel* label_2;
    QLabel* label_3;
    QLabel* label_5;
    QCheckBox* chbSaveToFile;
    QCheckBox* chbOnline;
    QDoubleLineEdit* edFrom;
    QDoubleLineEdit* edTo;
    QDoubleLineEdit* edStep;
    QCheckBox* chbXRF;
    QCheckBox* chbMaskNoisy;
    QLabel* lMeasTime;
    QLabel* label_4;
    QPushButton* btSaveDataSpectrum;
    QSpacerItem* horizontalSpacer_2;
    QDoubleLineEdit* edAcqTime;
    QDoubleLineEdit* edMeasTime;
    QPushButton* btStartStop;
    QPushButton* btReplay;
    QPushButton* btSaveDataFrames;

    void setupUi(QMainWindow* window)
    {
        // Has to come first: mpxFrame, groupBox, mainWidget and the layouts used below without
        // being created here come from the base class.
        setupFramePart(window, "PluginAssaykit__ViewHuescan", 1116, 480);
        // The image covers columns 0 to 7, the full width of the row of controls under it.
        gridLayout->addWidget(mpxFrame, 0, 0, 1, 8);
        label_7 = new QLabel(groupBox);
        label_7->setObjectName("label_7");
        gridLayout->addWidget(label_7, 1, 0);
        sbZoom = new QSpinBox(groupBox);
        sbZoom->setObjectName("sbZoom");
        sbZoom->setRange(1, 3);
        gridLayout->addWidget(sbZoom, 1, 1);
        chbCorrection = new QCheckBox(groupBox);
        chbCorrection->setObjectName("chbCorrection");
        // Set while no slot is connected by name yet, so the start state does not call the
        // window's handler. The same goes for the other presets in this method.
        chbCorrection->setChecked(true);
        gridLayout->addWidget(chbCorrection, 1, 3);
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        // Fills columns 4 and 5, which pushes "Normalize" and "Sum" to the right edge and leaves
        // zoom and correction on the left.
        gridLayout->addItem(horizontalSpacer, 1, 4, 1, 2);
        chbNormalize = new QCheckBox(groupBox);
        chbNormalize->setObjectName("chbNormalize");
        gridLayout->addWidget(chbNormalize, 1, 6);
        chbSum = new QCheckBox(groupBox);
        chbSum->setObjectName("chbSum");
        gridLayout->addWidget(chbSum, 1, 7);
        // Spans two rows, so the image stands left of both the spectrum and the measurement box.
        gridLayout_3->addWidget(groupBox, 0, 0, 2, 1);

        groupBox_2 = new QGroupBox(mainWidget);
        groupBox_2->setObjectName("groupBox_2");
        gridLayout_2 = new QGridLayout(groupBox_2);
        gridLayout_2->setObjectName("gridLayout_2");
        pltPlot = new QWPlot(groupBox_2);
        pltPlot->setObjectName("pltPlot");
        // Keeps the plot readable: the column stretch set further down favours the image, and
        // without this floor the plot could be squeezed.
        pltPlot->setMinimumWidth(600);
        gridLayout_2->addWidget(pltPlot, 0, 0, 1, 3);
        label = new QLabel(groupBox_2);
        label->setObjectName("label");
        gridLayout_2->addWidget(label, 1, 0);
        sbEnergy = new QDoubleSpinBox(groupBox_2);
        sbEnergy->setObjectName("sbEnergy");
        sbEnergy->setDecimals(1);
        // QDoubleSpinBox stops at 99.99 by default and would cut higher energies to that; the
        // preset end of the range alone is 5000. The minimum stays at the default of 0.
        sbEnergy->setMaximum(1000000);
        sbEnergy->setMinimumWidth(80);
        gridLayout_2->addWidget(sbEnergy, 1, 1);
        slEnergy = new QSlider(groupBox_2);
        slEnergy->setObjectName("slEnergy");
        slEnergy->setOrientation(Qt::Horizontal);
        // Gives the slider just the positions 0 and 1 to start with. A QSlider holds whole numbers
        // while sbEnergy shows tenths, so a slider position cannot stand for every value of the
        // box directly, and nothing in this form links the two.
        slEnergy->setRange(0, 1);
        gridLayout_2->addWidget(slEnergy, 1, 2);
        gridLayout_3->addWidget(groupBox_2, 0, 1);

        groupBox_3 = new QGroupBox(mainWidget);
        groupBox_3->setObjectName("groupBox_3");
        // Pairs captions and fields by column: the labels in row 0 belong to the edits in row 1,
        // those in row 2 to the edits in row 3. Columns 3 and 4 hold check boxes and buttons.
        // Moving an edit means moving its label as well.
        gridLayout_4 = new QGridLayout(groupBox_3);
        gridLayout_4->setObjectName("gridLayout_4");
        label_2 = new QLabel(groupBox_3);
        label_2->setObjectName("label_2");
        gridLayout_4->addWidget(label_2, 0, 0);
        label_3 = new QLabel(groupBox_3);
        label_3->setObjectName("label_3");
        gridLayout_4->addWidget(label_3, 0, 1);
        label_5 = new QLabel(groupBox_3);
        label_5->setObjectName("label_5");
        gridLayout_4->addWidget(label_5, 0, 2);
        chbSaveToFile = new QCheckBox(groupBox_3);
        chbSaveToFile->setObjectName("chbSaveToFile");
        gridLayout_4->addWidget(chbSaveToFile, 0, 3);
        chbOnline = new QCheckBox(groupBox_3);
        chbOnline->setObjectName("chbOnline");
        chbOnline->setChecked(true);
        gridLayout_4->addWidget(chbOnline, 0, 4);
        edFrom = new QDoubleLineEdit(groupBox_3);
        edFrom->setObjectName("edFrom");
        // The cap of 80 pixels on the edits keeps the three columns narrow, so they do not grow
        // with the window.
        edFrom->setMaximumWidth(80);
        gridLayout_4->addWidget(edFrom, 1, 0);
        edTo = new QDoubleLineEdit(groupBox_3);
        edTo->setObjectName("edTo");
        edTo->setMaximumWidth(80);
        gridLayout_4->addWidget(edTo, 1, 1);
        edStep = new QDoubleLineEdit(groupBox_3);
        edStep->setObjectName("edStep");
        edStep->setMaximumWidth(80);
        gridLayout_4->addWidget(edStep, 1, 2);
        chbXRF = new QCheckBox(groupBox_3);
        chbXRF->setObjectName("chbXRF");
        gridLayout_4->addWidget(chbXRF, 1, 3);
        chbMaskNoisy = new QCheckBox(groupBox_3);
        chbMaskNoisy->setObjectName("chbMaskNoisy");
        gridLayout_4->addWidget(chbMaskNoisy, 1, 4);
        lMeasTime = new QLabel(groupBox_3);
        lMeasTime->setObjectName("lMeasTime");
        gridLayout_4->addWidget(lMeasTime, 2, 0);
        label_4 = new QLabel(groupBox_3);
        label_4->setObjectName("label_4");
        gridLayout_4->addWidget(label_4, 2, 1);
        btSaveDataSpectrum = new QPushButton(groupBox_3);
        btSaveDataSpectrum->setObjectName("btSaveDataSpectrum");
        // Starts disabled, like btSaveDataFrames below; the form never enables either of them, so
        // that is up to the window.
        btSaveDataSpectrum->setEnabled(false);
        gridLayout_4->addWidget(btSaveDataSpectrum, 2, 4);
        horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        // Stands in column 6, beyond the last control in column 4, and absorbs spare width so that
        // the controls stay packed on the left.
        gridLayout_4->addItem(horizontalSpacer_2, 2, 6);
        edAcqTime = new QDoubleLineEdit(groupBox_3);
        edAcqTime->setObjectName("edAcqTime");
        edAcqTime->setMaximumWidth(80);
        gridLayout_4->addWidget(edAcqTime, 3, 0);
        edMeasTime = new QDoubleLineEdit(groupBox_3);
        edMeasTime->setObjectName("edMeasTime");
        edMeasTime->setMaximumWidth(80);
        gridLayout_4->addWidget(edMeasTime, 3, 1);
        btStartStop = new QPushButton(groupBox_3);
        btStartStop->setObjectName("btStartStop");
        gridLayout_4->addWidget(btStartStop, 3, 2);
        btReplay = new QPushButton(groupBox_3);
        btReplay->setObjectName("btReplay");
        gridLayout_4->addWidget(btReplay, 3, 3);
        btSaveDataFrames = new QPushButton(groupBox_3);
        btSaveDataFrames->setObjectName("btSaveDataFrames");
        btSaveDataFrames->setEnabled(false);
        gridLayout_4->addWidget(btSaveDataFrames, 3, 4);
        gridLayout_3->addWidget(groupBox_3, 1, 1);

        // Row 0 is the only row with a factor, so extra height goes to the spectrum plot and the
        // measurement box keeps its own. In the same way column 0 is the only column with one, so
        // extra width goes to the image.
        gridLayout_3->setRowStretch(0, 1);
        gridLayout_3->setColumnStretch(0, 2);
        // The factor of 1 gives the main widget the spare height of the window's vertical layout.
        verticalLayout->addWidget(mainWidget, 1);

        setupStatusPart(window);

        // Each call places its second widget right after its first, so the calls form a chain and
        // have to stay in this order; a new field is added by splitting one link in two. The chain
        // runs from the image controls over the energy selection to the scan range, the times and
        // the buttons. chbSaveToFile, chbXRF, chbMaskNoisy and btSaveDataSpectrum are not part of
        // it.
        QWidget::setTabOrder(sbZoom, chbCorrection);
        QWidget::setTabOrder(chbCorrection, chbNormalize);
        QWidget::setTabOrder(chbNormalize, chbSum);
        QWidget::setTabOrder(chbSum, sbEnergy);
        QWidget::setTabOrder(sbEnergy, slEnergy);
        QWidget::setTabOrder(slEnergy, edFrom);
        QWidget::setTabOrder(edFrom, edTo);
        QWidget::setTabOrder(edTo, edStep);
        QWidget::setTabOrder(edStep, edAcqTime);
        QWidget::setTabOrder(edAcqTime, edMeasTime);
        QWidget::setTabOrder(edMeasTime, btStartStop);
        QWidget::setTabOrder(btStartStop, btReplay);
        QWidget::setTabOrder(btReplay, btSaveDataFrames);
        QWidget::setTabOrder(btSaveDataFrames, chbOnline);

        // Runs before the slots are connected by name, so filling the edits here does not call the
        // window's handlers.
        retranslateUi(window);
        // Finds the children by object name and ties them to the window's slots named on_<object
        // name>_<signal>; a widget renamed above loses its slot without a build error.
        QMetaObject::connectSlotsByName(window);
    }

    // Sets the start values of the edits along with the captions, so a later call also puts the
    // scan range and both times back to their presets. Check boxes, zoom and the energy selection
    // are not touched.
    void retranslateUi(QMainWindow* window)
    {
        const char* ctx = "PluginAssaykit::ViewHuescan";
        // Carries the context for every lookup below; the context and the source text together
        // pick the translation, so changing either one falls back to the untranslated text.
        auto tr = [ctx](const char* text) { return QCoreApplication::translate(ctx, text); };
        window->setWindowTitle(tr("Spectra Imaging"));
        groupBox->setTitle(tr("Image"));
        label_7->setText(tr("Zoom:"));
        chbCorrection->setText(tr("Correction"));
        chbNormalize->setText(tr("Normalize"));
        chbSum->setText(tr("Sum"));
        groupBox_2->setTitle(tr("Spectrum"));
        label->setText(tr("Energy [keV]:"));
        groupBox_3->setTitle(tr("Measurement and Data"));
        label_2->setText(tr("From [keV]:"));
        label_3->setText(tr("To [keV]:"));
        label_5->setText(tr("Step [keV]:"));
        chbSaveToFile->setText(tr("Save to file"));
        chbOnline->setText(tr("Online processing"));
        // The start values pass through the translation too, so a translation may write them
        // differently, for instance with another decimal sign. Untranslated, 0 to 5000 in steps of
        // 10 makes 500 steps.
        edFrom->setText(tr("0"));
        edTo->setText(tr("5000"));
        edStep->setText(tr("10"));
        chbXRF->setText(tr("XRF Correction"));
        chbMaskNoisy->setText(tr("Mask noisy pixels"));
        lMeasTime->setText(tr("Frame time[s]:"));
        label_4->setText(tr("Meas. time[s]:"));
        btSaveDataSpectrum->setText(tr("Save as spectrum"));
        // With the presets, a frame time of 0.1 s goes 100 times into the measurement time of 10
        // s.
        edAcqTime->setText(tr("0.1"));
        edMeasTime->setText(tr("10"));
        btStartStop->setText(tr("Start"));
        btReplay->setText(tr("Replay data"));
        btSaveDataFrames->setText(tr("Save as frames"));
    }
};

} // namespace PluginAssaykit
