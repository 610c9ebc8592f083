// The form of the "Measurements" window: the device selector above one large button per kind
// of measurement.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QMainWindow>
#include <QMetaObject>
#include <QSpacerItem>
#include <QToolButton>
#include <QWidget>

namespace PluginAssaykit {

// Lays out two group boxes under one central widget: a combo box for the device, and a grid of
// equal buttons made by one private helper. setupUi() must run before any member is used, because
// the pointers have no value until then; the window owns the widgets afterwards. It creates the
// buttons without text, places them, and leaves the captions to retranslateUi(), after which slots
// are connected by object name.
class Ui_MainWindow
{
public:
    QWidget* centralwidget;
    QGridLayout* gridLayout_2;
    QGroupBox* gbDevice;
    QHBoxLayout* horizontalLayout;
    QComboBox* cmbDevice;
    QGroupBox* gbMeasurement;
    QGridLayout* gridLayout;
    QToolButton* btRadiography;
    QToolButton* btSpectraImaging;
    QToolButton* btThresholdScan;
    QToolButton* btMaterialDecom;
    QToolButton* btTriggerMeas;
    QToolButton* btTdi;
    QToolButton* btTpx3Meas;
    QSpacerItem* horizontalSpacer;
    QWidget* widget;
    QSpacerItem* verticalSpacer;

    void setupUi(QMainWindow* window)
    {
        // A name the window already has is left alone.
        if (window->objectName().isEmpty())
            window->setObjectName("PluginAssaykit__MainWindow");
        window->resize(797, 349);
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        gridLayout_2 = new QGridLayout(centralwidget);
        gridLayout_2->setObjectName("gridLayout_2");
        gbDevice = new QGroupBox(centralwidget);
        gbDevice->setObjectName("gbDevice");
        horizontalLayout = new QHBoxLayout(gbDevice);
        horizontalLayout->setObjectName("horizontalLayout");
        horizontalLayout->setContentsMargins(12, 12, 12, 12);
        cmbDevice = new QComboBox(gbDevice);
        cmbDevice->setObjectName("cmbDevice");
        // The width follows the minimum length of 24 characters set below and not the longest
        // entry, so a long device name does not widen the window.
        cmbDevice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        cmbDevice->setMinimumContentsLength(24);
        // The stretch factor lets the combo box fill the width of its group.
        horizontalLayout->addWidget(cmbDevice, 1);
        gridLayout_2->addWidget(gbDevice, 0, 0, 1, 1);

        gbMeasurement = new QGroupBox(centralwidget);
        gbMeasurement->setObjectName("gbMeasurement");
        gridLayout = new QGridLayout(gbMeasurement);
        gridLayout->setObjectName("gridLayout");
        // The helper parents each button to gbMeasurement, so that box has to exist before the
        // first call. The paths beginning with ":/" are Qt resources; a path missing there leaves
        // a button without a picture but raises no error.
        btRadiography = button("btRadiography", ":/assaykit/icons/resources/icon_radiography.png");
        btSpectraImaging = button("btSpectraImaging", ":/assaykit/icons/resources/icon_spectraimaging.png");
        btThresholdScan = button("btThresholdScan", ":/assaykit/icons/resources/icon_thlscan.png");
        btMaterialDecom = button("btMaterialDecom", ":/assaykit/icons/resources/icon_materialdecom.png");
        btTriggerMeas = button("btTriggerMeas", ":/assaykit/icons/resources/icon_trgmeas.png");
        // Shares its icon with the trigger and the TPX3 button, so replacing that resource changes
        // all three.
        btTdi = button("btTdi", ":/assaykit/icons/resources/icon_trgmeas.png");
        btTpx3Meas = button("btTpx3Meas", ":/assaykit/icons/resources/icon_trgmeas.png");
        gridLayout->addWidget(btRadiography, 0, 0, 1, 1);
        gridLayout->addWidget(btSpectraImaging, 0, 1, 1, 1);
        gridLayout->addWidget(btThresholdScan, 0, 2, 1, 1);
        gridLayout->addWidget(btMaterialDecom, 0, 3, 1, 1);
        gridLayout->addWidget(btTriggerMeas, 0, 4, 1, 1);
        gridLayout->addWidget(btTdi, 0, 5, 1, 1);
        // Sits in column 7, right of the buttons in columns 0 to 5, and takes up spare width so
        // that they stay together on the left. A new button in the first row has column 6 free.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        gridLayout->addItem(horizontalSpacer, 0, 7, 1, 1);
        widget = new QWidget(gbMeasurement);
        widget->setObjectName("widget");
        gridLayout->addWidget(widget, 0, 8, 1, 1);
        // Starts the second row, under the radiography button.
        gridLayout->addWidget(btTpx3Meas, 1, 0, 1, 1);
        // Takes the spare height in row 2 across columns 0 to 7, which keeps both button rows at
        // the top of the box.
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        gridLayout->addItem(verticalSpacer, 2, 0, 1, 8);
        gridLayout_2->addWidget(gbMeasurement, 1, 0, 1, 1);
        window->setCentralWidget(centralwidget);

        // Needs every button and both boxes in place, since it sets their texts through the
        // members.
        retranslateUi(window);
        // Matches slots named on_<object name>_<signal> of the window with its children, so the
        // names passed to button() are part of the contract with the window class.
        QMetaObject::connectSlotsByName(window);
    }

    // May be called again for a new language: it changes captions only, never the device list or
    // the selection.
    void retranslateUi(QMainWindow* window)
    {
        const char* ctx = "PluginAssaykit::MainWindow";
        window->setWindowTitle(QCoreApplication::translate(ctx, "Measurements"));
        gbDevice->setTitle(QCoreApplication::translate(ctx, "Device"));
        gbMeasurement->setTitle(QCoreApplication::translate(ctx, "Measurements"));
        btRadiography->setText(QCoreApplication::translate(ctx, "Radiography"));
        btSpectraImaging->setText(QCoreApplication::translate(ctx, "Spectra Imaging"));
        btThresholdScan->setText(QCoreApplication::translate(ctx, "Threshold Scan"));
        btMaterialDecom->setText(QCoreApplication::translate(ctx, "Material Decom."));
        btTriggerMeas->setText(QCoreApplication::translate(ctx, "Trigger Meas."));
        btTdi->setText(QCoreApplication::translate(ctx, "TDI"));
        btTpx3Meas->setText(QCoreApplication::translate(ctx, "TPX3 Meas."));
    }

private:
    // Makes one measurement button, with its caption below a 69 by 69 icon. The name serves as the
    // object name by which slots are found. The caller still has to add the button to the grid and
    // give it a text in retranslateUi(); a new button without the latter shows only its icon.
    QToolButton* button(const char* name, const char* icon)
    {
        auto* bt = new QToolButton(gbMeasurement);
        bt->setObjectName(name);
        QFont font;
        font.setPointSize(14);
        bt->setFont(font);
        bt->setIcon(QIcon(QString::fromLatin1(icon)));
        bt->setIconSize(QSize(69, 69));
        bt->setCheckable(false);
        bt->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        return bt;
    }
};

} // namespace PluginAssaykit
