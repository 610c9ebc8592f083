// The spectral-imaging window: the energy and sum images, the spectrum plot, the energy
// controls and the three saves.
#include "viewhuescan.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileutils.h"
#include "savefile.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "qzvfiletypedialogs.h"
#include "replacefile.h"
#include "strutils.h"
#include "ui_viewhuescan.h"
#include "windowend.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace PluginAssaykit {

namespace {

// Holds mDataSync when the bounded attempt got it.
class TryHold
{
public:
    TryHold(ThreadSyncObject& sync, uint32_t timeoutMs) : mSync(sync), mHeld(sync.lock(timeoutMs)) {}
    ~TryHold()
    {
        if (mHeld)
            mSync.unlock();
    }
    TryHold(const TryHold&) = delete;
    TryHold& operator=(const TryHold&) = delete;
    bool held() const { return mHeld; }

private:
    ThreadSyncObject& mSync;
    bool mHeld;
};

// "%u\t" for every value of a line, written into out; returns the end. Two digits a step
// from a table: the spectra files hold tens of millions of mostly small numbers.
char* appendCountsLine(char* out, const unsigned int* values, uint64_t count, uint64_t stride)
{
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    for (uint64_t e = 0; e < count; ++e) {
        unsigned int v = values[e * stride];
        if (v < 10) {
            *out++ = char('0' + v);
            *out++ = '\t';
            continue;
        }
        char digits[10];
        int n = 0;
        while (v >= 100) {
            const unsigned int r = v % 100;
            v /= 100;
            digits[n++] = kPairs[2 * r + 1];
            digits[n++] = kPairs[2 * r];
        }
        if (v >= 10) {
            digits[n++] = kPairs[2 * v + 1];
            digits[n++] = kPairs[2 * v];
        } else {
            digits[n++] = char('0' + v);
        }
        while (n)
            *out++ = digits[--n];
        *out++ = '\t';
    }
    *out++ = '\n';
    return out;
}

} // namespace

unsigned ViewHuescan::buildSumImage(int zoom)
{
    if (zoom < 1 || zoom > 3)
        zoom = 1;
    const unsigned l = unsigned(std::pow(2.0, zoom - 1));
    const unsigned m = unsigned(std::pow(2.0, 3 - zoom));
    const uint64_t f = uint64_t(mSubPixelFactor);
    const uint64_t cols = f * mWidth, rows = f * mHeight;
    const uint64_t imageWidth = uint64_t(l) * mWidth;
    const uint64_t imageSize = imageWidth * l * mHeight;
    if (mDisplayBuf.size < imageSize || mSumFrame.size < rows * cols)
        return l;
    double* image = mDisplayBuf.data;
    const unsigned int* sum = mSumFrame.data;
    if (m == 1) {
        for (uint64_t i = 0; i < rows * cols; ++i)
            image[i] = double(sum[i]);
        return l;
    }
    std::fill(image, image + imageSize, 0.0);
    for (uint64_t i = 0; i < rows; ++i) {
        double* dst = image + (i / m) * imageWidth;
        const unsigned int* src = sum + i * cols;
        for (uint64_t j = 0; j < cols; ++j)
            dst[j / m] += double(src[j]);
    }
    return l;
}

namespace {

// The sums of the l x l sub-pixel positions of an image of cols x rows values (cols a multiple
// of l), position k = (row mod l) l + (column mod l). L is l when known at compile time.
template <uint64_t L>
void positionSums(const double* values, uint64_t cols, uint64_t rows, uint64_t l, double* sums)
{
    const uint64_t step = L ? L : l;
    for (uint64_t r = 0; r < rows; ++r) {
        const double* line = values + r * cols;
        double* at = sums + (r % step) * step;
        for (uint64_t c = 0; c < cols; c += step)
            for (uint64_t k = 0; k < step; ++k)
                at[k] += line[c + k];
    }
}

template <uint64_t L>
void scalePositions(double* values, uint64_t cols, uint64_t rows, uint64_t l, const double* scale)
{
    const uint64_t step = L ? L : l;
    for (uint64_t r = 0; r < rows; ++r) {
        double* line = values + r * cols;
        const double* at = scale + (r % step) * step;
        for (uint64_t c = 0; c < cols; c += step)
            for (uint64_t k = 0; k < step; ++k)
                line[c + k] *= at[k];
    }
}

} // namespace

