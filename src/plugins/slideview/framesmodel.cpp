/*
 * Turns a data file into a browsable model of frame ids, and an id into a loaded frame. Setting a
 * file name refills the model: a flat numbered list for a frame file, a tree of groups for HDF5.
 * An id read with FrameIdRole goes to the matching loader's create; invoke then runs the load on a
 * worker and leaves the result in mFrame before finished is emitted. Frame files use the row
 * number as id, HDF5 files the group path, which dataNameOf splits into the name and index the
 * data manager takes. The chooser dialog reuses the HDF5 tree to pick a group.
 */
#include "framesmodel.h"

#include "hdf.h"
#include "ui_hdf5selectdialog.h"

#include <QFileInfo>

namespace Slideview {

FramesModel::FramesModel(zv::IZarvo* zarvo, QObject* parent)
    : QAbstractItemModel(parent)
    , mZarvo(zarvo)
{
}

// Setting the same name again does nothing, so a file that changed on disk is reread only by
// calling refreshFrames directly. The name is stored first because refreshFrames reads it from
// mFileName.
void FramesModel::setFileName(const QString& fileName)
{
    if (fileName == mFileName)
        return;
    mFileName = fileName;
    refreshFrames();
}

int FramesModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant FramesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return section + 1;
    if (section == 0)
        return QStringLiteral("Frame");
    return QVariant();
}

// ---- frames of a frame file

DefaultFramesModel::DefaultFramesModel(zv::IZarvo* zarvo, QObject* parent)
    : FramesModel(zarvo, parent)
{
}

void DefaultFramesModel::refreshFrames()
{
    beginResetModel();
    // Reset before the file is asked, so a missing data manager or a file that is no frame file
    // ends as an empty list and not with the previous file's count.
    mFrameCount = 0;
    zv::IDataMgr* mgr = mZarvo ? mZarvo->dataMgr() : nullptr;
    const QByteArray name = mFileName.toUtf8();
    if (mgr && mgr->isFrameFile(name.constData())) {
        const uint32_t count = mgr->frameCountInFile(name.constData());
        // Qt counts rows in int: a count of 3000000000 becomes 2147483647 instead of turning
        // negative.
        mFrameCount = count > uint32_t(INT32_MAX) ? INT32_MAX : int(count);
    }
    endResetModel();
}

QModelIndex DefaultFramesModel::index(int row, int column, const QModelIndex&) const
{
    // The row is also the internal id, which data reads back as the frame index: row 4 is frame id
    // 4, shown as "Frame_5".
    return createIndex(row, column, quintptr(unsigned(row)));
}

QModelIndex DefaultFramesModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int DefaultFramesModel::rowCount(const QModelIndex& parent) const
{
    // Only the invisible root has rows; a count for a valid parent would make every frame look
    // expandable.
    return parent.isValid() ? 0 : mFrameCount;
}

QVariant DefaultFramesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const unsigned int i = unsigned(index.internalId());
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == 0 ? QVariant(QString("Frame_%1").arg(qulonglong(i) + 1)) : QVariant();
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(mIconProvider.icon(QFileIconProvider::File)) : QVariant();
    case IsFrameRole:
        return 1;
    case FrameIdRole:
        return i;
    default:
        return QVariant();
    }
}

QVariant DefaultFramesModel::firstFrame() const
{
    // Ids start at 0. A null variant means the list is empty, and the window takes it as nothing
    // to show.
    return mFrameCount <= 0 ? QVariant() : QVariant(0);
}

QModelIndex DefaultFramesModel::index(const QVariant& id) const
{
    return createIndex(id.toInt(), 0, quintptr(id.toUInt()));
}

// ---- frame groups of an HDF5 file

HDF5FramesModel::HDF5FramesModel(zv::IZarvo* zarvo, QObject* parent)
    : FramesModel(zarvo, parent)
{
}

