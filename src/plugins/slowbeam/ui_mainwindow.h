// The form of the neutron-imaging window: the image on the left, the measurement controls on
// the right, the status bar below.
#pragma once

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "framewindowform.h"
#include "qsmallwidgets.h"

namespace PluginSlowbeam {

// The pointers hold nothing valid until setupUi has run. The widgets are then owned by their Qt
// parents, so nothing is deleted here.
class Ui_MainWindow : public FrameWindowForm
{
public:
    QGroupBox* groupBox_3;
    QGridLayout* gridLayout_4;
    // Despite its name this captions edAcqTime, the frame time; label_4 captions edMeasTime, the
    // integration time.
    QLabel* lMeasTime;
    QDoubleLineEdit* edAcqTime;
    QLabel* label_4;
    QDoubleLineEdit* edMeasTime;
    QLabel* label_7;
    QSpinBox* sbZoom;
    QPushButton* btReplay;
    QPushButton* btStartStop;
    QPushButton* btSaveFrame;
    QSpacerItem* verticalSpacer;

    // The order matters: setupFramePart comes first because the lines after it use its layouts,
    // mainWidget and mpxFrame, and connectSlotsByName comes last because it looks up children that
    // must already exist and be named.
    void setupUi(QMainWindow* window)
    {
        setupFramePart(window, "PluginSlowbeam__MainWindow", 760, 596);
        gridLayout->addWidget(mpxFrame, 0, 0);
        gridLayout_3->addWidget(groupBox, 0, 0);

        groupBox_3 = new QGroupBox(mainWidget);
        // Object names are more than labels: a slot such as on_btReplay_clicked is connected only
        // if a child is named btReplay.
        groupBox_3->setObjectName("groupBox_3");
        gridLayout_4 = new QGridLayout(groupBox_3);
        gridLayout_4->setObjectName("gridLayout_4");
        lMeasTime = new QLabel(groupBox_3);
        lMeasTime->setObjectName("lMeasTime");
        gridLayout_4->addWidget(lMeasTime, 0, 0);
        edAcqTime = new QDoubleLineEdit(groupBox_3);
        edAcqTime->setObjectName("edAcqTime");
        edAcqTime->setMaximumWidth(80);
        gridLayout_4->addWidget(edAcqTime, 0, 1);
        label_4 = new QLabel(groupBox_3);
        label_4->setObjectName("label_4");
        gridLayout_4->addWidget(label_4, 2, 0);
        edMeasTime = new QDoubleLineEdit(groupBox_3);
        edMeasTime->setObjectName("edMeasTime");
        edMeasTime->setMaximumWidth(80);
        gridLayout_4->addWidget(edMeasTime, 2, 1);
        label_7 = new QLabel(groupBox_3);
        label_7->setObjectName("label_7");
        gridLayout_4->addWidget(label_7, 3, 0);
        sbZoom = new QSpinBox(groupBox_3);
        sbZoom->setObjectName("sbZoom");
        // The spin box clamps to this range, so a reader of its value gets 1 to 27.
        sbZoom->setRange(1, 27);
        sbZoom->setValue(6);
        gridLayout_4->addWidget(sbZoom, 3, 1);
        btReplay = new QPushButton(groupBox_3);
        btReplay->setObjectName("btReplay");
        gridLayout_4->addWidget(btReplay, 5, 0);
        btStartStop = new QPushButton(groupBox_3);
        btStartStop->setObjectName("btStartStop");
        gridLayout_4->addWidget(btStartStop, 5, 1);
        btSaveFrame = new QPushButton(groupBox_3);
        btSaveFrame->setObjectName("btSaveFrame");
        gridLayout_4->addWidget(btSaveFrame, 7, 1);
        // Takes up the spare height across both columns and so keeps the controls at the top of
        // the group.
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        gridLayout_4->addItem(verticalSpacer, 8, 0, 1, 2);
        gridLayout_3->addWidget(groupBox_3, 0, 1);
        // Only the image column has a stretch factor, so extra width goes to the image and the
        // controls keep their own width.
        gridLayout_3->setColumnStretch(0, 2);
        gridLayout_3->setRowStretch(0, 1);
        verticalLayout->addWidget(mainWidget);

        setupStatusPart(window);

        retranslateUi(window);
        QMetaObject::connectSlotsByName(window);
    }

    // Also writes the starting values 0.1 and 10 into the edit fields, so calling it again
    // replaces whatever the user has typed there.
    void retranslateUi(QMainWindow* window)
    {
        // Static, so that the lambda can use it without a capture. The text is the key under which
        // translations are looked up; changing it would lose them.
        static const char* const ctx = "PluginSlowbeam::MainWindow";
        auto tr = [](const char* text) { return QCoreApplication::translate(ctx, text); };
        window->setWindowTitle(tr("Neutron Imaging"));
        groupBox->setTitle(tr("Image"));
        groupBox_3->setTitle(tr("Measurement"));
        lMeasTime->setText(tr("Frame time[s]:"));
        edAcqTime->setText(tr("0.1"));
        label_4->setText(tr("Integration time[s]:"));
        edMeasTime->setText(tr("10"));
        label_7->setText(tr("Zoom:"));
        btReplay->setText(tr("Replay data"));
        btStartStop->setText(tr("Start"));
        btSaveFrame->setText(tr("Save Image"));
    }
};

} // namespace PluginSlowbeam
