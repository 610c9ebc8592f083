#include "dlgabout.h"

#include "ui_dlgabout.h"

DlgAbout::DlgAbout(QWidget* parent, const QString& version, const QString&, const QString&,
                   const QString& buildNumber, const QString& date)
    : QDialog(parent), ui(new Ui::DlgAbout)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("About"));
    ui->lLink->setOpenExternalLinks(true);
    ui->lVersion->setText(QStringLiteral("Version %1 (Build %2)").arg(version, buildNumber));
    ui->lDate->setText(QStringLiteral("Build Date: %1").arg(date));
}

DlgAbout::~DlgAbout()
{
    delete ui;
}

QString DlgAbout::versionLine() const
{
    return ui->lVersion->text();
}

QString DlgAbout::dateLine() const
{
    return ui->lDate->text();
}

void DlgAbout::on_pushButton_clicked()
{
    close();
}
