/*
 * Fills and shows a form-built splash window whose labels are the only store of its texts, so the
 * getters read back what the setters displayed.
 */
#include "splash.h"

#include "ui_splash.h"

Splash::Splash(QWidget* parent) : QWidget(parent), ui(new Ui::Splash)
{
    ui->setupUi(this);
    setWindowFlags(Qt::SplashScreen | Qt::WindowStaysOnTopHint);
}

Splash::~Splash()
{
    delete ui;
}

void Splash::showSplash(bool show)
{
    mShown = show;
    setVisible(show);
}

void Splash::enableOnTop(bool on)
{
    // Tests the recorded wish, not isVisible(): after a false call has hidden the window, a true
    // call must still pass.
    if (!mShown)
        return;
    if (on) {
        setWindowFlags(Qt::SplashScreen | Qt::WindowStaysOnTopHint);
        show();
    } else {
        setWindowFlags(Qt::SplashScreen);
    }
}

void Splash::setText(const QString& text)
{
    ui->lText->setText(text);
}

void Splash::setVersion(const QString& version)
{
    ui->lVersion->setText(QStringLiteral("Version: ") + version);
}

void Splash::setBuild(const QString& build)
{
    ui->lBuild->setText(build.isEmpty() ? QString() : QStringLiteral("Build: ") + build);
}

QString Splash::text() const
{
    return ui->lText->text();
}

QString Splash::version() const
{
    // Includes the prefix: setVersion("2.1") makes this return "Version: 2.1".
    return ui->lVersion->text();
}

QString Splash::build() const
{
    return ui->lBuild->text();
}