void HDF5FramesModel::refreshFrames()
{
    beginResetModel();
    // Opening creates a missing file: a name that is not an existing file lists nothing and
    // leaves nothing behind.
    const QFileInfo info(mFileName);
    HDF hdf;
    // The tests run left to right, so open is reached only for an existing file. A nonzero result
    // counts as failure and leaves the tree empty.
    if (mFileName.isEmpty() || !info.isFile() || hdf.open(mFileName.toUtf8().toStdString(), false, 0) != 0)
        mItems.clear();
    else
        load(hdf);
    endResetModel();
}

void HDF5FramesModel::load(HDF& hdf)
{
    mItems.clear();
    Item root;
    // Item 0 is the root group, shown as the single top row. Its parent of -1 is what ends the way
    // up in rowOf and parent.
    root.parent = -1;
    root.path = "/";
    root.name = "/";
    mItems.append(root);
    loadChildren(hdf, 0, "/", 0);
}

void HDF5FramesModel::loadChildren(HDF& hdf, int node, const QByteArray& path)
{
    loadChildren(hdf, node, path, 0);
}

// Lists one group's children as a contiguous block, groups before frames, and only then descends.
// A root holding groups A and B and frame Frame_1 gives items 0 root, 1 A, 2 B, 3 Frame_1, and A's
// own children start at 4. The index arithmetic (firstChild + row) depends on this, so nothing may
// be appended between the siblings.
void HDF5FramesModel::loadChildren(HDF& hdf, int node, const QByteArray& path, int depth)
{
    if (node < 0 || node >= mItems.size())
        return;
    QByteArray base = path;
    if (!base.endsWith('/'))
        base += '/';
    QList<QByteArray> groups, frames;
    QList<QString> groupNames, frameNames;
    for (const std::string& name : hdf.subItems(path.toStdString())) {
        const QByteArray full = base + QByteArray::fromStdString(name);
        // The frame test comes first: a frame is itself a group and would otherwise be listed as a
        // folder and walked.
        if (isFrame(hdf, full)) {
            frames.append(full);
            frameNames.append(QString::fromStdString(name));
        } else if (isGroup(hdf, full)) {
            groups.append(full);
            groupNames.append(QString::fromStdString(name));
        }
    }
    const int first = int(mItems.size());
    // The items are addressed by number and not held by reference, because the appends below may
    // move the list's storage.
    mItems[node].firstChild = first;
    mItems[node].childCount = int(groups.size() + frames.size());
    for (qsizetype i = 0; i < groups.size(); ++i)
        mItems.append(Item{node, groups[i], groupNames[i], false, -1, 0});
    for (qsizetype i = 0; i < frames.size(); ++i)
        mItems.append(Item{node, frames[i], frameNames[i], true, -1, 0});
    // With a limit of 64, levels 1 to 64 below the root are listed; the groups of the last level
    // stay in the tree with a childCount of 0.
    if (depth + 1 >= kMaxDepth)
        return;
    for (int k = 0; k < int(groups.size()); ++k)
        loadChildren(hdf, first + k, groups[k], depth + 1);
}

// A frame is a group whose last path part starts with "Frame_" and which contains Data, Width and
// Height. A group with a fitting name that lacks one of the three is treated as an ordinary group.
bool HDF5FramesModel::isFrame(HDF& hdf, const QByteArray& path) const
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return false;
    if (!hdf.isGroup(path.toStdString()))
        return false;
    if (!path.mid(slash + 1).startsWith("Frame_"))
        return false;
    const std::string p = path.toStdString();
    return hdf.exists(p + "/Data") && hdf.exists(p + "/Width") && hdf.exists(p + "/Height");
}

bool HDF5FramesModel::isGroup(HDF& hdf, const QByteArray& path) const
{
    return hdf.isGroup(path.toStdString());
}

// The node must be a valid item number. The row is the distance from the parent's first child:
// item 2 under a parent whose firstChild is 1 is row 1.
int HDF5FramesModel::rowOf(int node) const
{
    const int p = mItems[node].parent;
    if (p < 0)
        return 0;
    return node - mItems[p].firstChild;
}

QModelIndex HDF5FramesModel::indexOf(int node) const
{
    if (node < 0 || node >= mItems.size())
        return QModelIndex();
    return createIndex(rowOf(node), 0, quintptr(node));
}

