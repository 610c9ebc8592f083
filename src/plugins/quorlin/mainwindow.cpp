#include "mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "databuff.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_mainwindow.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginQuorlin {

// A running conversion, shared by the window and its worker thread. The window clears window
// when it goes, so that the worker never reaches it afterwards.
struct ConvertJob {
    std::mutex mutex;
    MainWindow* window = nullptr;
    std::condition_variable doneChanged;
    bool done = false;
    std::atomic<bool> running{true};
    std::atomic<int> failed{0};
};

namespace {

// Table row -> chip whose offsets it shows (the row labels do not follow the chips' names).
constexpr int kRowChip[4] = {2, 3, 0, 1};

// How long closing the window waits for the file a stopped conversion has in hand.
constexpr auto kStopWait = std::chrono::seconds(30);

bool isCompanionFile(const QString& path)
{
    return path.endsWith(QLatin1String(".dsc")) || path.endsWith(QLatin1String(".idx")) ||
           path.endsWith(QLatin1String(".info"));
}

std::string local(const QString& text) { return text.toLocal8Bit().toStdString(); }

} // namespace

bool offsetFromText(const QString& text, const QString& cell, int32_t* value, QString* error)
{
    double number = 0;
    if (!finiteNumberInRange(text, cell, double(-kOffsetLimit), double(kOffsetLimit), &number, error))
        return false;
    if (number != std::floor(number)) {
        if (error)
            *error = QStringLiteral("%1: \"%2\" is not a whole number of pixels").arg(cell, text.trimmed());
        return false;
    }
    if (value)
        *value = int32_t(number);
    return true;
}

int32_t toIntDef(const QString& text, int32_t def)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    return ok && isValidOffset(value) ? int32_t(value) : def;
}

ConvertResult convertFile(zv::IZarvo* core, const Offsets& offsets, int typeIndex, const QString& input,
                          const QString& output)
{
    if (!core)
        return ConvertResult::Failed;
    core->logMsg(kPluginName, ZV_LOGFLG_NO_CALLBACKS, "Converting %s to %s", local(input).c_str(),
                 local(output).c_str());
    if (isCompanionFile(input))
        return ConvertResult::Skipped;
    zv::IDataMgr* mgr = core->dataMgr();
    const std::string in = local(input);
    // A file that cannot be read is a file that was not converted, whatever its name says.
    QFile readable(input);
    if (!readable.open(QIODevice::ReadOnly)) {
        core->logMsg(kPluginName, 0, "Cannot read %s: %s", in.c_str(), local(readable.errorString()).c_str());
        return ConvertResult::Failed;
    }
    const qint64 size = readable.size();
    readable.close();
    if (!mgr)
        return ConvertResult::Skipped;
    // Named as a kind of frame file: its content decides whether it can be converted.
    const zv::IFileType* named = mgr->fileTypeFromFileName(in.c_str());
    const bool frameName =
        named && (named->isDataFormatSupported(ZV_DATAFORMAT_FRAME) || named->isDataFormatSupported(ZV_DATAFORMAT_MULTIFRAME));
    if (!mgr->isFrameFile(in.c_str())) {
        // Files of other kinds are passed over; one named as a frame file whose content is no
        // frame file cannot be read (an empty one holds no frames).
        if (!frameName || size <= 0)
            return ConvertResult::Skipped;
        core->logMsg(kPluginName, 0, "Cannot read %s as a frame file", in.c_str());
        return ConvertResult::Failed;
    }
    const uint32_t count = mgr->frameCountInFile(in.c_str());
    if (count < 1) {
        if (size <= 0)
            return ConvertResult::Converted;
        core->logMsg(kPluginName, 0, "No frame can be read from %s", in.c_str());
        return ConvertResult::Failed;
    }

    const bool ascii = typeIndex == 0;
    const uint32_t fileType = ascii ? ZV_FTYPE_ASCII_FRAME : ZV_FTYPE_MULTI_FRAME;
    const bool numbered = ascii && count > 1;
    const QFileInfo outInfo(output);
    const QString base = outInfo.absolutePath() + QLatin1Char('/') + outInfo.fileName().section(QLatin1Char('.'), 0, 0);
    const QString extension = ascii ? QStringLiteral(".txt") : QStringLiteral(".zmf");
    QStringList names;
    for (uint32_t i = 0; i < count; ++i)
        names.append(base + (numbered ? QString::asprintf("_%03u", i) : QString()) + extension);

    // An output that is the input itself would be written while it is read.
    const QString inputPath = QFileInfo(input).canonicalFilePath();
    for (const QString& name : names) {
        const QFileInfo info(name);
        if (info.exists() && info.canonicalFilePath() == inputPath) {
            core->logMsg(kPluginName, 0, "Not converting %s: the output would replace it", in.c_str());
            return ConvertResult::Failed;
        }
    }

    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        zv::IMpxFrame* frame = mgr->loadFrame(in.c_str(), i);
        if (!frame) {
            failed = true;
            continue;
        }
        zv::IMpxFrame* result = transformFrame(mgr, offsets, frame);
        frame->destroy();
        if (!result) {
            failed = true;
            continue;
        }
        if (result->save(local(names[int(i)]).c_str(), fileType, 0) != 0)
            failed = true;
        result->destroy();
    }
    if (failed)
        core->logMsg(kPluginName, 0, "Not every frame of %s was converted", in.c_str());
    return failed ? ConvertResult::Failed : ConvertResult::Converted;
}