void ViewHuescan::doSubPixelCorrection(double* values, uint64_t width, uint64_t height, uint64_t factor)
{
    const uint64_t l = factor;
    if (!values || l <= 1 || !correctionChecked())
        return;
    const uint64_t cols = l * width, rows = l * height, total = cols * rows;
    if (!total)
        return;
    std::vector<double> sums(l * l, 0.0);
    // The zooms of the view give 2 and 4: loops of a fixed length for them.
    if (l == 2)
        positionSums<2>(values, cols, rows, l, sums.data());
    else if (l == 4)
        positionSums<4>(values, cols, rows, l, sums.data());
    else
        positionSums<0>(values, cols, rows, l, sums.data());
    double all = 0;
    for (double s : sums)
        all += s;
    if (!(all / double(total) >= 1))
        return;
    double largest = 0;
    for (double s : sums)
        largest = std::max(largest, s);
    if (!(largest > 0))
        return;
    // The pixel count cancels out of the efficiency; a position of efficiency 0 holds no
    // counts, and dividing its zeros would only make them undefined.
    std::vector<double> scale(l * l, 1.0);
    for (uint64_t k = 0; k < l * l; ++k)
        scale[k] = sums[k] > 0 ? largest / sums[k] : 1.0;
    if (l == 2)
        scalePositions<2>(values, cols, rows, l, scale.data());
    else if (l == 4)
        scalePositions<4>(values, cols, rows, l, scale.data());
    else
        scalePositions<0>(values, cols, rows, l, scale.data());
}

void ViewHuescan::updateFrame()
{
    TryHold hold(mDataSync, 10);
    if (!hold.held() || !mSpectra.size)
        return;
    const uint64_t n = uint64_t(mWidth) * mHeight;
    int e = curEnergyIndex();
    e = std::max(0, std::min(e, mBinCount - 1));
    if (ui->chbSum->isChecked()) {
        const unsigned l = buildSumImage(ui->sbZoom->value());
        doSubPixelCorrection(mDisplayBuf.data, mWidth, mHeight, l);
        ui->mpxFrame->setData(mDisplayBuf.data, l * mWidth, l * mHeight);
    } else if (ui->chbNormalize->isChecked()) {
        const unsigned int* counts = mSpectra.data + uint64_t(e) * n;
        const double g = mGlobalSpectrum.size > uint64_t(e) ? double(mGlobalSpectrum.data[e]) : 0;
        double* image = mDisplayBuf.data;
        const bool totals = mTotalPerPixel.size >= n && mMeanPixelTotal > 0;
        for (uint64_t p = 0; p < n; ++p) {
            const double t = totals ? double(mTotalPerPixel.data[p]) : 0;
            image[p] = (t == 0 || g == 0) ? 0 : double(counts[p]) / (t / mMeanPixelTotal) / (g / double(n));
        }
        ui->mpxFrame->setData(image, mWidth, mHeight);
    } else {
        ui->mpxFrame->setData(mSpectra.data + uint64_t(e) * n, mWidth, mHeight);
    }
}

void ViewHuescan::updateSpectrum()
{
    TryHold hold(mDataSync, 10);
    if (!hold.held() || !mGlobalSpectrum.size)
        return;
    const uint64_t bins = mGlobalSpectrum.size;
    const double w = double(mEnergyTo - mEnergyFrom) / double(bins);
    int e = curEnergyIndex();
    e = std::max(0, std::min(e, int(bins) - 1));
    QWPlot* plot = ui->pltPlot;
    if (!plot->dataArea || plot->dataArea->dataLayers.isEmpty())
        return;
    QWDLayer* layer = plot->dataArea->dataLayers.first();
    layer->clear();
    QWDLine* line = layer->addLine(nullptr, nullptr);
    line->setData(double(mEnergyFrom), w, mGlobalSpectrum.data, bins);
    QWDBarLine* marker = layer->addBarLine(nullptr, nullptr);
    marker->setBarWidth(-1);
    marker->addPoint(mEnergyFrom + w * e, plot->axisLeft ? plot->axisLeft->rangeMax : 1.0, true);
}

