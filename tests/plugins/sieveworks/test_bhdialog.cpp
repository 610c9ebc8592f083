// The beam-hardening settings window, driven through its buttons, table and drops with the
// modal windows answered by bounded scripts; a screenshot when SW_SHOTS_DIR names a folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <filesystem>

#include "bhfilter.h"
#include "dlgbhstg.h"
#include "modalscript.h"
#include "swfilters.h"
#include "zv/IDataMgr.h"
#include "zv/ISettings.h"

using namespace swtest;
using namespace devhelmtest;
using PluginSieveworks::BHFilter;
using PluginSieveworks::DlgBHStg;

namespace {

using BHPtr = std::unique_ptr<BHFilter, FilterDeleter>;

// Finds a widget by its object name, so the names used below must match the ones set in the
// window. A miss is reported with the name through EXPECT_NE, since gtest's ASSERT macros cannot
// be used in a function that returns a value.
template <class W>
W* child(QWidget* parent, const char* name)
{
    W* w = parent->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

void shot(QWidget* w, const char* name)
{
    const QByteArray dir = qgetenv("SW_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    // The folder has to exist already, because QPixmap::save() creates none. The result is not
    // checked, so a failed screenshot does not fail the test.
    w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// A one-frame file of a 2 x 2 frame measured for seconds.
std::string frameFile(const std::string& dir, const std::string& name, const std::vector<double>& v, double seconds)
{
    const std::string path = dir + "/" + name;
    FramePtr frame = frameOf(2, 2, v);
    frame->setAcqTime(seconds);
    // Saving as multi-frame appends to a file that is already there, so the name must be new in
    // the folder for the file to hold one frame.
    EXPECT_EQ(frame->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    return path;
}

// Sends the two events straight to the widget, with no real drag. sendEvent() is synchronous, so a
// modal window opened by the drop runs to its end inside this call, and a ModalScript has to be
// set up before it.
void drop(QWidget* target, const QStringList& paths)
{
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    // The events point to the mime data without owning it, so it is freed here, once both have
    // been delivered.
    delete mime;
}

std::vector<double> thicknesses(BHFilter& f)
{
    std::vector<double> out;
    for (const auto* mask : f.masks())
        out.push_back(mask->thickness);
    return out;
}

// Ties a settings object to a scope and gives it back through destroy(). Construction does not
// read the file; a test that wants the stored values calls load() first.
struct Store {
    zv::ISettings* s;
    explicit Store(const std::string& path) : s(core()->createSettings(path.c_str(), ZV_STGTYPE_XML)) {}
    ~Store() { s->destroy(); }
};

} // namespace

TEST(BeamHardeningWindow, DroppedFramesBecomeOneMaskWithoutAskingTheTime)
{
    const std::string dir = freshDir("bhdrop");
    BHPtr f(new BHFilter(core(), pixelDevice(ZV_DEVTYPE_MPX2)));
    // Declared after the filter so that it is destroyed before it, since the window works on the
    // raw pointer.
    DlgBHStg window(nullptr, f.get(), core());
    EXPECT_EQ(window.windowTitle(), "Beam-hardening Filter Settings");
    EXPECT_TRUE(window.acceptDrops());
    window.showDialog();
    QStringList files;
    for (int i = 0; i < 3; ++i)
        files << QString::fromStdString(frameFile(dir, "m" + std::to_string(i) + ".zmf", {1, 2, 3, double(i)}, 0.5));
    {
        ModalScript script;   // no window may open
        drop(&window, files);
    }
    ASSERT_EQ(f->masks().size(), 1u);
    // The drop passes no thickness, so the 1 is the window's own value for this first mask. The
    // three frames are summed: 3 x 0.5 s gives 1.5 s, and the last pixel is 0 + 1 + 2 = 3.
    EXPECT_DOUBLE_EQ(f->masks()[0]->thickness, 1.0);
    EXPECT_DOUBLE_EQ(f->masks()[0]->acqTime, 1.5);
    EXPECT_DOUBLE_EQ(f->masks()[0]->data.data[3], 3.0);
    QTableWidget* table = child<QTableWidget>(&window, "twMasks");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "Mask 1");
    EXPECT_EQ(table->item(0, 1)->text(), "1");
    EXPECT_EQ(table->item(0, 2)->text(), "1.5");
    shot(&window, "bh_settings");

    // A file that is no frame file asks for the time; 0 or a cancel adds nothing.
    const std::string text = dir + "/plain.raw";
    writeText(text, "not a frame\n");
    QString title, message;
    {
        ModalScript script;
        script.then(cancelDialog());
        script.then(readMessage(&title, &message));
        drop(&window, {QString::fromStdString(text)});
    }
    EXPECT_EQ(title, "Invalid acq. time");
    EXPECT_EQ(message, "Acquisition time must be greather that 0");
    EXPECT_EQ(f->masks().size(), 1u);
    // A time given for it: still no frame the data manager reads, so nothing loads.
    {
        ModalScript script;
        script.then(stepOn<QInputDialog>("give 2 s", [](QInputDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Acquisition time");
            EXPECT_EQ(d->labelText(), "Please enter acquisition frame of the mask");
            d->setDoubleValue(2);
            // Closes the modal question so that the drop goes on with 2 s and comes to the error
            // read by the next step.
            d->accept();
        }));
        script.then(readMessage(&title, &message));
        drop(&window, {QString::fromStdString(text)});
    }
    EXPECT_EQ(title, "Error loading mask");
    EXPECT_EQ(message, "Could not load the mask");
    EXPECT_EQ(f->masks().size(), 1u);
    window.hide();
}

TEST(BeamHardeningWindow, RemoveWithoutARowAndEditedCells)
{
    BHPtr f(new BHFilter(core(), pixelDevice(ZV_DEVTYPE_MPX2)));
    for (double counts : {1000.0, 500.0}) {
        FramePtr frame = frameOf(2, 2, std::vector<double>(4, counts));
        ASSERT_EQ(f->addMaskFromFrame(frame.get(), counts == 1000 ? 0 : 1, 1), 0);
    }
    DlgBHStg window(nullptr, f.get(), core());
    window.showDialog();
    QTableWidget* table = child<QTableWidget>(&window, "twMasks");
    table->setCurrentCell(-1, -1);
    QString title, message;
    {
        ModalScript script;
        script.then(readMessage(&title, &message));
        child<QPushButton>(&window, "btRemove")->click();
    }
    EXPECT_EQ(title, "Cannot remove");
    EXPECT_EQ(message, "Cannot remove row");
    EXPECT_EQ(f->masks().size(), 2u);

    // Cells write into the masks; a thickness that is no number is 0.
    table->item(0, 0)->setText("air");
    // setText() makes the table emit its change signals, so the edit reaches the mask without a
    // real cell editor. "thick" does not parse, and the thickness goes from 1 to 0.
    table->item(1, 1)->setText("thick");
    EXPECT_EQ(f->masks()[0]->name, "air");
    EXPECT_DOUBLE_EQ(f->masks()[1]->thickness, 0.0);
    table->item(1, 1)->setText("1");

    // Once a correction has converted the masks, their times are no longer editable.
    EXPECT_TRUE(table->item(0, 2)->flags() & Qt::ItemIsEditable);
    FramePtr frame = frameOf(2, 2, {250, 250, 250, 250});
    ASSERT_EQ(f->filterFrame(frame.get(), 1), 0);
    // The correction was made on the filter directly, so the table is filled again from it before
    // the flags are read. The items are fetched anew instead of being held across the reload.
    window.loadMasks();
    EXPECT_FALSE(table->item(0, 2)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table->item(0, 1)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table->item(0, 0)->flags() & Qt::ItemIsEditable);

    table->setCurrentCell(0, 0);
    child<QPushButton>(&window, "btRemove")->click();
    EXPECT_EQ(f->masks().size(), 1u);
    EXPECT_EQ(table->rowCount(), 1);
    child<QPushButton>(&window, "btRemoveAll")->click();
    EXPECT_TRUE(f->masks().empty());
    EXPECT_EQ(table->rowCount(), 0);

    // The option boxes go to the filter.
    child<QCheckBox>(&window, "chbInterpolate")->click();
    // One click flips a box, so the expected values also fix the starting state: interpolation
    // begins on, the other two options begin off.
    EXPECT_FALSE(f->isInterpolateBadPixelsEnabled());
    child<QCheckBox>(&window, "chbZeroPixels")->click();
    EXPECT_TRUE(f->isUseZeroPixelsAsBadEnabled());
    child<QCheckBox>(&window, "chbTDI")->click();
    EXPECT_TRUE(f->isTDI());
    window.hide();
}

TEST(BeamHardeningWindow, ClosingSortsTheMasksAndWritesTheSettingsFile)
{
    const std::string dir = freshDir("bhclose");
    const std::string own = dir + "/beam-hardening_own.xml";
    BHPtr f(new BHFilter(core(), pixelDevice(ZV_DEVTYPE_MPX2)));
    {
        Store store(own);
        // Loading from a store makes its path the filter's settings file, even though nothing has
        // been saved there yet. The store is gone at the end of the block; the close below writes
        // through the remembered path.
        ASSERT_EQ(f->loadFromSettings(store.s), 0);
    }
    for (double counts : {1000.0, 500.0, 250.0}) {
        FramePtr frame = frameOf(2, 2, std::vector<double>(4, counts));
        ASSERT_EQ(f->addMaskFromFrame(frame.get(), 1, 1), 0);
    }
    DlgBHStg window(nullptr, f.get(), core());
    window.showDialog();
    QTableWidget* table = child<QTableWidget>(&window, "twMasks");
    // The three masks were added with the same thickness 1. The edits give them 2, 0 and 1, so the
    // close has to move each of them to reach 0, 1, 2.
    table->item(0, 1)->setText("2.0");
    table->item(1, 1)->setText("0.0");
    table->item(2, 1)->setText("1.0");
    child<QPushButton>(&window, "btClose")->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(thicknesses(*f), (std::vector<double>{0, 1, 2}));
    {
        Store store(own);
        ASSERT_EQ(store.s->load(), 0);
        EXPECT_EQ(store.s->getInt("Settings", "MaskCount", 0), 3);
        EXPECT_DOUBLE_EQ(store.s->getDouble("Mask0", "Thickness", -1), 0);
        EXPECT_DOUBLE_EQ(store.s->getDouble("Mask2", "Thickness", -1), 2);
    }
    window.showDialog();
    EXPECT_EQ(table->item(0, 1)->text(), "0");
    EXPECT_EQ(table->item(2, 1)->text(), "2");

    // "Load from file" makes the loaded file the one the close writes.
    const std::string other = dir + "/other.xml";
    {
        BHPtr g(new BHFilter(core(), pixelDevice(ZV_DEVTYPE_MPX2)));
        FramePtr frame = frameOf(2, 2, std::vector<double>(4, 800));
        // The 5 stored here must become 7 after the edit and the second close, which shows that
        // the close wrote to this file.
        ASSERT_EQ(g->addMaskFromFrame(frame.get(), 5, 1), 0);
        Store store(other);
        ASSERT_EQ(g->saveToSettings(store.s), 0);
        ASSERT_EQ(store.s->save(), 0);
    }
    {
        ModalScript script;
        script.then(chooseFiles(QString::fromStdString(dir), {"other.xml"}));
        child<QPushButton>(&window, "btLoadBH")->click();
    }
    EXPECT_EQ(f->settingsFilePath(), other);
    ASSERT_EQ(table->rowCount(), 1);
    table->item(0, 1)->setText("7");
    child<QPushButton>(&window, "btClose")->click();
    Store back(other);
    ASSERT_EQ(back.s->load(), 0);
    EXPECT_DOUBLE_EQ(back.s->getDouble("Mask0", "Thickness", -1), 7);
    // The first file still holds three masks, so the second close did not write the single loaded
    // mask there as well.
    Store ownBack(own);
    ASSERT_EQ(ownBack.s->load(), 0);
    EXPECT_EQ(ownBack.s->getInt("Settings", "MaskCount", 0), 3);
}

TEST(BeamHardeningWindow, TheFilterKeepsOneWindowAndItGoesWithTheFilter)
{
    auto* f = new BHFilter(core(), pixelDevice(ZV_DEVTYPE_MPX2));
    EXPECT_EQ(f->settingsWindow(), nullptr);
    f->showConfigGUI();
    DlgBHStg* first = f->settingsWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    // Closing hides the window without deleting it, so the next showConfigGUI() has to bring back
    // the same object.
    first->close();
    // From another thread (a script) the window is shown on the GUI thread, waited for.
    ASSERT_TRUE(offGuiThread([&] { f->showConfigGUI(); }, 15000));
    EXPECT_EQ(f->settingsWindow(), first);
    EXPECT_TRUE(first->isVisible());
    QPointer<DlgBHStg> watch(first);
    f->destroy();
    // QPointer turns null when its object is deleted. The check right after destroy() requires the
    // window to be gone by the time that call returns.
    EXPECT_TRUE(watch.isNull());
}
