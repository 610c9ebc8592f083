/*
 * Exercises the viewer's file list model, metadata model and sub-frame tab selector directly,
 * without opening a window. The file list cases write small files into a temporary folder and
 * compare the rows the model gives back. The cases that need frames create them through the core's
 * data manager, so they first assert that core() is not null. Those frames belong to the test: it
 * detaches them from the model or selector before destroying them.
 */
#include "filesmodel.h"
#include "slideviewhost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QTabBar>
#include <QTemporaryDir>

#include <cstring>
#include <map>
#include <vector>

#include "zv/IDataMgr.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"

namespace {

using slideviewtest::core;

// Writes exactly 4 bytes, the number the Size column is checked against. The ASSERT here returns
// only from this helper; the calling test carries on.
void touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("1 2\n");
}

// Reads the display role in row order, so both order and duplicates show in the result.
QStringList column0(const Slideview::FilesModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row, 0)).toString();
    return out;
}

} // namespace

TEST(FilesModel, FolderListsMatchingFilesOnly)
{
    QTemporaryDir dir;
    touch(dir.filePath("a.txt"));
    // An upper-case extension must still match the "*.txt" filter.
    touch(dir.filePath("B.TXT"));
    touch(dir.filePath("c.dsc"));
    // A directory whose name fits the filter, to show that only files are listed.
    ASSERT_TRUE(QDir(dir.path()).mkdir("d.txt"));
    Slideview::FilesModel model;
    model.setNameFilters({"*.txt", "*.zmf"});
    model.setDirectory(dir.path());
    EXPECT_FALSE(model.showPaths());
    QStringList names = column0(model);
    // Row order is not under test here. Ignoring case puts "a.txt" before "B.TXT"; a
    // case-sensitive sort would reverse them.
    names.sort(Qt::CaseInsensitive);
    EXPECT_EQ(names, (QStringList{"a.txt", "B.TXT"}));
    const QModelIndex first = model.index(0, 0);
    // UserRole + 2 carries the full path and UserRole + 1 the bare name, which in folder mode
    // equals the displayed text.
    EXPECT_EQ(model.data(first, Qt::UserRole + 2).toString(), dir.filePath(model.data(first).toString()));
    EXPECT_EQ(model.data(first, Qt::UserRole + 1).toString(), model.data(first).toString());
    EXPECT_EQ(model.index(dir.filePath("a.txt")).isValid(), true);
    // Lookup compares the path as text: a doubled slash leads to the same file on disk but finds
    // no row.
    EXPECT_FALSE(model.index(dir.path() + "//a.txt").isValid());
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "File");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Last modified");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Size");
    // Row headers count from 1, so section 1 reads 2.
    EXPECT_EQ(model.headerData(1, Qt::Vertical).toInt(), 2);
    EXPECT_EQ(model.data(model.index(0, 2)).toLongLong(), 4);
    EXPECT_EQ(model.data(model.index(0, 2), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
    const QPalette palette = QApplication::palette();
    // Row shading alternates from Base on row 0 to AlternateBase on row 1, which is why the folder
    // needs two matching files.
    EXPECT_EQ(model.data(model.index(1, 1), Qt::BackgroundRole).value<QBrush>(),
              palette.brush(palette.currentColorGroup(), QPalette::AlternateBase));
    EXPECT_EQ(model.data(model.index(0, 1), Qt::BackgroundRole).value<QBrush>(),
              palette.brush(palette.currentColorGroup(), QPalette::Base));

    // A folder that does not exist (or cannot be read) lists nothing.
    model.setDirectory(dir.filePath("gone"));
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(FilesModel, ListModeKeepsOrderAndDuplicates)
{
    QTemporaryDir dir;
    const QString zmf = dir.filePath("x.zmf");
    touch(zmf);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.zmf"));
    Slideview::FilesModel model;
    model.setNameFilters({"*.zmf", "*.txt"});
    // Of four paths two remain: the missing file and the directory are dropped, while the repeated
    // file keeps both its rows.
    model.setFileNames({zmf, dir.filePath("missing.txt"), zmf, dir.filePath("folder.zmf")});
    EXPECT_TRUE(model.showPaths());
    EXPECT_EQ(column0(model), (QStringList{zmf, zmf}));
    EXPECT_EQ(model.data(model.index(1, 0), Qt::UserRole + 2).toString(), zmf);
    // A change of filters keeps the rows of the list.
    model.setNameFilters({"*.txt"});
    EXPECT_EQ(model.rowCount(), 2);
}

TEST(MetaDataModel, ValuesAsText)
{
    ASSERT_NE(core(), nullptr);
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(2, 2, ZV_FRAMETYPE_I16);
    ASSERT_NE(frame, nullptr);
    const unsigned short u16[] = {1, 2, 3};
    const double tenth = 0.1, big = 1234567;
    const short minus5 = -5;
    const int flags[] = {1, 0};
    const char text[] = "detector A";
    // The last argument is a size in bytes, not a count: 6 bytes of 2-byte values must come out as
    // "1 2 3".
    ASSERT_EQ(frame->addMetaData("u16", "", 3, u16, sizeof u16), 0);
    ASSERT_EQ(frame->addMetaData("tenth", "", 9, &tenth, 8), 0);
    // Doubles are shown with six significant digits, so 1234567 becomes 1.23457e+06.
    ASSERT_EQ(frame->addMetaData("big", "", 9, &big, 8), 0);
    ASSERT_EQ(frame->addMetaData("i16", "", 2, &minus5, 2), 0);
    ASSERT_EQ(frame->addMetaData("flags", "", 10, flags, sizeof flags), 0);
    // sizeof counts the terminating zero, giving 11 bytes for 10 characters; the zero must not
    // reach the shown text.
    ASSERT_EQ(frame->addMetaData("name", "", 11, text, sizeof text), 0);

    Slideview::MetaDataModel model;
    model.setFrame(frame);
    ASSERT_EQ(model.rowCount(), 6);
    EXPECT_EQ(model.columnCount(), 2);
    // Rows follow the frame's own order of names.
    const std::map<QString, QString> expected = {{"u16", "1 2 3"},   {"tenth", "0.1"},
                                                 {"big", "1.23457e+06"}, {"i16", "-5"},
                                                 {"flags", "True False"}, {"name", "detector A"}};
    zv::StrList order;
    frame->metaDataNamesList(&order);
    ASSERT_EQ(order.size(), 6u);
    for (int row = 0; row < 6; ++row) {
        const QString name = model.data(model.index(row, 0)).toString();
        EXPECT_EQ(name, QString::fromUtf8(order.get(uint32_t(row))));
        // Stops the test at an unexpected name, since at() below would throw for it.
        ASSERT_EQ(expected.count(name), 1u) << name.toStdString();
        EXPECT_EQ(model.data(model.index(row, 1)).toString(), expected.at(name)) << name.toStdString();
        EXPECT_FALSE(model.data(model.index(row, 1), Qt::ToolTipRole).isValid());
    }
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Value");
    EXPECT_EQ(model.headerData(5, Qt::Vertical).toInt(), 6);
    // Detaching comes before destroy(), so the model never holds a pointer to a destroyed frame.
    model.setFrame(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    frame->destroy();
}

TEST(MetaDataModel, OddSizesUnknownTypesAndNullData)
{
    struct Case {
        uint8_t type;
        std::vector<unsigned char> bytes;
        bool nullData;
        const char* text; // null: an invalid value
    };
    // Values are little-endian: in the first row 1,0 gives 1 and 2,0 gives 2, and the fifth byte
    // is left over. Eight 0xFF bytes must read as the unsigned maximum, not as -1.
    const std::vector<Case> cases = {
        {3, {1, 0, 2, 0, 9}, false, "1 2"},   // the odd byte is not a value
        {9, {1, 2, 3}, false, ""},            // less than one double
        {5, {}, false, ""},
        {1, {7, 200}, false, "7 200"},
        {7, std::vector<unsigned char>(8, 0xFF), false, "18446744073709551615"},
        {12, {1, 2}, false, nullptr},
        {200, {1, 2}, false, nullptr},
        {2, {}, true, ""},
        {0, {}, true, ""},
        {11, {}, true, ""},
        {11, {'a', 'b'}, false, "ab"},        // no terminating zero: the item's bytes only
        {0, {'h', 'i'}, false, "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << c.bytes.size() << " bytes");
        // Null data is passed with a size of 16, so a check of the size alone would not keep
        // toVariant from reading it.
        const QVariant v = Slideview::MetaDataModel::toVariant(c.nullData ? nullptr : c.bytes.data(), c.type,
                                                               c.nullData ? 16 : c.bytes.size());
        // An invalid QVariant also converts to an empty string, so unknown types are told apart
        // through isValid().
        if (!c.text)
            EXPECT_FALSE(v.isValid());
        else
            EXPECT_EQ(v.toString(), QString(c.text));
    }
}

TEST(SubframeSelector, KeepsTheChosenNameAcrossFrames)
{
    ASSERT_NE(core(), nullptr);
    zv::IDataMgr* mgr = core()->dataMgr();
    // Sub-frames are added in the order given, which is the order of the tabs expected below. The
    // caller must destroy the frame.
    auto frameWith = [&](std::vector<const char*> names) {
        zv::IMpxFrame* f = mgr->createFrame(2, 2, ZV_FRAMETYPE_I16);
        for (const char* n : names)
            f->addSubFrame(n);
        return f;
    };
    zv::IMpxFrame* a = frameWith({"ToT", "ToA"});
    zv::IMpxFrame* b = frameWith({"ToT", "ToA"});
    zv::IMpxFrame* c = frameWith({"iToT", "Event"});
    Slideview::QSubframeSelector selector;
    EXPECT_EQ(selector.mTabBar->shape(), QTabBar::RoundedSouth);
    std::vector<int> reported;
    // Connected before the first setSubFrames(), because that call already reports an index.
    QObject::connect(&selector, &Slideview::QSubframeSelector::subFrameChanged,
                     [&](int index) { reported.push_back(index); });

    zv::PtrList<zv::IMpxFrame*> subs;
    a->subFrameList(&subs);
    selector.setSubFrames(&subs);
    // Exactly one report per new list, although a QTabBar emits signals of its own while tabs are
    // added.
    EXPECT_EQ(reported, (std::vector<int>{0}));
    EXPECT_EQ(selector.mSelectedName, QString("ToT"));
    selector.mTabBar->setCurrentIndex(1);
    EXPECT_EQ(selector.mSelectedName, QString("ToA"));
    reported.clear();

    zv::PtrList<zv::IMpxFrame*> subsB;
    b->subFrameList(&subsB);
    selector.setSubFrames(&subsB);
    // "ToA", chosen on the previous frame, is found again at index 1. Only that index is reported,
    // with no passing 0 that would make a listener show the wrong sub-frame first.
    EXPECT_EQ(reported, (std::vector<int>{1}));
    EXPECT_EQ(selector.mTabBar->currentIndex(), 1);
    EXPECT_EQ(selector.mSelectedName, QString("ToA"));

    reported.clear();
    zv::PtrList<zv::IMpxFrame*> subsC;
    c->subFrameList(&subsC);
    selector.setSubFrames(&subsC);
    // "ToA" does not exist in this frame, so the selection falls back to the first tab and its
    // name replaces the remembered one.
    EXPECT_EQ(reported, (std::vector<int>{0}));
    EXPECT_EQ(selector.mSelectedName, QString("iToT"));

    reported.clear();
    zv::PtrList<zv::IMpxFrame*> none;
    // An empty list and a null one act alike: the tabs go, nothing is reported, and the remembered
    // name stays for a later frame.
    selector.setSubFrames(&none);
    selector.setSubFrames(nullptr);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(selector.mTabBar->count(), 0);
    EXPECT_EQ(selector.mSelectedName, QString("iToT"));
    a->destroy();
    b->destroy();
    c->destroy();
}