void ViewHuescan::on_sbEnergy_valueChanged(double value)
{
    {
        QSignalBlocker block(ui->slEnergy);
        int e = int((value - mEnergyFrom) / mEnergyStep + 0.5);
        e = std::max(0, std::min(e, ui->slEnergy->maximum()));
        ui->slEnergy->setValue(e);
        ui->sbEnergy->setValue(mEnergyFrom + e * mEnergyStep);
    }
    updateFrame();
    updateSpectrum();
}

void ViewHuescan::on_slEnergy_sliderMoved(int position)
{
    {
        QSignalBlocker block(ui->sbEnergy);
        ui->sbEnergy->setValue(mEnergyFrom + position * mEnergyStep);
    }
    updateFrame();
    updateSpectrum();
}

void ViewHuescan::on_chbSum_clicked()
{
    updateFrame();
    ui->sbZoom->setEnabled(ui->chbSum->isChecked());
}

void ViewHuescan::on_chbNormalize_clicked() { updateFrame(); }

void ViewHuescan::on_chbCorrection_clicked() { updateFrame(); }

void ViewHuescan::on_sbZoom_valueChanged(int /*zoom*/) { updateFrame(); }

int ViewHuescan::saveDataAsFramesToFile(const char* fileName, bool singleFile)
{
    SyncHold hold(mDataSync);
    if (!mSpectra.size || !fileName || !mZarvo || !mZarvo->dataMgr()) {
        onStatusText(QStringLiteral("No data to save"));
        return -1005;
    }
    zv::IDataMgr* mgr = mZarvo->dataMgr();
    zv::IMpxFrame* frame = mgr->createFrame(mWidth, mHeight, ZV_FRAMETYPE_U32);
    if (!frame) {
        onStatusText(QStringLiteral("Cannot create a frame of %1 x %2 pixels").arg(mWidth).arg(mHeight));
        return -1005;
    }
    const uint64_t n = uint64_t(mWidth) * mHeight;
    const bool onGui = QThread::currentThread() == qApp->thread();
    // The events served between the bins make this a loop that the program's exit waits for
    // and asks to end.
    std::unique_ptr<zvwin::TurnedLoop> loop(onGui ? new zvwin::TurnedLoop : nullptr);
    int result = 0;
    // into: the file every bin goes to (a file of several frames), else the name the bins'
    // names are made of.
    const auto saveBins = [&](const std::string& into) {
        for (int32_t i = 0; i < mBinCount; ++i) {
            frame->fillWithZeros();
            frame->setData(mSpectra.data + uint64_t(i) * n, n * sizeof(unsigned int));
            const std::string target =
                singleFile ? into : str::getFileNameIdxDecimal(fileName, i * mEnergyStep, 3, nullptr, nullptr);
            const int rc = mgr->saveData(frame, target.c_str(), 0);
            if (rc != 0) {
                onStatusText(QStringLiteral("Cannot save the frame of bin %1 to %2 (%3); saving stopped")
                                 .arg(i)
                                 .arg(QString::fromUtf8(singleFile ? fileName : target.c_str()))
                                 .arg(rc));
                result = rc;
                return false;
            }
            if (onGui) {
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
            }
            if (loop && loop->endAsked()) {
                mZarvo->logMsg("assaykit", 0,
                               singleFile ? "Saving stopped by the program's exit: %s keeps what it held."
                                          : "Saving stopped by the program's exit: the bins up to %s were saved, each whole.",
                               singleFile ? fileName : target.c_str());
                result = ZV_ERR_ABORTED;
                return false;
            }
        }
        return true;
    };
    if (!singleFile) {
        saveBins(fileName);
    } else if (mBinCount > 0) {
        // A file of several frames takes each save as one more frame: the bins go to a new file
        // beside the old one, which they replace once all are in, so a failure or a kill part-way
        // leaves what the file held before.
        std::string reason;
        if (!zv::replaceSetWith(fileName, {".dsc", ".idx"}, saveBins, &reason) && result == 0) {
            onStatusText(QStringLiteral("Cannot save the frames to %1 (%2); the old file is kept")
                             .arg(QString::fromUtf8(fileName), QString::fromStdString(reason)));
            result = ZV_ERR_WRITE_FILE;
        }
    }
    frame->destroy();
    return result;
}