void HDF5FramesModel::clear()
{
    beginResetModel();
    mItems.clear();
    endResetModel();
}

QModelIndex HDF5FramesModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid()) {
        const int q = int(parent.internalId());
        if (q < 0 || q >= mItems.size() || row < 0 || row >= mItems[q].childCount)
            return QModelIndex();
        // The internal id is the item's position in mItems, so parent, rowCount and data find the
        // item without walking the tree.
        return createIndex(row, column, quintptr(mItems[q].firstChild + row));
    }
    if (!mItems.isEmpty() && row <= 0)
        return createIndex(row, column, quintptr(0));
    return QModelIndex();
}

QModelIndex HDF5FramesModel::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return QModelIndex();
    const int k = int(child.internalId());
    if (k < 0 || k >= mItems.size())
        return QModelIndex();
    const int p = mItems[k].parent;
    if (p < 0)
        return QModelIndex();
    // Parents are reported in column 0, the column under which Qt views look for children.
    return createIndex(rowOf(p), 0, quintptr(p));
}

int HDF5FramesModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return mItems.isEmpty() ? 0 : 1;
    const int k = int(parent.internalId());
    if (k < 0 || k >= mItems.size())
        return 0;
    return mItems[k].childCount;
}

QVariant HDF5FramesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const int k = int(index.internalId());
    if (k < 0 || k >= mItems.size())
        return QVariant();
    const Item& item = mItems[k];
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == 0 ? QVariant(item.name) : QVariant();
    case Qt::DecorationRole:
        if (index.column() != 0)
            return QVariant();
        return mIconProvider.icon(item.isFrame ? QFileIconProvider::File : QFileIconProvider::Folder);
    case IsFrameRole:
        return int(item.isFrame);
    case FrameIdRole:
        return item.isFrame ? QVariant(QString::fromUtf8(item.path)) : QVariant();
    case GroupPathRole: {
        if (!item.isFrame)
            return QString::fromUtf8(item.path);
        // For a frame this is the group that holds it, without the leading slash: "/Run/Frame_3"
        // gives "Run", while "/Frame_3" has its slash at 0 and gives an empty string.
        const int s = item.path.lastIndexOf('/');
        if (s <= 0)
            return QString();
        return QString::fromUtf8(item.path.mid(1, s - 1));
    }
    default:
        return QVariant();
    }
}

// The first frame in list order, not in path order: each group's own frames are stored before the
// contents of its subgroups, so a frame directly under the root wins over one deeper down.
QVariant HDF5FramesModel::firstFrame() const
{
    for (const Item& item : mItems)
        if (item.isFrame)
            return QString::fromUtf8(item.path);
    return QVariant();
}

QModelIndex HDF5FramesModel::index(const QVariant& id) const
{
    const QByteArray path = id.toString().toUtf8();
    // A linear search for the exact path. Groups are skipped, so a group's path gives an invalid
    // index.
    for (int k = 0; k < mItems.size(); ++k)
        if (mItems[k].isFrame && mItems[k].path == path)
            return indexOf(k);
    return QModelIndex();
}

// ---- loaders

FrameLoader::FrameLoader(QObject* parent)
    : QObject(parent)
{
}

// Runs on the worker. mFrame is stored before finished is emitted, so a receiver of that signal
// finds the result in place.
void FrameLoader::start()
{
    emit started();
    mFrame = loadFrame();
    emit finished();
}

void FrameLoader::invoke(void* arg)
{
    if (!arg)
        return;
    auto* loader = static_cast<FrameLoader*>(arg);
    loader->start();
    // The store comes after start, because a receiver may handle finished while the worker is
    // still inside the emission. The release order pairs with the acquire in hasReturned.
    loader->mReturned.store(true, std::memory_order_release);
}

DefaultLoader::DefaultLoader(zv::IDataMgr* dataMgr, const QByteArray& path, unsigned int frameIndex,
                             QObject* parent)
    : FrameLoader(parent)
    , mDataMgr(dataMgr)
    , mPath(path)
    , mFrameIndex(frameIndex)
{
}