MainWindow::MainWindow(zv::IZarvo* core, std::shared_ptr<ChipOffsets> offsets, QWidget* parent)
    : QMainWindow(parent), mUi(new Ui_MainWindow), mCore(core), mOffsets(std::move(offsets))
{
    if (!mOffsets)
        mOffsets = std::make_shared<ChipOffsets>();
    mUi->setupUi(this);
    // The preview shows each frame from its smallest to its largest value; the panel's own
    // default is a fixed range.
    mUi->mpxFrame->setAutoRange(1);
    mOffsets->load(mCore);
    mUi->twTable->setToolTip(QStringLiteral("Offsets in whole pixels from %1 to %2").arg(-kOffsetLimit).arg(kOffsetLimit));
    setToGui();
    // A cell takes only an offset that can be used; anything else is refused at once and the
    // cell shows the offset in force again.
    connect(mUi->twTable, &QTableWidget::itemChanged, this, &MainWindow::onCellChanged);
    connect(this, &MainWindow::sigProgress, this, &MainWindow::onProgress);
    connect(this, &MainWindow::sigFinished, this, &MainWindow::onFinished);
}

MainWindow::~MainWindow()
{
    stopConversion();
    mOffsets->save(mCore);
    releaseFrame();
}

void MainWindow::stopConversion()
{
    if (!mJob)
        return;
    std::shared_ptr<ConvertJob> job = std::move(mJob);
    std::unique_lock<std::mutex> lock(job->mutex);
    job->window = nullptr;
    job->running = false;
    if (!job->doneChanged.wait_for(lock, kStopWait, [&] { return job->done; }) && mCore)
        mCore->logMsg(kPluginName, 0, "The conversion did not stop in time");
}

zv::IMpxFrame* MainWindow::transformFrame(zv::IMpxFrame* source)
{
    return mOffsets->transform(mCore ? mCore->dataMgr() : nullptr, source);
}

QString MainWindow::cellName(int row, int column) const
{
    const QTableWidgetItem* rowHeader = mUi->twTable->verticalHeaderItem(row);
    const QTableWidgetItem* columnHeader = mUi->twTable->horizontalHeaderItem(column);
    return (rowHeader ? rowHeader->text() : QString::number(row + 1)) + QLatin1Char(' ') +
           (columnHeader ? columnHeader->text() : QString::number(column + 1));
}

