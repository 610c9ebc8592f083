// The built-in main window form: an empty main window with a central widget, a menu bar and
// a status bar.
#pragma once

#include <QMainWindow>

class QMenuBar;
class QStatusBar;

class Ui_MainWindow
{
public:
    QWidget* centralwidget = nullptr;
    QMenuBar* menubar = nullptr;
    QStatusBar* statusbar = nullptr;

    void setupUi(QMainWindow* window);
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

private:
    Ui_MainWindow* ui;
};
