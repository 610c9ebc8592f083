// The images and the spectrum of the spectral-imaging view, its energy controls and its three
// saves.
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "huescanfixture.h"
#include "modalscript.h"
#include "windowend.h"
#include "zverrors.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace hstest;
using PluginAssaykit::ViewHuescan;

namespace {

// Pixels per bin: bin b of pixel p is mSpectra.data[b * kN + p]. The tests here place counts by
// hand through this index and need no clusters.
constexpr uint64_t kN = 65536;

// Looked up anew for each check, since a refresh may put another image in place of the one shown
// before.
const QMpxImage* shown(ViewHuescan* v) { return v->ui->mpxFrame->mFrame->image; }

// Line ends are dropped, so a final newline adds no empty entry. A file that cannot be opened
// gives no lines.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// A sum frame whose sub-pixel (X, Y) holds 1 + (X mod 4) + 4 (Y mod 4), so every pixel sums to
// 136 and the sixteen positions differ.
void fillSumFrame(ViewHuescan* v)
{
    for (uint64_t y = 0; y < 1024; ++y)
        for (uint64_t x = 0; x < 1024; ++x)
            v->mSumFrame.data[y * 1024 + x] = unsigned(1 + (x % 4) + 4 * (y % 4));
}

} // namespace

TEST_F(HuescanView, SumImageAtEachZoom)
{
    ViewHuescan* v = prepared();
    fillSumFrame(v);
    v->ui->chbCorrection->setChecked(false);
    v->ui->chbSum->setChecked(true);
    // setChecked does not emit clicked(), so the slot is called by hand, here and for the other
    // boxes below.
    v->on_chbSum_clicked();
    EXPECT_TRUE(v->ui->sbZoom->isEnabled());
    // Zoom z gives an image 256 * 2^(z - 1) pixels wide: 256, 512 and 1024. A spin box signals
    // only a changed value, so setting 1 on a box that holds 1 refreshes nothing, and updateFrame
    // is called explicitly.
    v->ui->sbZoom->setValue(1);
    v->updateFrame();
    ASSERT_EQ(shown(v)->dataWidth, 256u);
    ASSERT_EQ(shown(v)->dataHeight, 256u);
    for (uint64_t i : {0u, 1u, 300u, 65535u})
        EXPECT_EQ(shown(v)->data[i], 136);
    v->ui->sbZoom->setValue(2);   // refreshes by itself
    ASSERT_EQ(shown(v)->dataWidth, 512u);
    // Image pixel (0, 0) merges sub-pixels (0..1, 0..1): 1 + 2 + 5 + 6.
    EXPECT_EQ(shown(v)->data[0], 14);
    EXPECT_EQ(shown(v)->data[1], 3 + 4 + 7 + 8);
    v->ui->sbZoom->setValue(3);
    ASSERT_EQ(shown(v)->dataWidth, 1024u);
    ASSERT_EQ(shown(v)->dataHeight, 1024u);
    for (uint64_t i : {0u, 1u, 1025u, 1024u * 1024u - 1})
        EXPECT_EQ(shown(v)->data[i], v->mSumFrame.data[i]);
    // Corrected: every position scaled to the largest (16 per pixel, 65536 pixels).
    v->ui->chbCorrection->setChecked(true);
    // A position that holds k in each pixel is scaled by 16 / k: the eights are doubled and the
    // sixteens stay, so the whole image becomes 16.
    v->on_chbCorrection_clicked();
    for (uint64_t i : {0u, 1u, 1025u, 1024u * 1024u - 1})
        EXPECT_DOUBLE_EQ(shown(v)->data[i], 16);
    v->ui->chbSum->setChecked(false);
    v->on_chbSum_clicked();
    EXPECT_FALSE(v->ui->sbZoom->isEnabled());
    EXPECT_EQ(shown(v)->dataWidth, 256u);
}

