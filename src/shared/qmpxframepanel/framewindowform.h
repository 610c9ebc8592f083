// The frame of the forms of windows built around one image panel: a tool bar strip on top, a
// main widget whose grid takes the "Image" group holding the frame panel, and the status bar
// below. A window's form builds it in two steps and fills in its own controls between them;
// where the panel sits in its group and how the main grid stretches is the form's own.
#pragma once

#include <QGridLayout>
#include <QGroupBox>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QWidget>

#include "qfancystatusbar.h"
#include "qmpxframepanel.h"

struct FrameWindowForm {
    QWidget* centralwidget;
    QVBoxLayout* verticalLayout;
    QWidget* toolBar;
    QWidget* mainWidget;
    QGridLayout* gridLayout_3;
    QGroupBox* groupBox;
    QGridLayout* gridLayout;
    QMpxFramePanel* mpxFrame;
    QFancyStatusBar* statusBar;

    // Names the window (when it has no name yet) and sizes it, then builds everything down to
    // the frame panel, which is left for the form to place in gridLayout.
    void setupFramePart(QMainWindow* window, const char* objectName, int width, int height)
    {
        if (window->objectName().isEmpty())
            window->setObjectName(objectName);
        window->resize(width, height);
        centralwidget = new QWidget(window);
        centralwidget->setObjectName("centralwidget");
        verticalLayout = new QVBoxLayout(centralwidget);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        toolBar = new QWidget(centralwidget);
        toolBar->setObjectName("toolBar");
        verticalLayout->addWidget(toolBar);

        mainWidget = new QWidget(centralwidget);
        mainWidget->setObjectName("mainWidget");
        gridLayout_3 = new QGridLayout(mainWidget);
        gridLayout_3->setObjectName("gridLayout_3");

        groupBox = new QGroupBox(mainWidget);
        groupBox->setObjectName("groupBox");
        gridLayout = new QGridLayout(groupBox);
        gridLayout->setObjectName("gridLayout");
        mpxFrame = new QMpxFramePanel(groupBox);
        mpxFrame->setObjectName("mpxFrame");
        mpxFrame->setMinimumWidth(256);
    }

    // The status bar under the main widget, which the form has placed by then, and the
    // window's central widget.
    void setupStatusPart(QMainWindow* window)
    {
        statusBar = new QFancyStatusBar(centralwidget);
        statusBar->setObjectName("statusBar");
        verticalLayout->addWidget(statusBar);
        window->setCentralWidget(centralwidget);
    }
};
