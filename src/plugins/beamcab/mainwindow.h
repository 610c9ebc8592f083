// The X-ray box panel: jogs the cabinet's four motors (found among the core's motors by their
// names) with the buttons around the cabinet picture or with keys anywhere in the
// application, drives the first X-ray source (voltage, current, on and off), and shows the
// motor positions and the tube's monitored voltage and current every second.
//
// A typed voltage or current that is not a finite number never reaches the source; one the
// source refuses is shown with the source's reason. In both cases the status bar says so,
// the edit goes back to the value the source last took, and nothing else happens.
//
// A jog is a long relative move that the release of its button or key stops. GUI thread
// only, except the device-removal listener, which runs on the thread that removes the device
// and only drops the device's pointer (under mDevLock, which every device call holds).
#pragma once

#include <QMainWindow>

#include <map>
#include <mutex>
#include <set>
#include <string>

class QLineEdit;
class QTimer;

namespace zv {
class IDev;
class IDevMotor;
class IDevXray;
class IZarvo;
} // namespace zv

namespace PluginBeamcab {

class Ui_MainWindow;

// The motors by role.
inline constexpr const char* MOTOR_XRAY = "Rtg - Z";
inline constexpr const char* MOTOR_SAMPLE_X = "X axis";
inline constexpr const char* MOTOR_SAMPLE_Y = "Y axis";
inline constexpr const char* MOTOR_DETECTOR = "Det - Z";
// How far one jog goes unless its release stops it.
inline constexpr double JOG_DISTANCE = 1000.0;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core);
    ~MainWindow() override;

    // Reads the core's motors and X-ray sources once.
    void initMotorsAndXray();
    // Starts a jog of the named motor unless it is missing or already running.
    void moveMotor(const char* name, bool positive);
    // Stops the named motor; null: every stored motor.
    void stopMotor(const char* name);
    // Sees every event of the application; consumes none.
    bool eventFilter(QObject* object, QEvent* event) override;

    Ui_MainWindow* ui;
    zv::IZarvo* core;
    std::map<std::string, zv::IDevMotor*> motors;
    zv::IDevXray* xray = nullptr;
    int lastKey = 0;
    bool keyDown = false;
    QTimer* timer;

public slots:
    void onRefresh();
    void on_btXrayUp_pressed();
    void on_btXrayUp_released();
    void on_btXrayDown_pressed();
    void on_btXrayDown_released();
    void on_btSampleFront_pressed();
    void on_btSampleFront_released();
    void on_btSampleBack_pressed();
    void on_btSampleBack_released();
    void on_btSampleLeft_pressed();
    void on_btSampleLeft_released();
    void on_btSampleRight_pressed();
    void on_btSampleRight_released();
    void on_btDetUp_pressed();
    void on_btDetUp_released();
    void on_btDetDown_pressed();
    void on_btDetDown_released();
    void on_btXrayOnOff_clicked();
    void on_edXrayV_editingFinished();
    void on_edXrayI_editingFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static void onDeviceRemoved(long value, long user);
    void forgetDevice(zv::IDev* device);
    // Ends whatever jog is running (a release that will not come): every stored motor stops
    // and the held key counts as released.
    void endJogs();
    void keyPressed(int key);
    void keyReleased(int key);
    // Hands the edit's value to the source as its voltage (else its current), or refuses it.
    void setPointEdited(QLineEdit* edit, bool voltage);

    // Guards the device pointers against their removal on another thread.
    mutable std::recursive_mutex mDevLock;
    // The motors whose jog was started and not stopped yet.
    std::set<std::string> mJogs;
    bool mListening = false;
    // What each edit showed when the source last took its value (at first the form's text);
    // a refused entry puts it back.
    QString mVoltageText, mCurrentText;
};

} // namespace PluginBeamcab