TEST_F(HuescanView, SubPixelCorrectionCases)
{
    ViewHuescan* v = prepared();
    // 2 x 2 positions on a 2 x 1 pixel image: sums 8, 4, 0 (empty) and 2.
    std::vector<double> image = {4, 2, 4, 2, 0, 1, 0, 1};   // 4 columns, 2 rows
    // The correction works in place. Taking the values by copy keeps the source image unchanged
    // for the next run.
    auto run = [&](std::vector<double> values, uint64_t l) {
        v->doSubPixelCorrection(values.data(), 2, 1, l);
        return values;
    };
    // Over the two pixels the positions have the means 4, 2, 0 and 1. The largest is the target,
    // so the factors are 1 for the fours, 2 for the twos and 4 for the ones; a mean of 0 allows no
    // factor.
    const std::vector<double> corrected = run(image, 2);
    EXPECT_EQ(corrected, (std::vector<double>{4, 4, 4, 4, 0, 4, 0, 4}));   // the empty position keeps 0
    EXPECT_EQ(run(image, 1), image);
    std::vector<double> faint = {0.1, 0.2, 0.1, 0.3, 0, 0.1, 0, 0.5};
    EXPECT_EQ(run(faint, 2), faint);   // mean below 1
    // doSubPixelCorrection reads the box itself. The runs above relied on the box being on in a
    // prepared view.
    v->ui->chbCorrection->setChecked(false);
    EXPECT_EQ(run(image, 2), image);
}

TEST_F(HuescanView, PlainAndNormalizedImagesOfTheSelectedBin)
{
    ViewHuescan* v = prepared();
    // Bin 3 (30 keV): pixel 10 has 6 counts, pixel 11 has 2.
    v->mSpectra.data[3 * kN + 10] = 6;
    v->mSpectra.data[3 * kN + 11] = 2;
    v->mGlobalSpectrum.data[3] = 8;
    v->mTotalPerPixel.data[10] = 4;
    v->mTotalPerPixel.data[11] = 1;
    // Set by hand and not the mean of the totals above: the normalization uses the stored value,
    // so the totals 4 and 1 give the divisors 2 and 0.5.
    v->mMeanPixelTotal = 2;
    // Setting the energy selects the bin and refreshes the image, so no updateFrame is needed
    // before the checks.
    v->ui->sbEnergy->setValue(30);
    EXPECT_EQ(v->curEnergyIndex(), 3);
    ASSERT_EQ(shown(v)->dataWidth, 256u);
    EXPECT_EQ(shown(v)->data[10], 6);
    EXPECT_EQ(shown(v)->data[11], 2);
    v->ui->chbNormalize->setChecked(true);
    v->on_chbNormalize_clicked();
    // count / (total / mean) / (global / N)
    EXPECT_DOUBLE_EQ(shown(v)->data[10], 6 / (4 / 2.0) / (8.0 / kN));
    // In numbers, 8 / 65536 is 1 / 8192, so pixel 10 shows 3 * 8192 = 24576 and pixel 11 shows 4 *
    // 8192 = 32768: the pixel with fewer counts ends up brighter.
    EXPECT_DOUBLE_EQ(shown(v)->data[11], 2 / (1 / 2.0) / (8.0 / kN));
    // Pixel 12 has neither counts nor a total. Its quotient would be 0 / 0, and 0 is shown
    // instead.
    EXPECT_EQ(shown(v)->data[12], 0);
    // A bin without counts is all zeros.
    v->ui->sbEnergy->setValue(40);
    double largest = 0;
    for (uint64_t i = 0; i < kN; ++i)
        largest = std::max(largest, std::fabs(shown(v)->data[i]));
    EXPECT_EQ(largest, 0);
}