int32_t MainWindow::offsetInForce(int row, int column) const
{
    return mOffsets->get()[2 * kRowChip[row] + column];
}

void MainWindow::onCellChanged(QTableWidgetItem* item)
{
    if (mShowingOffsets || !item)
        return;
    const int row = item->row(), column = item->column();
    if (row < 0 || row >= 4 || column < 0 || column >= 2)
        return;
    QString error;
    if (offsetFromText(item->text(), cellName(row, column), nullptr, &error))
        return;
    const int32_t kept = offsetInForce(row, column);
    {
        const QSignalBlocker block(mUi->twTable);
        item->setData(Qt::DisplayRole, QString::number(kept));
    }
    statusBar()->showMessage(error + QStringLiteral("; the offset stays %1").arg(kept));
}

void MainWindow::setToGui()
{
    mShowingOffsets = true;
    const Offsets o = mOffsets->get();
    for (int row = 0; row < 4; ++row) {
        const int chip = kRowChip[row];
        for (int column = 0; column < 2; ++column) {
            QTableWidgetItem* item = mUi->twTable->item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                mUi->twTable->setItem(row, column, item);
            }
            item->setData(Qt::DisplayRole, QString::number(o[2 * chip + column]));
        }
    }
    mShowingOffsets = false;
}

void MainWindow::loadFromGui()
{
    Offsets o = mOffsets->get();
    QStringList refused;
    for (int row = 0; row < 4; ++row) {
        const int chip = kRowChip[row];
        for (int column = 0; column < 2; ++column) {
            const QTableWidgetItem* item = mUi->twTable->item(row, column);
            if (!item)
                continue;
            int32_t value = 0;
            QString error;
            if (offsetFromText(item->text(), cellName(row, column), &value, &error))
                o[2 * chip + column] = value;
            else
                refused << error + QStringLiteral("; the offset stays %1").arg(o[2 * chip + column]);
        }
    }
    mOffsets->set(o);
    // The table shows the offsets in force, never a text that is not used.
    setToGui();
    if (refused.isEmpty())
        statusBar()->clearMessage();
    else
        statusBar()->showMessage(refused.join(QStringLiteral("  ")));
}

void MainWindow::releaseFrame()
{
    if (mFrame)
        mFrame->decRefCount();
    mFrame = nullptr;
}

void MainWindow::setFrame(zv::IMpxFrame* frame)
{
    if (frame)
        frame->incRefCount();
    releaseFrame();
    mFrame = frame;
    showTransformedFrame();
}

void MainWindow::showTransformedFrame()
{
    if (!mFrame)
        return;
    zv::IMpxFrame* result = transformFrame(mFrame);
    if (!result)
        return;
    const uint32_t width = result->width(), height = result->height();
    if (result->frameType() == ZV_FRAMETYPE_I16) {
        mUi->mpxFrame->setData(result->dataI16(), width, height);
    } else {
        // The preview shows 16-bit values: other element types through a saturated copy.
        zv::DataBuff<int16_t> copy;
        if (result->dataCopy(&copy, ZV_FRAMETYPE_I16) == 0 && copy.size() == uint64_t(width) * height)
            mUi->mpxFrame->setData(copy.data(), width, height);
    }
    // The panel keeps the range in force for its first matrix: the preview's range follows
    // every frame.
    mUi->mpxFrame->setAutoRange(-1);
    result->destroy();
}

bool MainWindow::loadFrameFromFile(const QString& path, uint32_t index)
{
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    zv::IMpxFrame* frame = mgr ? mgr->loadFrame(local(path).c_str(), index) : nullptr;
    releaseFrame();
    mFrame = frame;
    return mFrame != nullptr;
}

void MainWindow::on_btSet_clicked()
{
    loadFromGui();
    showTransformedFrame();
}

void MainWindow::on_tbBrowseIn_clicked()
{
    const QString path =
        QMyFileDialog::getOpenFileDirectoryName(this, QStringLiteral("Input file/directory"), QLastDir("quorlin/indir"));
    if (!path.isEmpty())
        mUi->edFileIn->setText(path);
}

