/*
 * Builds an empty main window of 800 by 600: the constructor has setupUi create the three child
 * widgets, and the destructor deletes only the Ui_MainWindow record, since Qt deletes the widgets
 * along with the window that owns them.
 */
#include "mainwindow.h"

#include <QCoreApplication>
#include <QMenuBar>
#include <QMetaObject>
#include <QStatusBar>

void Ui_MainWindow::setupUi(QMainWindow* window)
{
    // A name the caller gave the window earlier is kept.
    if (window->objectName().isEmpty())
        window->setObjectName("MainWindow");
    window->resize(800, 600);
    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    menubar->setGeometry(QRect(0, 0, 800, 22));
    window->setMenuBar(menubar);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName("statusbar");
    window->setStatusBar(statusbar);
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow", nullptr));
    // Stays last: it matches slots to child objects by name, so the children must exist and be
    // named.
    QMetaObject::connectSlotsByName(window);
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow)
{
    ui->setupUi(this);
}

MainWindow::~MainWindow()
{
    delete ui;
}