TEST_F(HuescanView, EnergyControlsSnapToBins)
{
    ViewHuescan* v = prepared();
    v->ui->sbEnergy->setValue(5000);
    // 5000 keV is To, where a bin 500 would start. The box goes back to the last bin, 499, at 499
    // * 10 keV.
    EXPECT_DOUBLE_EQ(v->ui->sbEnergy->value(), 4990);
    EXPECT_EQ(v->ui->slEnergy->value(), 499);
    v->ui->sbEnergy->setValue(123.4);
    EXPECT_DOUBLE_EQ(v->ui->sbEnergy->value(), 120);
    EXPECT_EQ(v->ui->slEnergy->value(), 12);
    // The slider counts bins, not keV. It emits sliderMoved only while a user drags it, so the
    // slot is called directly.
    v->on_slEnergy_sliderMoved(42);
    EXPECT_DOUBLE_EQ(v->ui->sbEnergy->value(), 420);
    EXPECT_EQ(v->curEnergyIndex(), 42);
}

TEST_F(HuescanView, SpectrumLineAndMarker)
{
    // The bins are 2 keV wide and point i lies at x = 2 * i, so the line ends at 98 and not at To.
    ViewHuescan* v = prepared(0, 100, 50);
    for (int i = 0; i < 50; ++i)
        v->mGlobalSpectrum.data[i] = unsigned(i * 3);
    v->ui->sbEnergy->setValue(20);
    v->updateSpectrum();
    QWDLayer* layer = v->ui->pltPlot->dataArea->dataLayers.first();
    ASSERT_EQ(layer->lines.size(), 2);
    const QWDLine* line = layer->lines[0];
    ASSERT_EQ(line->points.size(), 50u);
    EXPECT_EQ(line->points[0].x, 0);
    EXPECT_EQ(line->points[49].x, 98);
    EXPECT_EQ(line->points[49].y, 147);
    const QWDLine* marker = layer->lines[1];
    ASSERT_EQ(marker->points.size(), 1u);
    EXPECT_EQ(marker->points[0].x, 20);
    // The marker is one point at the selected energy and must be at least as high as the tallest
    // bin, 49 * 3 = 147.
    EXPECT_GE(marker->points[0].y, 147);
}

TEST_F(HuescanView, FramesPerBinAreNamedByTheirDistanceFromFrom)
{
    // The number in a name is bin * width, three digits before the decimal point, which is written
    // as p. Three bins from 100 to 107.5 are 2.5 wide, so the second file is 002p5 and not 102p5.
    struct Case {
        double from, to;
        int bins;
        std::vector<const char*> names;
    } cases[] = {{0, 30, 3, {"spec000.txt", "spec010.txt", "spec020.txt"}},
                 {100, 107.5, 3, {"spec000.txt", "spec002p5.txt", "spec005.txt"}}};
    for (const Case& c : cases) {
        ViewHuescan* v = prepared(c.from, c.to, c.bins);
        v->mSpectra.data[1 * kN + 77] = 9;
        const std::string dir = freshDir();
        EXPECT_EQ(v->saveDataAsFramesToFile((dir + "/spec.txt").c_str(), false), 0);
        for (size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i]);
            zv::IMpxFrame* frame = core()->dataMgr()->loadFrame((dir + "/" + c.names[i]).c_str(), 0);
            ASSERT_NE(frame, nullptr);
            frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
            EXPECT_EQ(frame->dataDouble(0)[77], i == 1 ? 9 : 0);
            frame->decRefCount();
        }
        // To starts no bin, so there is no file for it: three bins of 10 keV from 0 end with 020.
        EXPECT_FALSE(std::filesystem::exists(dir + "/spec030.txt"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/spec007p5.txt"));
        view.reset();
    }
}

