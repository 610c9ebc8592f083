/*
 * Runs the viewer's chain of choices: a folder fills the file list, a file selects a frames model,
 * a frame id starts a loader on a worker, and the finished frame fills the picture, the sub-frame
 * tabs and the metadata table. The setters raise a changing flag while they move the views, so the
 * selection handlers this triggers do not start the chain again. Workers report back through
 * queued signals, and the handlers of user choices return early while isBusy. The window owns
 * currentFrame and drops what refers to it before destroying it.
 */
#include "mainwindow.h"

#include "filesmodel.h"
#include "framesmodel.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "t3pixelfiles.h"
#include "t3slices.h"
#include "ui_mainwindow.h"
#include "windowend.h"

#include "outputnames.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <vector>

namespace Slideview {

// Loads and conversions both start their worker through this pointer; a nonzero result means that
// no thread was started.
int (*MainWindow::startThread)(ThreadWrapper::ThreadFunc, void*) = &ThreadWrapper::start;

namespace {

// A loader or converter is deleted only once its worker has left it: the finished signal
// reaches the window while the worker may still be returning from its emission.
template <typename Worker>
void deleteWhenReturned(Worker* worker)
{
    if (!worker)
        return;
    if (worker->hasReturned()) {
        worker->deleteLater();
        return;
    }
    // Looks again in 5 ms without blocking the GUI thread. The lambda holds the worker alone and
    // not the window, so it does not matter if the window is gone by then.
    QTimer::singleShot(5, [worker] { deleteWhenReturned(worker); });
}

// Waits, bounded, for a worker to leave its object; false when it is still running.
template <typename Worker>
bool waitForReturn(Worker* worker, int timeoutMs)
{
    // Sleeps without running the event loop, so queued signals are not delivered during the wait.
    // The worker is checked before the deadline: one that has already returned succeeds even with
    // a timeout of 0.
    QDeadlineTimer deadline(timeoutMs);
    while (!worker->hasReturned()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

bool isTimepix3Type(uint32_t id)
{
    return id == ZV_FTYPE_TPX3_PIXELS || id == ZV_FTYPE_TPX3_PIXELS_ASCII || id == ZV_FTYPE_TPX3_RAW_DATA;
}

} // namespace

MainWindow::MainWindow(zv::IZarvo* core, QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
    , core(core)
{
    foldersModel = new QFileSystemModel(this);
    filesModel = new FilesModel(this);
    metaDataModel = new MetaDataModel(this);
    statusLabel = new QLabel(this);
    progressBar = new QProgressBar(this);
    loadingTimer = new QTimer(this);
    loadingTimer->setSingleShot(true);
    ui->setupUi(this);

    foldersModel->setRootPath(QDir::rootPath());
    // The tree shows folders only; files appear in the list beside it.
    foldersModel->setFilter((foldersModel->filter() & ~QDir::Files) | QDir::NoDotAndDotDot);
    // When folders vanish from the tree (or a stale listing drops one for a moment) the view
    // moves its current row to a neighbour: that is no choice of the user's. Connected
    // before the view's own handlers, so the guard is up when the view moves.
    connect(foldersModel, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { foldersRemoving = true; });
    connect(foldersModel, &QAbstractItemModel::rowsRemoved, this, [this] { foldersRemoving = false; });
    connect(foldersModel, &QAbstractItemModel::modelAboutToBeReset, this, [this] { foldersRemoving = true; });
    connect(foldersModel, &QAbstractItemModel::modelReset, this, [this] { foldersRemoving = false; });
    ui->tvFolders->setModel(foldersModel);
    for (int column = 1; column < foldersModel->columnCount(); ++column)
        ui->tvFolders->hideColumn(column);

    filesModel->setNameFilters(nameFilters());
    ui->lvFiles->setModel(filesModel);
    ui->tblMetaData->setModel(metaDataModel);

    progressBar->hide();
    progressBar->setTextVisible(false);
    ui->statusBar->addWidget(statusLabel, 3);
    ui->statusBar->addWidget(progressBar, 1);

    // The selection models are created by setModel, so these connections have to follow the
    // setModel calls above.
    connect(ui->tvFolders->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &MainWindow::when_tvFolders_currentChanged);
    connect(ui->lvFiles->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &MainWindow::when_lvFiles_currentChanged);
    connect(ui->mfpFrame->mFrame, &QMpxFrame::dropFiles, this, &MainWindow::when_mpxFrame_dropFiles);
    connect(ui->wgtParamsSelector, &QTpx3Selector::frameChanged, this,
            &MainWindow::when_wgtParamsSelector_frameChanged);
    connect(ui->wgtSubframeSelector, &QSubframeSelector::subFrameChanged, this,
            &MainWindow::when_wgtSubframeSelector_subFrameChanged);
    connect(loadingTimer, &QTimer::timeout, this, &MainWindow::when_loadingTimer_timeout);
    enableControls();
}

MainWindow::~MainWindow()
{
    loadingTimer->stop();
    // A worker still running must not reach this window: stop it and wait for it (bounded).
    // One that does not return in time keeps its object, which is then never deleted.
    if (fileConverter) {
        // Cut off before the abort, so that nothing the worker emits from here on is addressed to
        // this window.
        disconnect(fileConverter, nullptr, this, nullptr);
        fileConverter->abort();
        if (waitForReturn(fileConverter, kWorkerWaitMs))
            delete fileConverter;
        fileConverter = nullptr;
    }
    if (frameLoader) {
        disconnect(frameLoader, nullptr, this, nullptr);
        frameLoader->abort();
        if (waitForReturn(frameLoader, kWorkerWaitMs)) {
            // A frame still held by the loader was not taken over by when_frameLoader_finished, so
            // it is released here.
            if (frameLoader->mFrame)
                frameLoader->mFrame->destroy();
            delete frameLoader;
        }
        frameLoader = nullptr;
    }
    // The metadata model and the sub-frame list let go of the frame before it is destroyed.
    metaDataModel->setFrame(nullptr);
    subFrames.clear();
    if (currentFrame)
        currentFrame->destroy();
    currentFrame = nullptr;
    // Qt's setModel leaves the view's previous selection model alive, so it is fetched first and
    // deleted by hand. The frames model was created without a parent and needs the same.
    QItemSelectionModel* frameSelection = ui->tvFrames->selectionModel();
    ui->tvFrames->setModel(nullptr);
    delete frameSelection;
    delete framesModel;
    framesModel = nullptr;
    delete ui;
}

// 0 stands for no known type, so enableControls can compare ids without testing the pointer.
uint32_t MainWindow::currentFileTypeId() const
{
    return currentFileType ? currentFileType->id() : 0;
}

// One pattern per file type the data manager knows, such as "*.h5" for the extension "h5"; empty
// without a data manager.
QStringList MainWindow::nameFilters()
{
    QStringList patterns;
    zv::IDataMgr* mgr = core ? core->dataMgr() : nullptr;
    if (!mgr)
        return patterns;
    zv::PtrList<zv::IFileType*> types;
    mgr->fileTypesList(&types);
    for (zv::IFileType* type : types.vect())
        if (type)
            patterns << QStringLiteral("*.%1").arg(QString::fromUtf8(type->extension()));
    return patterns;
}

void MainWindow::setCurrentDirectory(const QString& path, bool select)
{
    if (path == currentDirectory)
        return;
    // Moving the tree's current row calls when_tvFolders_currentChanged at once; the flag makes it
    // return without listing the folder a second time.
    changingDirectory = true;
    currentDirectory = path;
    filesModel->setDirectory(path);
    if (select)
        ui->tvFolders->setCurrentIndex(foldersModel->index(path, 0));
    changingDirectory = false;
}

void MainWindow::setCurrentFileList(const QStringList& paths, bool select)
{
    changingDirectory = true;
    // A list of files belongs to no folder. With the name cleared, choosing the former folder
    // again is not mistaken for no change.
    currentDirectory.clear();
    filesModel->setFileNames(paths);
    if (select)
        ui->tvFolders->setCurrentIndex(QModelIndex());
    changingDirectory = false;
}

// Replaces the frames model and shows the new file's first frame. The new model is filled before
// the view gets it, and the old one is deleted only after the view has let go of it. Pass select
// as false when the file list itself made the choice.
void MainWindow::setCurrentFile(const QString& path, bool select)
{
    if (path == currentFile)
        return;
    changingFile = true;
    currentFile = path;
    statusLabel->setText(path);
    FramesModel* oldModel = framesModel;
    FramesModel* model = nullptr;
    zv::IDataMgr* mgr = core ? core->dataMgr() : nullptr;
    if (!path.isEmpty() && mgr) {
        const QByteArray name = path.toUtf8();
        // The type is kept even if no frames model fits the file, since the loader choice and the
        // convert action depend on it.
        currentFileType = mgr->fileTypeFromFileName(name.constData());
        if (currentFileType) {
            const uint32_t id = currentFileType->id();
            // HDF5 is recognised by its extension, not by a type id; loadCurrentFrame and
            // on_actionSaveAs_triggered make the same test.
            if (QString::fromUtf8(currentFileType->extension()) == QLatin1String("h5"))
                model = new HDF5FramesModel(core);
            else if (isTimepix3Type(id))
                model = new T3FramesModel(core);
            else if (mgr->isFrameFile(name.constData()))
                model = new DefaultFramesModel(core);
        }
        if (model)
            model->setFileName(path);
    } else {
        currentFileType = nullptr;
    }
    framesModel = model;
    QItemSelectionModel* oldSelection = ui->tvFrames->selectionModel();
    ui->tvFrames->setModel(model);
    // Each setModel creates a fresh selection model, so the connection has to be made anew for
    // each file.
    if (model)
        connect(ui->tvFrames->selectionModel(), &QItemSelectionModel::currentChanged, this,
                &MainWindow::when_tvFrames_currentChanged);
    // The old selection model is not deleted by Qt's setModel. The comparison keeps the one in use
    // from being deleted.
    if (oldSelection && oldSelection != ui->tvFrames->selectionModel())
        delete oldSelection;
    delete oldModel;
    if (select)
        ui->lvFiles->setCurrentIndex(filesModel->index(path));
    if (framesModel)
        setCurrentFrameId(framesModel->firstFrame(), true, true, true);
    else
        setCurrentFrameId(QVariant(), true, true, false);
    changingFile = false;
}

// The one way to change the shown frame. The flags keep a choice from being written back to where
// it came from: the frame list passes select as false, the parameter selector passes
// updateSelector as false. Loading only starts here; the frame arrives later in
// when_frameLoader_finished.
void MainWindow::setCurrentFrameId(const QVariant& id, bool select, bool updateSelector, bool force)
{
    if (!force && id == currentFrameId)
        return;
    // Stops when_tvFrames_currentChanged and when_wgtParamsSelector_frameChanged from taking the
    // updates below as new choices.
    changingFrame = true;
    currentFrameId = id;
    if (select && framesModel)
        ui->tvFrames->setCurrentIndex(framesModel->index(id));
    T3Params params;
    // Only an id that t3ParamsOf accepts reaches the selector; for other ids its values stay as
    // they are.
    if (updateSelector && t3ParamsOf(id, params)) {
        ui->wgtParamsSelector->setStart(params.start);
        ui->wgtParamsSelector->setDuration(params.duration);
        ui->wgtParamsSelector->setMode(params.mode);
    }
    if (id.isNull())
        clearCurrentFrame();
    else
        loadCurrentFrame();
    changingFrame = false;
}

// Starts one load for currentFrameId and returns without waiting. The shown frame stays on screen
// until the new one is ready.
void MainWindow::loadCurrentFrame()
{
    if (!currentFileType || currentFrameId.isNull() || isBusy())
        return;
    zv::IDataMgr* mgr = core ? core->dataMgr() : nullptr;
    FrameLoader* loader = nullptr;
    switch (currentFileType->id()) {
    case ZV_FTYPE_TPX3_PIXELS: loader = T3Loader::createT3P(mgr, currentFile, currentFrameId); break;
    case ZV_FTYPE_TPX3_PIXELS_ASCII: loader = T3Loader::createT3PA(mgr, currentFile, currentFrameId); break;
    case ZV_FTYPE_TPX3_RAW_DATA: loader = T3Loader::createT3R(mgr, currentFile, currentFrameId); break;
    case ZV_FTYPE_CLUSTER_LOG: loader = ClusterLogLoader::create(mgr, currentFile, currentFrameId); break;
    default:
        if (QString::fromUtf8(currentFileType->extension()) == QLatin1String("h5"))
            loader = HDF5Loader::create(mgr, currentFile, currentFrameId);
        else
            loader = DefaultLoader::create(mgr, currentFile, currentFrameId);
        break;
    }
    if (!loader)
        return;
    // Stored and connected before the thread starts, since a short load could emit finished at
    // once. The connections are queued because the signals come from the worker while the slots
    // touch widgets, which belong to the GUI thread.
    frameLoader = loader;
    connect(loader, &FrameLoader::started, this, &MainWindow::when_frameLoader_started, Qt::QueuedConnection);
    connect(loader, &FrameLoader::finished, this, &MainWindow::when_frameLoader_finished, Qt::QueuedConnection);
    if (startThread(&FrameLoader::invoke, loader) != 0) {
        frameLoader = nullptr;
        disconnect(loader, nullptr, this, nullptr);
        // No worker ever entered this loader, so its returned flag would stay false and
        // deleteWhenReturned would poll without end. It can be deleted directly.
        loader->deleteLater();
        threadNotStarted();
    }
}

// Shared end of a failed start of a load or a conversion. The caller has already cleared its
// worker pointer, so the controls are set for the idle state.
void MainWindow::threadNotStarted()
{
    loadingTimer->stop();
    progressBar->hide();
    statusLabel->setText(tr("Cannot start the worker thread"));
    enableControls();
}

void MainWindow::when_frameLoader_started()
{
    statusLabel->setText(tr("Loading frame…"));
    // A range of 0 to 0 makes the bar a moving busy sign, as a load reports no percentage.
    progressBar->setRange(0, 0);
    progressBar->show();
    // The controls are greyed only if the load is still running after 200 ms. A load of 50 ms
    // stops the timer first, so the window does not flicker when stepping through frames.
    loadingTimer->start(200);
}

void MainWindow::when_loadingTimer_timeout()
{
    loadingTimer->stop();
    enableControls();
}

// Takes the result over from the loader. The old frame is destroyed last, because the metadata
// model and the sub-frame list refer to it until showCurrentFrame or clearFrame has replaced them.
void MainWindow::when_frameLoader_finished()
{
    loadingTimer->stop();
    if (!frameLoader)
        return;
    zv::IMpxFrame* old = currentFrame;
    currentFrame = frameLoader->mFrame;
    // Ownership moves to the window: with the loader's pointer cleared, the frame has one owner.
    frameLoader->mFrame = nullptr;
    const QString failure = frameLoader->mFailure;
    deleteWhenReturned(frameLoader);
    // Cleared before the frame is shown, so the loader no longer counts as running when the
    // sub-frame tabs report a selection.
    frameLoader = nullptr;
    if (currentFrame)
        showCurrentFrame();
    else
        clearFrame();
    if (old)
        old->destroy();
    // A file that could not be read whole says where it ended until another load.
    statusLabel->setText(failure.isEmpty() ? currentFile : failure);
    progressBar->hide();
    enableControls();
}

// Hands the pixels to the panel in the frame's own element type, for frames and sub-frames alike.
// A frame type without a case, or a null buffer, leaves the previous picture standing.
template <typename Frame>
void MainWindow::showPixels(Frame* frame)
{
    const unsigned w = frame->width(), h = frame->height();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        if (short* p = frame->dataI16())
            ui->mfpFrame->setData(p, w, h);
        break;
    case ZV_FRAMETYPE_U32:
        if (unsigned int* p = frame->dataU32())
            ui->mfpFrame->setData(p, w, h);
        break;
    case ZV_FRAMETYPE_U64:
        // The cast picks the unsigned long long overload: on some platforms uint64_t is unsigned
        // long, a distinct type of the same size.
        if (auto* p = reinterpret_cast<unsigned long long*>(frame->dataU64()))
            ui->mfpFrame->setData(p, w, h);
        break;
    case ZV_FRAMETYPE_DOUBLE:
        if (double* p = frame->dataDouble())
            ui->mfpFrame->setData(p, w, h);
        break;
    default: break;
    }
}

// The frame's own pixels go first, so a sub-frame that gets selected while the tabs are filled is
// drawn over them and not under them. The tabs are cleared before subFrames is refilled.
void MainWindow::showCurrentFrame()
{
    if (!currentFrame)
        return;
    showPixels(currentFrame);
    subFrames.clear();
    ui->wgtSubframeSelector->clear();
    currentFrame->subFrameList(&subFrames);
    ui->wgtSubframeSelector->setSubFrames(&subFrames);
    metaDataModel->setFrame(currentFrame);
}

void MainWindow::showSubFrame(zv::IMpxFrame* subFrame)
{
    if (subFrame)
        showPixels(subFrame);
}

void MainWindow::when_wgtSubframeSelector_subFrameChanged(int index)
{
    // A tab bar reports -1 when no tab is current; ruling that out first makes the casts to
    // unsigned below correct.
    if (isBusy() || index < 0)
        return;
    if (uint32_t(index) < subFrames.size())
        showSubFrame(subFrames.get(uint32_t(index)));
}

// Blanks the picture with 256 x 256 zeros and empties the tabs and the table. It does not touch
// currentFrame, so it also serves a load that gave no frame.
void MainWindow::clearFrame()
{
    std::vector<int> zeros(256 * 256, 0);
    ui->mfpFrame->setData(zeros.data(), 256, 256);
    subFrames.clear();
    ui->wgtSubframeSelector->clear();
    metaDataModel->setFrame(nullptr);
}

void MainWindow::clearCurrentFrame()
{
    if (!currentFrame)
        return;
    // Clears first, so that the table and the sub-frame list are empty before the frame goes.
    clearFrame();
    currentFrame->destroy();
    currentFrame = nullptr;
    enableControls();
}

// Derives the state of the controls from three facts: busy or not, a frame or none, and the file
// type. Call it after changing any of them.
void MainWindow::enableControls()
{
    const bool idle = !isBusy();
    const bool shown = currentFrame != nullptr;
    const uint32_t id = currentFileTypeId();
    ui->actionClose->setEnabled(idle);
    ui->actionSaveAs->setEnabled(idle && shown);
    // Offered for the pixel and raw types only; the ASCII type is the conversion's target.
    ui->actionConvertToT3PA->setEnabled(idle && (id == ZV_FTYPE_TPX3_PIXELS || id == ZV_FTYPE_TPX3_RAW_DATA));
    ui->tvFolders->setEnabled(idle);
    ui->lvFiles->setEnabled(idle);
    ui->tvFrames->setEnabled(idle);
    ui->mfpFrame->setEnabled(idle);
    ui->tblMetaData->setEnabled(idle && shown);
    // The test of shown comes first, as it guards the call through currentFrame.
    ui->wgtSubframeSelector->setVisible(shown && currentFrame->subFrameCount() > 0);
    // isVisibleTo tells whether the widget would show with the window. isVisible would be false as
    // long as the window is not on screen, as during the constructor.
    ui->wgtSubframeSelector->setEnabled(idle && ui->wgtSubframeSelector->isVisibleTo(this));
    ui->wgtParamsSelector->setVisible(isTimepix3Type(id));
    ui->wgtParamsSelector->setEnabled(idle && ui->wgtParamsSelector->isVisibleTo(this));
}

void MainWindow::alertDialog(const QString& text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, windowTitle(), text, QMessageBox::Ok, this);
    // Runs an event loop until the box is closed, so callers cannot assume that the window's state
    // is the same afterwards.
    box.exec();
}

bool MainWindow::questionDialog(const QString& text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, windowTitle(), text, QMessageBox::Yes | QMessageBox::No, this);
    return box.exec() == QMessageBox::Yes;
}

// ---- the user's choices

void MainWindow::when_tvFolders_currentChanged(const QModelIndex& index, const QModelIndex&)
{
    if (isBusy() || changingDirectory || foldersRemoving)
        return;
    const QString path = foldersModel->data(index, QFileSystemModel::FilePathRole).toString();
    // An invalid index gives an empty path. That equals currentDirectory in list mode, so losing
    // the current folder there does not empty the file list.
    if (path == currentDirectory)
        return;
    changingDirectory = true;
    currentDirectory = path;
    filesModel->setDirectory(path);
    changingDirectory = false;
}

void MainWindow::when_lvFiles_currentChanged(const QModelIndex& index, const QModelIndex&)
{
    if (isBusy() || changingFile)
        return;
    // The list already stands on this row, hence no select.
    setCurrentFile(filesModel->data(index, Qt::UserRole + 2).toString(), false);
}

void MainWindow::when_tvFrames_currentChanged(const QModelIndex& index, const QModelIndex&)
{
    if (isBusy() || changingFrame || !framesModel)
        return;
    setCurrentFrameId(framesModel->data(index, FrameIdRole), false, true, false);
}

void MainWindow::when_wgtParamsSelector_frameChanged(const QVariant& params)
{
    if (isBusy() || changingFrame)
        return;
    // The parameters themselves are the frame id. The frame list follows them, but the selector is
    // not written back to, since the values come from it.
    setCurrentFrameId(params, true, false, false);
}

// One file opens its folder and then itself, one folder is opened, and several paths become a file
// list while the current file stays. A single path that is neither file nor folder is ignored.
void MainWindow::when_mpxFrame_dropFiles(const QStringList& files)
{
    if (isBusy() || files.isEmpty())
        return;
    if (files.size() == 1) {
        const QFileInfo info(files.first());
        if (info.isFile()) {
            const QString file = info.canonicalFilePath();
            // The folder comes first: setCurrentFile looks for the row by path and can find it
            // only once the folder is listed.
            setCurrentDirectory(QFileInfo(file).absolutePath(), true);
            setCurrentFile(file, true);
        } else if (info.isDir()) {
            setCurrentDirectory(info.canonicalFilePath(), true);
        }
        return;
    }
    setCurrentFileList(files, true);
}

void MainWindow::on_actionSaveAs_triggered()
{
    if (isBusy() || !currentFrame)
        return;
    QFileDialog dialog(this, tr("Save frame as…"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The dialog's own overwrite question is off because the code below asks a fitting one: append
    // for types that hold several frames, overwrite for the others.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters({tr("ASCII Frame (*.txt)"), tr("Zarvo Multi Frame (*.zmf)"), tr("HDF5 Data File (*.h5)"),
                           tr("TIFF Image (*.tiff)")});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString target = dialog.selectedFiles().first();
    zv::IDataMgr* mgr = core ? core->dataMgr() : nullptr;
    // The type follows from the extension of the chosen name, not from the filter selected in the
    // dialog.
    zv::IFileType* type = mgr ? mgr->fileTypeFromFileName(target.toUtf8().constData()) : nullptr;
    if (!type) {
        alertDialog(tr("Unknown file type %1.").arg(QFileInfo(target).suffix()), QMessageBox::Critical);
        return;
    }
    QString savePath = target;
    if (QFileInfo::exists(target)) {
        if (type->isMultiDataInSingleFileSupported()) {
            if (!questionDialog(tr("The selected file already exists. Do you want to append the frame to the end "
                                   "of the file?"),
                                QMessageBox::Question))
                return;
            if (QString::fromUtf8(type->extension()) == QLatin1String("h5")) {
                HDF5SelectDialog groups(core, target, this);
                if (groups.exec() != QDialog::Accepted)
                    return;
                // A chosen group is added after a colon, the form dataNameOf builds too: picking
                // the frame "/Run/Frame_3" in out.h5 saves to "out.h5:Run". With no choice the
                // plain file name is used.
                if (!groups.selectedPath().isEmpty())
                    savePath = target + ":" + groups.selectedPath();
            }
        } else if (!questionDialog(tr("The selected file already exists. Do you want to overwrite the file with "
                                      "this frame?"),
                                   QMessageBox::Warning)) {
            return;
        }
    }
    // The dialogs ran an event loop: the frame may have been replaced meanwhile.
    if (!currentFrame)
        return;
    const int rc = currentFrame->save(savePath.toUtf8().constData(), type->id(), 0);
    if (rc != 0) {
        alertDialog(tr("Saving failed with error code %1.").arg(rc), QMessageBox::Critical);
        return;
    }
    // A frame with sub-frames is not saved under the chosen name alone: say what was written.
    const std::vector<zv::IMpxFrame*> subs = currentFrame->subFrames();
    if (subs.empty())
        return;
    QStringList names;
    for (zv::IMpxFrame* sub : subs)
        names.append(QString::fromStdString(sub->frameName()));
    if (type->id() > ZV_FTYPE_EXTERNAL) {
        // A registered type (HDF5) writes the sub-frames with the frame, in its file.
        alertDialog(tr("The frame was saved with its sub-frames %1 to %2.").arg(names.join(", "), target),
                    QMessageBox::Information);
        return;
    }
    // The core's frame files take one frame each: every sub-frame goes to a file of its own,
    // the chosen name with "_" and the sub-frame's name before the extension.
    QStringList files;
    // save returns only a code, so the names are rebuilt here for the message and have to follow
    // the same rule as the saving itself.
    for (const QString& name : names)
        files.append(QString::fromStdString(
            zv::getFileNameWithSuffix(savePath.toUtf8().constData(), ("_" + name).toUtf8().constData())));
    alertDialog(tr("The frame's sub-frames were saved each to a file of its own:\n%1").arg(files.join("\n")),
                QMessageBox::Information);
}

// Converts the whole current file, not the shown frame, on a worker. Unlike a load it greys the
// controls at once, without the 200 ms delay.
void MainWindow::on_actionConvertToT3PA_triggered()
{
    const uint32_t id = currentFileTypeId();
    if (isBusy() || (id != ZV_FTYPE_TPX3_PIXELS && id != ZV_FTYPE_TPX3_RAW_DATA))
        return;
    QFileDialog dialog(this, tr("Save file as…"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({tr("Timepix3 Pixels ASCII (*.t3pa)")});
    // isBusy is asked again because work may have started while the dialog ran its event loop.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || isBusy())
        return;
    const QString target = dialog.selectedFiles().first();
    // Refused before a converter exists, so the source cannot be overwritten while it is being
    // read.
    if (T3Converter::isSameFile(currentFile, target)) {
        alertDialog(tr("The target file is the source file."), QMessageBox::Critical);
        return;
    }
    FileConverter* converter = id == ZV_FTYPE_TPX3_PIXELS ? T3Converter::createT3PtoT3PA(currentFile, target)
                                                          : T3Converter::createT3RtoT3PA(currentFile, target);
    if (!converter)
        return;
    fileConverter = converter;
    connect(converter, &FileConverter::started, this, &MainWindow::when_fileConverter_started, Qt::QueuedConnection);
    connect(converter, &FileConverter::finished, this, &MainWindow::when_fileConverter_finished,
            Qt::QueuedConnection);
    connect(converter, &FileConverter::progress, this, &MainWindow::when_fileConverter_progress,
            Qt::QueuedConnection);
    if (startThread(&FileConverter::invoke, converter) != 0) {
        fileConverter = nullptr;
        disconnect(converter, nullptr, this, nullptr);
        // As with a loader, no worker entered the converter, so it need not be waited for.
        converter->deleteLater();
        threadNotStarted();
        return;
    }
    enableControls();
}

void MainWindow::when_fileConverter_started()
{
    statusLabel->setText(tr("Loading frame…"));
    // A conversion reports percentages, so the bar gets a real range here instead of the busy sign
    // of a load.
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->show();
}

void MainWindow::when_fileConverter_progress(int percentage)
{
    progressBar->setValue(percentage);
}

void MainWindow::when_fileConverter_finished(bool success)
{
    if (!fileConverter)
        return;
    // Copied before the converter is given up for deletion.
    const QString failure = fileConverter->failure();
    deleteWhenReturned(fileConverter);
    // Cleared before the failure is reported, as a message box runs an event loop and the window
    // must already count as idle in it.
    fileConverter = nullptr;
    statusLabel->setText(currentFile);
    progressBar->hide();
    if (!success) {
        const QString text =
            failure.isEmpty() ? tr("File conversion failed.") : tr("File conversion failed. %1").arg(failure);
        // The text is captured by value, so the callback does not depend on this function still
        // running.
        zvwin::reportJobEnd(core, "slideview", text, [this, text] { alertDialog(text, QMessageBox::Critical); });
    }
    enableControls();
}

void MainWindow::on_actionClose_triggered()
{
    if (!isBusy())
        close();
}

} // namespace Slideview
