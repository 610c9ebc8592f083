// "Logs and Configs Manager": the logs (one level of sub-folders) with a view of any size,
// and the INI files of the application-data folder with an editor that saves them.
#pragma once

#include <QMainWindow>
#include <QString>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;
class QTabWidget;
class QFileTextEdit;

namespace zv {
class IZarvo;
}

namespace PluginChronicle {

class Ui_MainWindow {
public:
    QWidget* centralwidget;
    QGridLayout* gridCentral;
    QTabWidget* tabWidget;
    QWidget* tabLogs;
    QGridLayout* gridLogs;
    QLabel* lbLogs;
    QLabel* lbLog;
    QListWidget* lwLogs;
    QHBoxLayout* logPair;
    QFileTextEdit* teLog;
    QScrollBar* verticalScrollBar;
    QPushButton* btSendLogFiles;
    QPushButton* btRefresh;
    QWidget* tabConfigs;
    QGridLayout* gridConfigs;
    QLabel* lbConfigs;
    QLabel* lbConfig;
    QListWidget* lwConfigs;
    QPlainTextEdit* teConfig;
    QPushButton* btSave;
    QMenuBar* menubar;
    void setupUi(QMainWindow* window);
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(zv::IZarvo* core, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Attaches the scroll bar to the log view, shows the window and reads both lists again.
    void showWindow();
    void listLogFiles();
    void listConfigFiles();
    void loadConfigFile(const QString& path);
    bool saveConfigFile(const QString& path);
    Ui_MainWindow* form() const { return ui; }
    // The configuration file being edited; empty until one is chosen (or when the chosen one
    // could not be read, so that an empty editor never overwrites it).
    QString configPath() const { return mConfigPath; }

public slots:
    void on_lwLogs_currentRowChanged(int row);
    void on_btRefresh_clicked();
    void on_btSendLogFiles_clicked();
    void on_lwConfigs_currentRowChanged(int row);
    void on_btSave_clicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Ui_MainWindow* ui;
    zv::IZarvo* mCore;
    QString mConfigPath;
};

} // namespace PluginChronicle