TEST_F(HuescanView, MultiFrameFileTakesEveryBinAndReplacesWhatItHeld)
{
    ViewHuescan* v = prepared(0, 40, 4);
    // A different count per bin, so that frames in a wrong order or a repeated one would be
    // noticed.
    for (int b = 0; b < 4; ++b)
        v->mSpectra.data[b * kN + 5] = unsigned(b + 1);
    const std::string path = freshDir() + "/all.zmf";
    ASSERT_EQ(v->saveDataAsFramesToFile(path.c_str(), true), 0);
    ASSERT_EQ(v->saveDataAsFramesToFile(path.c_str(), true), 0);   // again: replaced, not appended
    zv::IDataMgr* mgr = core()->dataMgr();
    ASSERT_EQ(mgr->frameCountInFile(path.c_str()), 4u);
    for (uint32_t b = 0; b < 4; ++b) {
        zv::IMpxFrame* frame = mgr->loadFrame(path.c_str(), b);
        ASSERT_NE(frame, nullptr);
        frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
        EXPECT_EQ(frame->dataDouble(0)[5], b + 1);
        frame->decRefCount();
    }
    // A save that fails part-way (writes past a bin and a half fail, as on a full disk) keeps
    // the frames the file held and says so.
    const auto bytesOf = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = bytesOf(path), beforeDesc = bytesOf(path + ".dsc");
    const auto entries = [&] {
        // Counts the directory's entries, so that a partial file left beside the target by the
        // failed save would be noticed.
        return std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                             std::filesystem::directory_iterator());
    };
    const auto entriesBefore = entries();
    // Changed so that a file written anew would differ from the bytes kept in before.
    v->mSpectra.data[5] = 99;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error, and the save can report it.
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    // The file holds four bins, so 3/8 of its size is one bin and a half. The hard limit is kept,
    // as an ordinary process could not raise it again afterwards.
    const struct rlimit low {rlim_t(before.size() * 3 / 8), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const int rc = v->saveDataAsFramesToFile(path.c_str(), true);
    // Restored ahead of the first check, since the limit holds for any file this process writes,
    // test output included.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSignal);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(v->statusText().contains("saving stopped")) << v->statusText().toStdString();
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_EQ(bytesOf(path + ".dsc"), beforeDesc);
    EXPECT_EQ(mgr->frameCountInFile(path.c_str()), 4u);
    EXPECT_EQ(entries(), entriesBefore);
}

TEST_F(HuescanView, FailedFrameSaveStopsAndSaysSo)
{
    ViewHuescan* v = prepared(0, 30, 3);
    const std::string dir = freshDir();
    // An extension no file type takes.
    EXPECT_EQ(v->saveDataAsFramesToFile((dir + "/spec.nothing").c_str(), false), -1005);
    // The status names the file of the first bin, so the save stopped there and did not go on to
    // the other two.
    EXPECT_TRUE(v->statusText().contains("spec000.nothing")) << v->statusText().toStdString();
    EXPECT_TRUE(v->statusText().contains("stopped"));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(HuescanView, SpectraFileHasALineOfCountsPerPixel)
{
    ViewHuescan* v = prepared();
    v->mSpectra.data[0 * kN + 0] = 7;
    // The largest 32-bit count; formatted as a signed number it would read -1.
    v->mSpectra.data[499 * kN + 0] = 4294967295u;
    v->mSpectra.data[3 * kN + 65535] = 123456;
    v->mSpectra.data[1 * kN + 300] = 10;
    const std::string path = freshDir() + "/spectra.txt";
    ASSERT_EQ(v->saveDataAsSpectrumToFile(path.c_str()), 0);
    const std::vector<std::string> all = lines(path);
    ASSERT_EQ(all.size(), 65536u);
    // Splits a line at its tabs and expects a tab after the last field as well, so 500 fields
    // stand for 500 tabs.
    auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        EXPECT_EQ(start, line.size()) << "a line ends with a tab";
        return f;
    };
    // The first and the last pixel, one between them with a count, and one without counts, whose
    // line must still hold 500 zeros.
    for (size_t p : {size_t(0), size_t(300), size_t(65535), size_t(1234)}) {
        const std::vector<std::string> f = fields(all[p]);
        ASSERT_EQ(f.size(), 500u);
        for (int e = 0; e < 500; ++e)
            ASSERT_EQ(f[e], std::to_string(v->mSpectra.data[e * kN + p])) << "pixel " << p << " bin " << e;
    }
}

