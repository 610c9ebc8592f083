// The controller's file operations behind the device view's actions: the device's
// configuration files and its factory configuration. Data and pixel-configuration files are
// refused with -1026 until their dialogs exist.
#include <QCoreApplication>
#include <QPointer>
#include <QProgressDialog>

#include "devctrlmpx.h"
#include "qtutils.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace PluginDevhelm {

namespace {

void notOffered(zv::IZarvo* zarvo, const char* what)
{
    if (zarvo)
        zarvo->logMsg("devhelm", 0, "%s is not supported yet (%d).", what, ZV_ERR_NOT_SUPPORTED);
}

} // namespace

int DevCtrlMpx::loadConfig(const char* path)
{
    if (!mDev || !path)
        return ZV_ERR_INVALID_ARG;
    return mDev->loadConfigFromFile(path);
}

int DevCtrlMpx::saveConfig(const char* path)
{
    if (!mDev || !path)
        return ZV_ERR_INVALID_ARG;
    return mDev->saveConfigToFile(path);
}

void DevCtrlMpx::loadFactoryCfg()
{
    if (!mDev || mProgressDialog)
        return;
    mProgressDialog = new QProgressDialog("Loading factory config...", QString(), 0, 0);
    mProgressDialog->setWindowModality(Qt::ApplicationModal);
    mProgressDialog->setMinimumDuration(1000);
    mProgressDialog->setCancelButton(nullptr);
    zv::IDevMpx* device = mDev;
    QPointer<DevCtrlMpx> self(this);
    // The result comes back through the application object, on the GUI thread, where the
    // guard tells whether the controller still exists.
    const int started = createThread([device, self]() {
        const int result = device->loadFactoryConfig();
        const QString text = result != 0 ? QString::fromStdString(device->lastError()) : QString();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, result, text]() {
            if (self)
                self->onProgressDialogFinished(result, text);
        });
    });
    if (started != 0)
        onProgressDialogFinished(started, "Cannot start loading the factory config.");
}

void DevCtrlMpx::loadFiles(QList<QString>) { notOffered(mZarvo, "Loading frame files"); }
void DevCtrlMpx::saveAcqData() { notOffered(mZarvo, "Saving the acquired data"); }
void DevCtrlMpx::saveCurrentFrame() { notOffered(mZarvo, "Saving the current frame"); }
void DevCtrlMpx::saveAllFrames() { notOffered(mZarvo, "Saving all frames"); }
void DevCtrlMpx::savePixCfg() { notOffered(mZarvo, "Saving the pixel configuration"); }
void DevCtrlMpx::openPixCfg() { notOffered(mZarvo, "Opening a pixel configuration"); }

} // namespace PluginDevhelm
