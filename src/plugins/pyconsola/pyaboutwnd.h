// The About window of the scripting host: the logo and the versions it is given.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

struct Ui_PyAboutWnd
{
    QLabel* lbPyLogo;
    QLabel* lbPyconsolaVersion;
    QLabel* lbPyCoreVersion;
    QLabel* lbPyVersion;
    QLabel* lbPyExecutable;
    QPushButton* btnOk;
    void setupUi(QDialog* dialog);
};

class PyAboutWnd : public QDialog
{
    Q_OBJECT
public:
    explicit PyAboutWnd(QWidget* parent = nullptr);
    ~PyAboutWnd() override;

    void scriptingVersion(const QString& text);
    void pyCoreVersion(const QString& text);
    void pythonVersion(const QString& text);
    void pythonExecutable(const QString& text);
    Ui_PyAboutWnd* form() const { return ui; }

public Q_SLOTS:
    void onOk();

private:
    Ui_PyAboutWnd* ui;
};
