// Screenshot of the widget kit for a person to look at: a side tab widget whose page holds a
// parameter browser over a device-like parameter list, a tool window and the panel status
// bar with two badges and a progress bar. Usage: qtkit_shots <picture.png> (under an X server);
// an enlarged picture of the status bar goes beside it.
#include "qfancystatusbar.h"
#include "qfancytabwidget.h"
#include "qfancytoolwindow.h"
#include "qparamsbrowser.h"
#include "qsmallwidgets.h"

#include "params/parammgr.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The circle covers pixels 6 to 42 of the 48 pixel square, so the 2 pixel outline, which reaches
// one pixel further out, is not cut off at the edge.
QIcon roundIcon(const QColor& colour)
{
    QPixmap pixmap(48, 48);
    // A new QPixmap has undefined contents. The transparent fill comes before any drawing and lets
    // the tab's background show around the circle.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(QPen(colour.darker(150), 2));
    p.drawEllipse(6, 6, 36, 36);
    return QIcon(pixmap);
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication removes the options it knows from argc and argv, so argv[1] is read only after
    // this.
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("qtkit.png");

    // The browser below gets the address of this list. Declared before the tabs, the list is
    // destroyed after them and so outlives the browser.
    zv::ParamMgr params;
    params.createDouble("BiasVolts", "Sensor bias in volts", 100.0, nullptr, 0, 0);
    // 4000000000 is above 2147483647, the signed 32-bit maximum, so the picture shows that the row
    // does not wrap to a negative number.
    params.createU32("Threshold", "Threshold DAC (> 1000 is noisy)", 4000000000u, nullptr, 0, 0);
    params.createI64("TimestampOffset", "", -1234567890123LL, nullptr, 0, 0);
    params.createU64("ClockTicks", "Ticks since start", 18446744073709551615ull, nullptr, 0, 0);
    params.createBOOL("TriggerEnabled", "External trigger", 1, nullptr, 0, 0);
    params.createString("Firmware", "Firmware version", "v4.2 = latest", nullptr, 0, ZV_PAR_READONLY);
    params.createByte("ReadoutSpeed", "", 3, nullptr, 0, 0);
    params.createFloat("Temperature", "Chip temperature < 60 C", 41.5f, nullptr, 0, ZV_PAR_READONLY);
    zv::IParam* mode = params.createU32("Mode", "Counting mode", 1, nullptr, 0, ZV_PAR_HAS_ALIASES);
    // The aliases are added before setParams, so the list is complete when the rows are built.
    mode->addAliasValue("Counting", 1);
    mode->addAliasValue("ToT", 2);
    mode->addAliasValue("ToA", 3);

    QFancyTabWidget tabs;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* browser = new QParamsBrowser;
    browser->setParams(&params);
    browser->setColumnWidth(0, 170);
    browser->setColumnWidth(1, 190);
    // The stretch of 1 gives the browser all spare height; the widgets below it have a stretch of
    // 0.
    layout->addWidget(browser, 1);
    auto* messages = new QFancyToolWindow(QStringLiteral("Messages"),
                                          new QLabel(QStringLiteral("  Acquisition finished: 10 frames")), true);
    messages->setMinimumHeight(70);
    layout->addWidget(messages);
    auto* log = new QFancyToolWindow(QStringLiteral("Log"), new QLabel(QStringLiteral("log")), false);
    layout->addWidget(log);
    auto* status = new QFancyStatusBar;
    status->addButton(1, QStringLiteral("Messages"), messages);
    status->addButton(2, QStringLiteral("Log"), log);
    auto* progress = new QFancyProgressBar;
    progress->setValue(60);
    status->addPermanentWidget(progress);
    layout->addWidget(status);

    tabs.addTab(page, roundIcon(QColor(80, 160, 230)), QStringLiteral("Timepix3"));
    tabs.addTab(new QLabel(QStringLiteral("motor")), roundIcon(QColor(230, 160, 60)), QStringLiteral("Motor"));
    tabs.addTab(new QLabel(QStringLiteral("bias")), roundIcon(QColor(120, 200, 90)), QStringLiteral("Bias"));
    tabs.setTabEnabled(2, false);
    // Adding tabs selects none of them, so the page has to be chosen before the picture is taken.
    tabs.setCurrentIndex(0);
    status->buttons[0]->setChecked(true);
    status->setButtonBadgeNumber(0, 3);
    status->setButtonBadgeNumber(1, 12);
    tabs.resize(760, 520);
    tabs.show();
    if (!QTest::qWaitForWindowExposed(&tabs))
        return 1;
    // Runs the event loop a little longer, so that pending layout and paint events are handled
    // before grabbing.
    QTest::qWait(200);
    // The status bar once more, enlarged, for its small details.
    const QPixmap bar = status->grab();
    // For example, "out/kit.png" gives "out/kit_statusbar.png".
    QString zoomed = out;
    zoomed.replace(QStringLiteral(".png"), QStringLiteral("_statusbar.png"));
    bar.scaled(bar.size() * 2).save(zoomed);
    // The exit code depends on the main picture alone; the result of saving the enlarged one is
    // not looked at.
    return tabs.grab().save(out) ? 0 : 1;
}
