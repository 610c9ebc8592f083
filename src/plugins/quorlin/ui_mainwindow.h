// The form of the 2 x 2 detector window: the preview of the corrected frame on the left; the
// chip-offset table and the file converter on the right.
#pragma once

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "qmpxframepanel.h"

namespace PluginQuorlin {

// Builds the whole widget tree of the window in one pass and keeps a plain pointer to each part
// that other code may need. The pointers hold nothing usable until setupUi has run, and they own
// nothing: every widget and layout ends up under the window passed in, which deletes them with
// itself. The object names matter as much as the pointers, because the closing connectSlotsByName
// finds the widgets through them.
class Ui_MainWindow
{
public:
    QWidget* centralwidget;
    QGridLayout* gridLayout;
    QGroupBox* gbPreview;
    QVBoxLayout* previewLayout;
    QMpxFramePanel* mpxFrame;
    QGroupBox* gbOffsets;
    QVBoxLayout* offsetsLayout;
    QTableWidget* twTable;
    QHBoxLayout* setLayout;
    QPushButton* btSet;
    QGroupBox* gbConvert;
    QGridLayout* convertLayout;
    QLabel* lFileIn;
    QLineEdit* edFileIn;
    QToolButton* tbBrowseIn;
    QLabel* lFileOut;
    QLineEdit* edFileOut;
    QToolButton* tbBrowseOut;
    QLabel* lType;
    QComboBox* cmbType;
    QPushButton* btConvert;
    QLabel* lStatus;
    QProgressBar* pbProgress;
    QMenuBar* menubar;
    QStatusBar* statusbar;

