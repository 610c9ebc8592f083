// The tab of a high-voltage bias source: for each of its (at most two) channels the allowed
// range, a set-point and the measured voltage and current, polled once a second while the tab
// is visible. Apply sends the set-points; editing a field alone sends nothing.
//
// Everything runs on the GUI thread, the device calls included (eight short reads per poll).
#pragma once

#include "devview.h"

class QTimer;
class QToolButton;
class Ui_DevViewHvSource;

namespace zv {
class IDevKilovolt;
}

namespace PluginDevhelm {

class QZarvoMenu;

class DevViewHvSource : public DevView
{
    Q_OBJECT
public:
    // Reads the senses and the ranges once, enables Source 1 only, starts the 1 s poll; a
    // device with fewer than two channels shows Source 1 only.
    DevViewHvSource(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    ~DevViewHvSource() override;

    int deviceClass() const override;
    // Stops the view talking to the device: later polls and Apply clicks do nothing.
    void onExit() override;
    // The view holds no settings, and saving must not stop it as the exit does.
    void saveForNextStart() override;
    QString fullName() const override;
    QString devName() const override;
    void setViewMenuBar(QMenuBar* bar) override;
    QMenuBar* viewMenuBar() override;
    QWidget* widget() override;
    zv::IDev* getDev() override;
    void enableUndocking(bool on) override;

    // The sense labels of both channels (voltage truncated to whole volts, current in uA).
    void refreshSense();
    // The radio-button texts and the set-point ranges from the device's limits.
    void getRanges();
    // Each group is editable exactly while its radio button is checked.
    void enableGUI();

    Ui_DevViewHvSource* form() const { return ui; }
    bool isStopped() const { return stopped; }

signals:
    void sigReconnect(QWidget* widget);

public slots:
    void onTimer();
    void on_rbSource1_clicked();
    void on_rbSource2_clicked();
    void on_sbVoltage1_editingFinished();
    void on_sbVoltage2_editingFinished();
    void on_pbApply_clicked();
    void on_acUndock_triggered();
    void on_acDock_triggered();
    void on_acExit_triggered();

private:
    Ui_DevViewHvSource* ui;
    zv::IDevKilovolt* dev;
    zv::IZarvo* zarvo;
    QTimer* timer = nullptr;
    QToolButton* appButton = nullptr;
    QZarvoMenu* zarvoMenu = nullptr;
    bool stopped = false;
};

} // namespace PluginDevhelm
