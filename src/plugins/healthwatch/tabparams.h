// The "Parameters" tab of the device monitor: the device's parameter list in the parameter
// browser, refreshed on demand or every second while "Auto refresh parameters" is ticked and
// the tab is in front; a second browser for registers that no device fills yet; and the log
// dialog behind the (hidden) "Open log" button.
#pragma once

#include <QDialog>
#include <QWidget>

class QCheckBox;
class QParamsBrowser;
class QPushButton;
class QTextEdit;
class QTimer;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginHealthwatch {

struct DeviceLink;

class LogWindow : public QDialog
{
    Q_OBJECT
public:
    explicit LogWindow(QWidget* parent);

    QTextEdit* text;
};

class TabParams : public QWidget
{
    Q_OBJECT
public:
    TabParams(QWidget* parent, zv::IDev* device, zv::IZarvo* core);
    ~TabParams() override;

    void setupUI();
    // Gives the browser the device's parameter list once; nothing without one.
    void setupParamBrowser();
    // GUI thread, the device going away: the rows stay as last shown, nothing refreshes them.
    void detachDevice();
    // Whether the device can be read now (not removed, not acquiring); the caller holds the
    // link.
    bool deviceReadable();

    zv::IZarvo* core;
    zv::IDev* device;
    // The window's hold on the device (null: none, as for a tab on its own).
    struct DeviceLink* link = nullptr;
    QParamsBrowser* paramBrowser = nullptr;
    QParamsBrowser* regBrowser = nullptr;
    QCheckBox* chbAutoRefresh = nullptr;
    QTimer* timer;
    LogWindow* logWindow = nullptr;
    bool browserSetUp = false;
    QPushButton* btRefreshNow = nullptr;
    QPushButton* btOpenLog = nullptr;

public slots:
    void onTimer();
    void onAutoRefreshChanged(int state);
    void onRefreshNow();
    void onOpenLogWindow();
};

} // namespace PluginHealthwatch