    // Call once per window, before anything reads a member. A second call would create a second
    // set of widgets and point the members at that one.
    void setupUi(QMainWindow* window)
    {
        // A name the caller has already given to the window is kept.
        if (window->objectName().isEmpty())
            window->setObjectName("PluginQuorlin__MainWindow");
        window->resize(907, 690);
        window->setWindowTitle(QStringLiteral("Elvask 2x2 Data"));

        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        gridLayout = new QGridLayout(centralwidget);
        gridLayout->setObjectName("gridLayout");

        gbPreview = new QGroupBox(QStringLiteral("Preview"), centralwidget);
        gbPreview->setObjectName("gbPreview");
        previewLayout = new QVBoxLayout(gbPreview);
        mpxFrame = new QMpxFramePanel(gbPreview);
        mpxFrame->setObjectName("mpxFrame");
        previewLayout->addWidget(mpxFrame);
        // Row 0, column 0, three rows high: the preview runs beside the offsets (row 0), the
        // converter (row 1) and the spacer (row 2) of column 1.
        gridLayout->addWidget(gbPreview, 0, 0, 3, 1);

        gbOffsets = new QGroupBox(QStringLiteral("Chip Offsets"), centralwidget);
        gbOffsets->setObjectName("gbOffsets");
        offsetsLayout = new QVBoxLayout(gbOffsets);
        twTable = new QTableWidget(4, 2, gbOffsets);
        twTable->setObjectName("twTable");
        twTable->setHorizontalHeaderLabels({QStringLiteral("Offset X"), QStringLiteral("Offset Y")});
        twTable->setVerticalHeaderLabels(
            {QStringLiteral("Chip1"), QStringLiteral("Chip2"), QStringLiteral("Chip3"), QStringLiteral("Chip4")});
        // A new table has no items, and item(row, column) is null for such a cell. Filling all 4 x
        // 2 cells gives readers an item with the text "0" everywhere; the table owns the items.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 2; ++column)
                twTable->setItem(row, column, new QTableWidgetItem(QStringLiteral("0")));
        twTable->horizontalHeader()->setDefaultSectionSize(80);
        twTable->horizontalHeader()->setStretchLastSection(true);
        offsetsLayout->addWidget(twTable);
        // Made without a parent; addLayout below hands it to offsetsLayout. The stretch in front
        // of the button pushes it to the right edge.
        setLayout = new QHBoxLayout();
        setLayout->addStretch(1);
        btSet = new QPushButton(QStringLiteral("Set"), gbOffsets);
        btSet->setObjectName("btSet");
        setLayout->addWidget(btSet);
        offsetsLayout->addLayout(setLayout);
        gridLayout->addWidget(gbOffsets, 0, 1);

        gbConvert = new QGroupBox(QStringLiteral("Convert Files"), centralwidget);
        gbConvert->setObjectName("gbConvert");
        convertLayout = new QGridLayout(gbConvert);
        lFileIn = new QLabel(QStringLiteral("File/Directory:"), gbConvert);
        // The captions span both columns, while the line edit and its browse button share the row
        // below.
        convertLayout->addWidget(lFileIn, 0, 0, 1, 2);
        edFileIn = new QLineEdit(gbConvert);
        edFileIn->setObjectName("edFileIn");
        convertLayout->addWidget(edFileIn, 1, 0);
        tbBrowseIn = new QToolButton(gbConvert);
        tbBrowseIn->setObjectName("tbBrowseIn");
        tbBrowseIn->setText(QStringLiteral("..."));
        convertLayout->addWidget(tbBrowseIn, 1, 1);
        lFileOut = new QLabel(QStringLiteral("Output Directory:"), gbConvert);
        convertLayout->addWidget(lFileOut, 2, 0, 1, 2);
        edFileOut = new QLineEdit(gbConvert);
        edFileOut->setObjectName("edFileOut");
        convertLayout->addWidget(edFileOut, 3, 0);
        tbBrowseOut = new QToolButton(gbConvert);
        tbBrowseOut->setObjectName("tbBrowseOut");
        tbBrowseOut->setText(QStringLiteral("..."));
        convertLayout->addWidget(tbBrowseOut, 3, 1);
        lType = new QLabel(QStringLiteral("Output File Type:"), gbConvert);
        convertLayout->addWidget(lType, 4, 0, 1, 2);
        cmbType = new QComboBox(gbConvert);
        cmbType->setObjectName("cmbType");
        // The order of the entries fixes their index: 0 is the single text matrix, 1 the
        // multi-frame file.
        cmbType->addItem(QStringLiteral("ASCII Matrix (*.txt)"));
        cmbType->addItem(QStringLiteral("Zarvo Multi Frame (*.zmf, ASCII Matrix)"));
        convertLayout->addWidget(cmbType, 5, 0, 1, 2);
        btConvert = new QPushButton(QStringLiteral("Convert"), gbConvert);
        btConvert->setObjectName("btConvert");
        convertLayout->addWidget(btConvert, 6, 0, 1, 2);
        lStatus = new QLabel(QStringLiteral("-"), gbConvert);
        lStatus->setObjectName("lStatus");
        convertLayout->addWidget(lStatus, 7, 0, 1, 2);
        pbProgress = new QProgressBar(gbConvert);
        pbProgress->setObjectName("pbProgress");
        // A fresh progress bar has no valid value yet; 0 makes it start as an empty bar at 0 %.
        pbProgress->setValue(0);
        convertLayout->addWidget(pbProgress, 8, 0, 1, 2);
        gridLayout->addWidget(gbConvert, 1, 1);

        // Takes the spare height under the two groups; the layout owns the item.
        gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 1);
        gridLayout->setRowStretch(1, 3);
        // Only the preview column stretches, so extra window width goes to the image and not to
        // the controls.
        gridLayout->setColumnStretch(0, 1);

        window->setCentralWidget(centralwidget);
        menubar = new QMenuBar(window);
        menubar->setObjectName("menubar");
        window->setMenuBar(menubar);
        statusbar = new QStatusBar(window);
        statusbar->setObjectName("statusbar");
        window->setStatusBar(statusbar);

        // Must stay last: it walks the window's children by object name and connects slots of the
        // form on_btSet_clicked. A widget created or named after this call would not be connected.
        QMetaObject::connectSlotsByName(window);
    }
};

} // namespace PluginQuorlin
