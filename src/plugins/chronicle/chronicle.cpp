#include "chronicle.h"

#include <QCoreApplication>
#include <QUrl>

#include "logsender.h"
#include "mainwindow.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginChronicle {

QString uploadUrl(zv::IZarvo* core)
{
    if (!core)
        return {};
    zv::ISettings* settings = core->createPluginSettings("chronicle", nullptr, ZV_STGTYPE_INI);
    if (!settings)
        return {};
    settings->load();
    zv::String value;
    settings->getStringStr("Settings", "LogUploadUrl", "", &value);
    settings->destroy();
    const QString text = QString::fromUtf8(value.get() ? value.get() : "").trimmed();
    if (text.isEmpty()) {
        core->logMsg("chronicle", 0, "No log upload address: LogUploadUrl is not set in chronicle.ini");
        return {};
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        core->logMsg("chronicle", 0, "Invalid log upload address \"%s\" in chronicle.ini (an http or https URL is needed)",
                     text.toUtf8().constData());
        return {};
    }
    return text;
}

bool sendLogs(zv::IZarvo* core, bool showBox)
{
    if (!core)
        return false;
    LogSender sender;
    sender.core = core;
    const bool sent = sender.sendLogFiles(QString::fromUtf8(core->logsDir()), uploadUrl(core), showBox);
    if (!sent)
        core->logMsg("chronicle", 0, "Sending logs failed: %s", sender.lastError().toUtf8().constData());
    return sent;
}

Chronicle::~Chronicle()
{
    // At the process end the application object may be gone before this static object; a
    // widget must not be deleted then. While it exists, the window goes with the library.
    if (QCoreApplication::instance())
        delete mWindow;
}

int Chronicle::initialize(zv::IZarvo* core)
{
    mCore = core;
    return 0;
}

int Chronicle::onStart()
{
    if (!mCore)
        return 0;
    // Each goes five places before the end, so the three keep this order ahead of the items
    // that close the menu. A menu too short for that refuses the item; it is then missing.
    const auto self = reinterpret_cast<unsigned long long>(this);
    mCore->addMenuItem("chronicle", "Send Log Files", "", ZV_MENUFLAG_INSERT_AT_INDEX, -5, &Chronicle::onMenuItem, self,
                       nullptr);
    mCore->addMenuItem("chronicle", "Logs and Configs", "", ZV_MENUFLAG_INSERT_AT_INDEX, -5,
                       &Chronicle::onMenuItemWindow, self, nullptr);
    mCore->addMenuItem("chronicle", ZV_MENU_SEPARATOR, "", ZV_MENUFLAG_INSERT_AT_INDEX, -5, nullptr, 0, nullptr);
    return 0;
}

void Chronicle::onMenuItem(unsigned long long self)
{
    reinterpret_cast<Chronicle*>(self)->onMenu();
}

void Chronicle::onMenu()
{
    sendLogs(mCore);
}

void Chronicle::onMenuItemWindow(unsigned long long self)
{
    auto* p = reinterpret_cast<Chronicle*>(self);
    if (!p->mWindow)
        p->mWindow = new MainWindow(p->mCore);
    p->mWindow->showWindow();
}

} // namespace PluginChronicle