void ViewHuescan::on_btSaveDataFrames_clicked()
{
    zv::IFileType* type = nullptr;
    const QString name = QZvFileTypeDialogs::getFrameSaveFileName(mZarvo, &type, nullptr,
                                                                  QStringLiteral("assaykit/huescan_saveframedata"), this,
                                                                  QStringLiteral("Save data"));
    if (name.isEmpty() || !type)
        return;
    saveDataAsFramesToFile(name.toUtf8().constData(), type->isMultiDataInSingleFileSupported());
}

int ViewHuescan::saveDataAsSpectrumToFile(const char* fileName)
{
    SyncHold hold(mDataSync);
    if (!mSpectra.size) {
        onStatusText(QStringLiteral("No data to save"));
        return -1005;
    }
    zv::SaveFile file(fileName ? fileName : "");
    if (!fileName || !file.open()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              zv::saveFailedText(QString::fromUtf8(fileName ? fileName : ""),
                                                 QString::fromLocal8Bit(file.error().c_str())),
                              QMessageBox::Ok);
        return -1;
    }
    const uint64_t n = uint64_t(mWidth) * mHeight;
    const uint64_t bins = uint64_t(mBinCount);
    // A line holds at most eleven bytes a count; lines are gathered into blocks of about
    // 1 MB before they are written.
    const uint64_t lineMax = bins * 11 + 1;
    const uint64_t block = std::max<uint64_t>(lineMax, 1u << 20);
    std::unique_ptr<char[]> buffer(new char[block + lineMax]);
    char* at = buffer.get();
    bool ok = true;
    // The cube is bin-major and a line runs across the bins: a few pixels at a time are
    // turned into lines first, so the cube is read in whole cache lines.
    constexpr uint64_t kPixelsPerPass = 64;
    std::vector<unsigned int> lines(kPixelsPerPass * bins);
    for (uint64_t p0 = 0; p0 < n && ok; p0 += kPixelsPerPass) {
        const uint64_t count = std::min(kPixelsPerPass, n - p0);
        for (uint64_t e = 0; e < bins; ++e) {
            const unsigned int* src = mSpectra.data + e * n + p0;
            for (uint64_t j = 0; j < count; ++j)
                lines[j * bins + e] = src[j];
        }
        for (uint64_t j = 0; j < count && ok; ++j) {
            at = appendCountsLine(at, lines.data() + j * bins, bins, 1);
            if (uint64_t(at - buffer.get()) >= block) {
                ok = file.write(buffer.get(), size_t(at - buffer.get()));
                at = buffer.get();
            }
        }
    }
    if (ok && at != buffer.get())
        ok = file.write(buffer.get(), size_t(at - buffer.get()));
    // A failure leaves the file that was there, never a part of this one.
    if (!ok || !file.commit()) {
        file.abandon();
        QMessageBox::critical(this, QStringLiteral("Error"),
                              zv::saveFailedText(QString::fromUtf8(fileName), QString::fromLocal8Bit(file.error().c_str())),
                              QMessageBox::Ok);
        return -3;
    }
    return 0;
}

void ViewHuescan::on_btSaveDataSpectrum_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/huescan_savespectrum")),
                                                        QString());
    if (!name.isEmpty())
        saveDataAsSpectrumToFile(name.toUtf8().constData());
}

int ViewHuescan::saveSumFrame(const char* fileName, int zoom, bool correction)
{
    SyncHold hold(mDataSync);
    if (!mSpectra.size || !mDisplayBuf.size) {
        onStatusText(QStringLiteral("No data to save"));
        return -1005;
    }
    if (zoom < 1 || zoom > 3)
        zoom = 1;
    const unsigned l = buildSumImage(zoom);
    if (correction)
        doSubPixelCorrection(mDisplayBuf.data, mWidth, mHeight, l);
    const uint64_t count = uint64_t(l) * l * mWidth * mHeight;
    return writeAsciiMatrix(fileName, DT_DOUBLE, mDisplayBuf.data, count, uint64_t(l) * mWidth, false);
}

} // namespace PluginAssaykit
