// The form of the X-ray box panel: the cabinet picture with the jog buttons placed over the
// parts they move, the tube's voltage and current entry and on/off button at the left, and the
// read-outs of the motor positions and the tube's monitored voltage and current.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPixmap>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>

namespace PluginBeamcab {

// Holds plain pointers that have no value until setupUi has run, so call it once, before anything
// reads a member. The widgets belong to the window through Qt's parent chain and go with it; this
// class deletes nothing.
class Ui_MainWindow
{
public:
    // The panel's own area, without the status bar below it.
    static constexpr int PANEL_WIDTH = 625;
    static constexpr int PANEL_HEIGHT = 241;

    QWidget* centralwidget;
    QLabel* label;
    QToolButton* btXrayUp;
    QToolButton* btXrayDown;
    QToolButton* btSampleFront;
    QToolButton* btSampleBack;
    QToolButton* btSampleLeft;
    QToolButton* btSampleRight;
    QToolButton* btDetUp;
    QToolButton* btDetDown;
    QLineEdit* edXrayV;
    QLineEdit* edXrayI;
    QLabel* label_2;
    QLabel* label_3;
    QToolButton* btXrayOnOff;
    QLabel* lXrayV;
    QLabel* lXrayI;
    QLabel* lSampleX;
    QLabel* lSampleY;
    QLabel* lDet;
    QLabel* lXray;
    QCheckBox* chbCatchKeys;
    QStatusBar* statusbar;

    void setupUi(QMainWindow* window)
    {
        if (window->objectName().isEmpty())
            window->setObjectName("PluginBeamcab__MainWindow");
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        centralwidget->setMinimumSize(PANEL_WIDTH, PANEL_HEIGHT);
        // Made before the buttons and read-outs because later siblings are stacked on top of
        // earlier ones; made last, the picture would cover them. Its corner at (100, 20) is the
        // offset between picture and panel: the tube's rail at x = 44 in the picture lies at 144
        // here, the middle of btXrayUp (124 + 40 / 2).
        label = makeLabel(centralwidget, "label", 100, 20, 571, 201);
        label->setPixmap(QPixmap(":/beamcab/resources/box1.png"));
        btXrayUp = makeButton(centralwidget, "btXrayUp", 124, 20, 40, 31);
        btXrayDown = makeButton(centralwidget, "btXrayDown", 123, 195, 40, 31);
        btSampleFront = makeButton(centralwidget, "btSampleFront", 233, 190, 40, 31);
        btSampleBack = makeButton(centralwidget, "btSampleBack", 411, 20, 40, 31);
        btSampleLeft = makeButton(centralwidget, "btSampleLeft", 200, 103, 40, 31);
        btSampleRight = makeButton(centralwidget, "btSampleRight", 444, 102, 40, 31);
        btDetUp = makeButton(centralwidget, "btDetUp", 531, 19, 40, 31);
        btDetDown = makeButton(centralwidget, "btDetDown", 530, 190, 40, 31);
        edXrayV = new QLineEdit(centralwidget);
        edXrayV->setObjectName("edXrayV");
        edXrayV->setGeometry(50, 100, 51, 20);
        edXrayI = new QLineEdit(centralwidget);
        edXrayI->setObjectName("edXrayI");
        edXrayI->setGeometry(50, 130, 51, 20);
        label_2 = makeLabel(centralwidget, "label_2", 35, 102, 10, 16);
        label_3 = makeLabel(centralwidget, "label_3", 35, 132, 10, 16);
        btXrayOnOff = makeButton(centralwidget, "btXrayOnOff", 50, 170, 51, 41);
        // A click flips the checked state before the clicked signal goes out, so a slot finds the
        // new state.
        btXrayOnOff->setCheckable(true);
        lXrayV = makeLabel(centralwidget, "lXrayV", 50, 80, 47, 13);
        lXrayI = makeLabel(centralwidget, "lXrayI", 51, 151, 47, 13);
        lSampleX = makeLabel(centralwidget, "lSampleX", 410, 70, 47, 13);
        lSampleY = makeLabel(centralwidget, "lSampleY", 390, 150, 47, 13);
        lDet = makeLabel(centralwidget, "lDet", 567, 170, 47, 13);
        lXray = makeLabel(centralwidget, "lXray", 159, 169, 47, 13);
        chbCatchKeys = new QCheckBox(centralwidget);
        chbCatchKeys->setObjectName("chbCatchKeys");
        chbCatchKeys->setGeometry(10, 10, 101, 20);
        chbCatchKeys->setChecked(true);
        window->setCentralWidget(centralwidget);
        statusbar = new QStatusBar(window);
        statusbar->setObjectName("statusbar");
        window->setStatusBar(statusbar);
        // The status bar's height is added so that the panel keeps its full 241 pixels: with a
        // hint of 22 the window opens at 625 x 263.
        window->resize(PANEL_WIDTH, PANEL_HEIGHT + statusbar->sizeHint().height());
        // The texts go in before the loop below, since a control's minimum height can depend on
        // the text it shows.
        retranslateUi(window);
        // The places are drawn for one font: where the font asks more height, a control grows
        // about its middle, so that it stays over the part of the picture it reads or moves.
        for (QWidget* control : centralwidget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // A read-out of height 13 at y = 80 has its middle at 86; if the font asks 17, it
            // moves to 86 - 17 / 2 = 78 and covers 78 to 94. The picture is left out because the
            // other places are measured against it.
            const int least = control->minimumSizeHint().height();
            if (control != label && least > control->height()) {
                const QRect place = control->geometry();
                control->setGeometry(place.x(), place.center().y() - least / 2, place.width(), least);
            }
        }
        // Joins slots to signals by name, as on_btXrayUp_pressed to the pressed signal of the
        // child called btXrayUp. It comes last because it finds just the children that exist by
        // then, and a changed object name leaves its slot unconnected.
        QMetaObject::connectSlotsByName(window);
    }

    // Sets starting values as well as captions: a later call would put 80 and 150 back into the
    // edits, OFF on the button and 0 into the position read-outs, whatever the tube and motors are
    // doing.
    void retranslateUi(QMainWindow* window)
    {
        window->setWindowTitle(tr("Xray Box"));
        for (QToolButton* jog : {btXrayUp, btXrayDown, btSampleFront, btSampleBack, btSampleLeft, btSampleRight,
                                 btDetUp, btDetDown})
            jog->setText(tr("GO"));
        edXrayV->setText(tr("80"));
        edXrayI->setText(tr("150"));
        label_2->setText(tr("V:"));
        label_3->setText(tr("I:"));
        btXrayOnOff->setText(tr("OFF"));
        lXrayV->setText(tr("0V"));
        lXrayI->setText(tr("0 I"));
        for (QLabel* position : {lSampleX, lSampleY, lDet, lXray})
            position->setText(tr("0"));
        chbCatchKeys->setText(tr("Catch keys"));
    }

private:
    // This class is no QObject and has no tr of its own, so the window's context is spelled out.
    static QString tr(const char* text) { return QCoreApplication::translate("PluginBeamcab::MainWindow", text); }
    static QToolButton* makeButton(QWidget* parent, const char* name, int x, int y, int w, int h)
    {
        auto* button = new QToolButton(parent);
        button->setObjectName(name);
        button->setGeometry(x, y, w, h);
        return button;
    }
    static QLabel* makeLabel(QWidget* parent, const char* name, int x, int y, int w, int h)
    {
        auto* label = new QLabel(parent);
        label->setObjectName(name);
        label->setGeometry(x, y, w, h);
        return label;
    }
};

} // namespace PluginBeamcab