TEST_F(HuescanView, SumFrameFileRowsAndZoom)
{
    ViewHuescan* v = prepared();
    fillSumFrame(v);
    const std::string dir = freshDir();
    ASSERT_EQ(v->saveSumFrame((dir + "/z1.txt").c_str(), 1, false), 0);
    ASSERT_EQ(v->saveSumFrame((dir + "/z5.txt").c_str(), 5, false), 0);
    ASSERT_EQ(v->saveSumFrame((dir + "/z3.txt").c_str(), 3, true), 0);
    std::vector<std::string> z1 = lines(dir + "/z1.txt");
    ASSERT_EQ(z1.size(), 256u);
    std::istringstream row(z1[7]);
    int count = 0;
    for (double value; row >> value; ++count)
        ASSERT_EQ(value, 136);
    EXPECT_EQ(count, 256);
    // Zoom 5 is beyond the three zooms and gives the same file as zoom 1.
    EXPECT_EQ(z1, lines(dir + "/z5.txt"));
    std::vector<std::string> z3 = lines(dir + "/z3.txt");
    ASSERT_EQ(z3.size(), 1024u);
    std::istringstream first(z3[0]);
    double a, b;
    first >> a >> b;
    EXPECT_EQ(a, 16);   // corrected: every position scaled to the largest
    EXPECT_EQ(b, 16);
    EXPECT_EQ(v->saveSumFrame((dir + "/no/such/dir.txt").c_str(), 1, false), -1);
}

TEST_F(HuescanView, SavesBeforeAnyDataWriteNothing)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    const std::string dir = freshDir();
    // Without a cube or a sum frame the saves return -1005 before they create a file, so the
    // directory stays empty.
    EXPECT_EQ(v->saveSumFrame((dir + "/sum.txt").c_str(), 1, true), -1005);
    EXPECT_EQ(v->saveDataAsSpectrumToFile((dir + "/spectra.txt").c_str()), -1005);
    EXPECT_EQ(v->saveDataAsFramesToFile((dir + "/f.txt").c_str(), false), -1005);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    v->updateFrame();
    v->updateSpectrum();
    EXPECT_EQ(shown(v)->data, nullptr);
}

TEST_F(HuescanView, SpectraFileThatCannotBeWrittenSaysSo)
{
    ViewHuescan* v = prepared();
    QString title, text;
    const std::string missing = freshDir() + "/no/such/spectra.txt";
    {
        // The script must be in place before the save: the message box blocks the call until
        // something closes it.
        devhelmtest::ModalScript script;
        script.then(devhelmtest::readMessage(&title, &text));
        EXPECT_EQ(v->saveDataAsSpectrumToFile(missing.c_str()), -1);
    }
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text.toStdString(), "Cannot save " + missing + ": " + std::strerror(ENOENT));
}

