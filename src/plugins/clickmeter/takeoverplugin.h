// A plug-in that takes the application over with one window: made, initialised and shown on
// the GUI thread when the plug-in is initialised, ended when the core closes the plug-in.
// Header-only: the particle viewer and the live preview each compile their own copy.
//
// TWindow needs a constructor (QWidget* parent, zv::IZarvo*), initialize() and
// showView(bool).
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include "zv/IGUI.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"

template <class TWindow>
class TakeoverPlugin : public zv::IZvPlugin
{
public:
    // The texts must outlive the object (plug-ins give literals).
    TakeoverPlugin(const char* name, const char* description) : mName(name), mDescription(description) {}

    int initialize(zv::IZarvo* core) override
    {
        mCore = core;
        if (core && core->gui())
            core->gui()->runInGuiThread(&TakeoverPlugin::createView, reinterpret_cast<unsigned long long>(this), true);
        return 0;
    }
    int onStart() override { return 0; }
    // The window goes through deleteLater (the close that ended the application may still be
    // on the stack), flushed at once so that it is gone before the library can be unloaded.
    int onClose() override
    {
        if (!mWindow)
            return 0;
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            destroyView(reinterpret_cast<unsigned long long>(this));
        else if (mCore && mCore->gui())
            mCore->gui()->runInGuiThread(&TakeoverPlugin::destroyView, reinterpret_cast<unsigned long long>(this), true);
        return 0;
    }
    const char* name() const override { return mName; }
    const char* description() const override { return mDescription; }
    zv::IObject* privateInterface() override { return nullptr; }

    TWindow* window() const { return mWindow.data(); }

private:
    static void createView(unsigned long long user)
    {
        auto* self = reinterpret_cast<TakeoverPlugin*>(user);
        auto* window = new TWindow(nullptr, self->mCore);
        self->mWindow = window;
        window->initialize();
        window->showView(true);
    }
    static void destroyView(unsigned long long user)
    {
        auto* self = reinterpret_cast<TakeoverPlugin*>(user);
        QPointer<TWindow> window = self->mWindow;
        self->mWindow = nullptr;
        if (!window)
            return;
        window->deleteLater();
        QCoreApplication::sendPostedEvents(window, QEvent::DeferredDelete);
    }

    const char* mName;
    const char* mDescription;
    zv::IZarvo* mCore = nullptr;
    QPointer<TWindow> mWindow;
};