// Returns null when the file is no frame file or the id is no number. The loader gets no parent,
// so whoever receives it has to delete it once its worker has returned.
FrameLoader* DefaultLoader::create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    const QByteArray name = fileName.toUtf8();
    if (!dataMgr || !dataMgr->isFrameFile(name.constData()))
        return nullptr;
    if (!id.isValid() || !id.canConvert<unsigned int>())
        return nullptr;
    // canConvert looks at the type alone: the string "abc" passes it and fails only here.
    bool ok = false;
    const unsigned int index = id.toUInt(&ok);
    if (!ok)
        return nullptr;
    return new DefaultLoader(dataMgr, name, index, nullptr);
}

zv::IMpxFrame* DefaultLoader::loadFrame()
{
    if (!mDataMgr)
        return nullptr;
    zv::IData* data = mDataMgr->loadData(mPath.constData(), mFrameIndex);
    return data ? data->asIMpxFrame(0) : nullptr;
}

HDF5Loader::HDF5Loader(zv::IDataMgr* dataMgr, const QByteArray& path, const QByteArray& framePath,
                       QObject* parent)
    : FrameLoader(parent)
    , mDataMgr(dataMgr)
    , mPath(path)
    , mFramePath(framePath)
{
}

FrameLoader* HDF5Loader::create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id)
{
    const QByteArray name = fileName.toUtf8();
    if (!dataMgr || !dataMgr->isFrameFile(name.constData()))
        return nullptr;
    if (!id.isValid() || !id.canConvert<QString>())
        return nullptr;
    return new HDF5Loader(dataMgr, name, id.toString().toUtf8(), nullptr);
}

bool HDF5Loader::dataNameOf(const QByteArray& filePath, const QByteArray& framePath, QByteArray& name,
                            unsigned int& index)
{
    if (framePath.isEmpty() || !framePath.startsWith('/'))
        return false;
    const int s = framePath.lastIndexOf('/');
    const QByteArray last = framePath.mid(s + 1);
    if (!last.startsWith("Frame_"))
        return false;
    unsigned long long n = 0;
    // Starts behind the six characters of "Frame_" and stops at the first character that is no
    // digit; with no digits at all the index is 0. The limit is checked after each digit, so n
    // cannot overflow its 64 bits.
    for (qsizetype i = 6; i < last.size() && last[i] >= '0' && last[i] <= '9'; ++i) {
        n = n * 10 + unsigned(last[i] - '0');
        if (n > 0xFFFFFFFFull)
            return false; // a number no frame index can hold
    }
    index = unsigned(n);
    name = s == 0 ? filePath : filePath + ':' + framePath.mid(1, s - 1);
    return true;
}

zv::IMpxFrame* HDF5Loader::loadFrame()
{
    QByteArray name;
    unsigned int index = 0;
    if (!mDataMgr || !dataNameOf(mPath, mFramePath, name, index))
        return nullptr;
    zv::IData* data = mDataMgr->loadData(name.constData(), index);
    return data ? data->asIMpxFrame(0) : nullptr;
}

// ---- HDF5 group chooser

HDF5SelectDialog::HDF5SelectDialog(zv::IZarvo* zarvo, const QString& fileName, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_HDF5SelectDialog)
{
    ui->setupUi(this);
    mModel = new HDF5FramesModel(zarvo, this);
    mModel->setFileName(fileName);
    ui->tvFrames->setModel(mModel);
    // Made current before the signal is connected, so mSelectedPath stays empty until the user
    // moves to an entry. The window takes an empty path as the file itself, with no group.
    ui->tvFrames->setCurrentIndex(mModel->index(0, 0, QModelIndex()));
    connect(ui->tvFrames->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &HDF5SelectDialog::when_tvFrames_currentChanged);
}

HDF5SelectDialog::~HDF5SelectDialog()
{
    delete ui;
}

void HDF5SelectDialog::when_tvFrames_currentChanged(const QModelIndex& current, const QModelIndex&)
{
    mSelectedPath = mModel->data(current, GroupPathRole).toString();
}

} // namespace Slideview
