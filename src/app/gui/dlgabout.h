// The about box: program name, version with build, build date, the maker's notice and link.
#pragma once

#include <QDialog>

namespace Ui {
class DlgAbout;
}

class DlgAbout : public QDialog {
    Q_OBJECT

public:
    // The second and third texts are accepted and not shown.
    DlgAbout(QWidget* parent, const QString& version, const QString& text2, const QString& text3,
             const QString& buildNumber, const QString& date);
    ~DlgAbout() override;

    // The version and date lines as shown.
    QString versionLine() const;
    QString dateLine() const;

private slots:
    void on_pushButton_clicked();

private:
    Ui::DlgAbout* ui;
};