void MainWindow::on_tbBrowseOut_clicked()
{
    const QString path = QMyFileDialog::getOpenDirectoryName(this, QStringLiteral("Output directory"),
                                                             QLastDir("quorlin/outdir"), {});
    if (!path.isEmpty())
        mUi->edFileOut->setText(path);
}

void MainWindow::on_btConvert_clicked()
{
    if (mJob) {
        // A stopped conversion finishes the file in hand; until then no other may start.
        mJob->running = false;
        mUi->btConvert->setEnabled(false);
        return;
    }
    // Texts of their own for the conversion thread, not shared with the line edits: a shared
    // text is let go by whichever side ends last, and the line edits let go of theirs inside
    // Qt, whose count a thread checker does not see.
    const QString shownInput = mUi->edFileIn->text();
    const QString shownOutputDir = mUi->edFileOut->text();
    const QString input(shownInput.constData(), shownInput.size());
    const QString outputDir(shownOutputDir.constData(), shownOutputDir.size());
    const QFileInfo inputInfo(input);
    if (input.isEmpty() || !inputInfo.exists()) {
        QMessageBox::warning(this, QStringLiteral("Error"), QStringLiteral("File/Direcotry %1 does not exist.").arg(input),
                             QMessageBox::Ok);
        return;
    }
    QStringList files;
    if (inputInfo.isDir()) {
        const QStringList names = QDir(input).entryList({QStringLiteral("*.*")}, QDir::Files, QDir::Unsorted);
        for (const QString& name : names)
            files.append(input + QLatin1Char('/') + name);
    } else {
        files.append(input);
    }

    auto job = std::make_shared<ConvertJob>();
    job->window = this;
    const Offsets offsets = mOffsets->get();
    const int typeIndex = mUi->cmbType->currentIndex();
    zv::IZarvo* core = mCore;

    mUi->pbProgress->setMaximum(int(files.size()));
    mUi->pbProgress->setValue(0);
    mUi->btConvert->setText(QStringLiteral("Abort"));
    mJob = job;
    const int rc = createThread([job, files, outputDir, offsets, typeIndex, core] {
        for (const QString& path : files) {
            const QString name = QFileInfo(path).fileName();
            {
                std::lock_guard<std::mutex> guard(job->mutex);
                if (job->window)
                    emit job->window->sigProgress(name);
            }
            if (convertFile(core, offsets, typeIndex, path, outputDir + QLatin1Char('/') + name) ==
                ConvertResult::Failed)
                ++job->failed;
            if (!job->running)
                break;
        }
        std::lock_guard<std::mutex> guard(job->mutex);
        job->done = true;
        if (job->window)
            emit job->window->sigFinished();
        job->doneChanged.notify_all();
    });
    if (rc != 0) {
        mJob.reset();
        mUi->btConvert->setText(QStringLiteral("Convert"));
        mUi->lStatus->setText(QStringLiteral("Cannot start the conversion."));
    }
}

void MainWindow::onProgress(QString fileName)
{
    mUi->pbProgress->setValue(mUi->pbProgress->value() + 1);
    mUi->lStatus->setText(fileName);
}

void MainWindow::onFinished()
{
    int failed = 0;
    if (std::shared_ptr<ConvertJob> job = std::move(mJob)) {
        // The worker told of its end while it held the job's lock; taking that lock orders what
        // it did with this window before the window may go.
        std::lock_guard<std::mutex> guard(job->mutex);
        job->window = nullptr;
        failed = job->failed.load();
    }
    mUi->btConvert->setText(QStringLiteral("Convert"));
    mUi->btConvert->setEnabled(true);
    QString status = QStringLiteral("Finished.");
    if (failed > 0)
        status += QStringLiteral(" (%1 files failed)").arg(failed);
    mUi->lStatus->setText(status);
}

} // namespace PluginQuorlin