// The two save buttons through their dialogs: a multi-frame type keeps every bin in the one
// file chosen, any other type gets a file per bin; the spectra dialog writes the text file.
TEST_F(HuescanView, SaveButtonsAskForNamesAndTypes)
{
    ViewHuescan* v = prepared(0, 30, 3);
    v->mSpectra.data[2 * kN + 1] = 4;
    const QString dir = QString::fromStdString(freshDir());
    zv::IDataMgr* mgr = core()->dataMgr();
    // Builds the entry as the dialog lists it, name first and then the pattern in brackets,
    // because selectNameFilter picks an entry by its text.
    auto entryOf = [mgr](uint32_t id) {
        zv::IFileType* type = mgr->fileTypeFromID(id);
        return QString::fromUtf8(type->name()) + " (*." + type->extension() + ")";
    };
    // Makes a step for the script. Path and filter are captured by value, since the step runs
    // later, once the dialog is open.
    auto saveAs = [](const QString& path, const QString& filter) {
        return devhelmtest::stepOn<QFileDialog>("save as " + path.toStdString(), [=](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Save data");
            dialog->selectNameFilter(filter);
            dialog->setDirectory(QFileInfo(path).absolutePath());
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
            // accept() is protected in QFileDialog and public in QDialog, hence the cast.
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    {
        devhelmtest::ModalScript script;
        script.then(saveAs(dir + "/all.zmf", entryOf(ZV_FTYPE_MULTI_FRAME)));
        v->on_btSaveDataFrames_clicked();
    }
    EXPECT_EQ(mgr->frameCountInFile((dir + "/all.zmf").toUtf8().constData()), 3u);
    {
        devhelmtest::ModalScript script;
        script.then(saveAs(dir + "/bin.txt", entryOf(ZV_FTYPE_ASCII_FRAME)));
        v->on_btSaveDataFrames_clicked();
    }
    for (const char* name : {"/bin000.txt", "/bin010.txt", "/bin020.txt"})
        EXPECT_TRUE(QFile::exists(dir + name)) << name;
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::typeSaveName(dir + "/spectra.dat"));
        v->on_btSaveDataSpectrum_clicked();
    }
    const std::vector<std::string> all = lines((dir + "/spectra.dat").toStdString());
    ASSERT_EQ(all.size(), 65536u);
    // The second line belongs to pixel 1: no counts in bins 0 and 1, then the 4 of bin 2.
    EXPECT_EQ(all[1], "0\t0\t4\t");
}

// The program's exit asked while the bins are saved into a file of several frames (from the
// save's own loop, which serves events between the bins): the save returns first, the old file
// keeps what it held, and the log says why the save stopped.
TEST_F(HuescanView, AnExitAskedDuringTheBinsSaveEndsItFirstAndKeepsTheOldFile)
{
    // The default 500 bins make the save long enough for the 20 ms timer to fire during it; a few
    // bins might be written before that.
    ViewHuescan* v = prepared();
    const std::string path = freshDir() + "/all.zmf";
    v->mSpectra.data[5] = 7;
    ASSERT_EQ(v->saveDataAsFramesToFile(path.c_str(), true), 0);
    zv::IDataMgr* mgr = core()->dataMgr();
    const uint32_t framesBefore = mgr->frameCountInFile(path.c_str());
    ASSERT_GT(framesBefore, 0u);
    QObject context;
    bool saving = false, exitRan = false, exitRanDuringSave = false;
    // The timer fires only when events are served, and the next code to serve them is the save
    // itself. The check of saving confirms that.
    QTimer::singleShot(20, &context, [&] {
        EXPECT_TRUE(saving) << "the save was not running when the exit was asked";
        EXPECT_TRUE(zvwin::insideModalLoop()) << "the exit does not see the save's loop";
        // The exit is put off until the save's loop has ended. Copying saving at the moment the
        // exit runs records whether that order was kept.
        zvwin::exitOutsideModalLoops(&context, [&] {
            exitRan = true;
            exitRanDuringSave = saving;
        });
    });
    v->mSpectra.data[5] = 99;
    saving = true;
    const int rc = v->saveDataAsFramesToFile(path.c_str(), true);
    saving = false;
    EXPECT_EQ(rc, ZV_ERR_ABORTED);
    // The save has returned, but the exit still waits for the event loop, which has not run again
    // yet.
    EXPECT_FALSE(exitRan) << "the exit ran inside the save's loop";
    QElapsedTimer waited;
    waited.start();
    // Serves events until the exit has run, for five seconds at most, so that an exit which never
    // comes fails the test and does not hang it.
    while (!exitRan && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(exitRan);
    EXPECT_FALSE(exitRanDuringSave);
    EXPECT_EQ(mgr->frameCountInFile(path.c_str()), framesBefore);
    zv::IMpxFrame* first = mgr->loadFrame(path.c_str(), 0);
    ASSERT_NE(first, nullptr);
    first->setFrameType(ZV_FRAMETYPE_DOUBLE);
    // The second save was to write 99 here, so a 7 shows that none of its frames reached the file.
    EXPECT_EQ(first->dataDouble(0)[5], 7) << "the old frames were not kept";
    first->decRefCount();
    std::ifstream in(std::string(core()->logsDir()) + "/log.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Saving stopped by the program's exit: " + path + " keeps what it held."), std::string::npos);
}
