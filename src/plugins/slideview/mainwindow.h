// The frame viewer's window: folders, the data files of a folder (or of dropped paths), the
// frames of the current file, the frame panel with its sub-frame tabs and the Timepix3 slice
// selector, and the metadata table. Frames load and files convert on detached worker
// threads, one at a time; while one runs the window is busy and drops the user's choices.
// GUI thread only.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QVariant>

#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

class QFileSystemModel;
class QLabel;
class QProgressBar;
class QTimer;

namespace Slideview {

class Ui_MainWindow;
class FilesModel;
class FramesModel;
class MetaDataModel;
class FrameLoader;
class FileConverter;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(zv::IZarvo* core, QWidget* parent = nullptr);
    ~MainWindow() override;

    QStringList nameFilters();
    void setCurrentDirectory(const QString& path, bool select);
    void setCurrentFileList(const QStringList& paths, bool select);
    void setCurrentFile(const QString& path, bool select);
    void setCurrentFrameId(const QVariant& id, bool select, bool updateSelector, bool force);
    void loadCurrentFrame();
    void showCurrentFrame();
    void showSubFrame(zv::IMpxFrame* subFrame);
    void clearCurrentFrame();
    void clearFrame();
    void enableControls();
    void alertDialog(const QString& text, QMessageBox::Icon icon);
    bool questionDialog(const QString& text, QMessageBox::Icon icon);

    bool isBusy() const { return frameLoader || fileConverter; }

    // How worker threads are started; replaceable so that a failing start can be shown.
    static int (*startThread)(ThreadWrapper::ThreadFunc function, void* argument);
    // How long the window's end waits for a running worker, in milliseconds.
    static constexpr int kWorkerWaitMs = 10000;

public slots:
    void on_actionSaveAs_triggered();
    void on_actionConvertToT3PA_triggered();
    void on_actionClose_triggered();
    void when_tvFolders_currentChanged(const QModelIndex& index, const QModelIndex& previous);
    void when_lvFiles_currentChanged(const QModelIndex& index, const QModelIndex& previous);
    void when_tvFrames_currentChanged(const QModelIndex& index, const QModelIndex& previous);
    void when_wgtParamsSelector_frameChanged(const QVariant& params);
    void when_wgtSubframeSelector_subFrameChanged(int index);
    void when_mpxFrame_dropFiles(const QStringList& files);
    void when_frameLoader_started();
    void when_frameLoader_finished();
    void when_loadingTimer_timeout();
    void when_fileConverter_started();
    void when_fileConverter_finished(bool success);
    void when_fileConverter_progress(int percentage);

public:
    Ui_MainWindow* ui = nullptr;
    zv::IZarvo* core = nullptr;
    QFileSystemModel* foldersModel = nullptr;
    FilesModel* filesModel = nullptr;
    FramesModel* framesModel = nullptr;
    MetaDataModel* metaDataModel = nullptr;
    QString currentDirectory;
    QString currentFile;
    QVariant currentFrameId;
    zv::IFileType* currentFileType = nullptr;
    zv::IMpxFrame* currentFrame = nullptr;
    zv::PtrList<zv::IMpxFrame*> subFrames;
    FrameLoader* frameLoader = nullptr;
    FileConverter* fileConverter = nullptr;
    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QTimer* loadingTimer = nullptr;
    bool changingDirectory = false;
    bool changingFile = false;
    bool changingFrame = false;
    // Set while the folders model removes rows.
    bool foldersRemoving = false;

private:
    uint32_t currentFileTypeId() const;
    template <typename Frame>
    void showPixels(Frame* frame);
    void threadNotStarted();
};

} // namespace Slideview
