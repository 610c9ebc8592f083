/*
 * Supplies Qt table models for a list of files and for a frame's metadata, and a row of tabs for
 * picking a sub-frame. The file model shows either one directory's entries or a given list of
 * paths, an empty directory string marking the latter, and swaps its list inside a model reset.
 * The metadata model keeps a frame pointer and the item names, and reads a value from the frame
 * when a view asks for it. The tab row remembers the selected name, so the selection carries over
 * to a new set of sub-frames that has this name too.
 */
#include "filesmodel.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QPalette>
#include <QRegularExpression>
#include <QTabBar>

#include <cstring>

namespace Slideview {

FilesModel::FilesModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

// New patterns act at once on a directory listing. A list given as paths stays as it is, and the
// patterns apply to the next setFileNames.
void FilesModel::setNameFilters(const QStringList& nameFilters)
{
    if (nameFilters == filters)
        return;
    filters = nameFilters;
    refreshFiles();
}

void FilesModel::setDirectory(const QString& path)
{
    // Setting the same path again does not read the folder again.
    if (path == directory)
        return;
    directory = path;
    refreshFiles();
}

void FilesModel::setFileNames(const QStringList& paths)
{
    // The empty directory makes the first column show paths instead of bare names, and keeps the
    // parameterless refreshFiles from replacing this list.
    directory.clear();
    refreshFiles(paths);
}

// Compares the path text as the list holds it, so a relative and an absolute spelling of one file
// do not match. Without a match the index is invalid.
QModelIndex FilesModel::index(const QString& path) const
{
    for (int row = 0; row < files.size(); ++row)
        if (files[row].filePath() == path)
            return createIndex(row, 0);
    return QModelIndex();
}

bool FilesModel::matchesFilters(const QString& name) const
{
    // One matching pattern is enough, and an empty pattern list matches nothing. The converted
    // wildcard covers the whole name: "*.txt" takes "A.TXT" but not "a.txt.bak".
    for (const QString& pattern : filters) {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption);
        if (re.match(name).hasMatch())
            return true;
    }
    return false;
}

void FilesModel::refreshFiles()
{
    // Views drop their indexes and row counts on a reset, so the list may change only between the
    // begin and end calls.
    beginResetModel();
    if (!directory.isEmpty()) {
        // An unreadable or missing folder lists nothing.
        QDir dir(directory);
        dir.setNameFilters(filters);
        dir.setFilter(QDir::Files | QDir::Readable);
        dir.setSorting(QDir::Name);
        files = dir.entryInfoList();
    }
    endResetModel();
}

void FilesModel::refreshFiles(const QStringList& paths)
{
    beginResetModel();
    files.clear();
    for (const QString& path : paths) {
        QFileInfo info(path);
        // Missing files, folders and names that match no pattern are left out silently; the rest
        // keep the caller's order, repeated paths included.
        if (info.exists() && info.isFile() && matchesFilters(info.fileName()))
            files.append(info);
    }
    endResetModel();
}

bool FilesModel::showPaths() const
{
    return directory.isEmpty();
}

int FilesModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent gets no rows.
    return parent.isValid() ? 0 : int(files.size());
}

int FilesModel::columnCount(const QModelIndex&) const
{
    return 3;
}

QVariant FilesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= files.size())
        return QVariant();
    const QFileInfo& info = files[index.row()];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        if (column == 0)
            return showPaths() ? info.filePath() : info.fileName();
        // Date and size leave as typed values, not text, so that the view formats them and a
        // sorting proxy compares them as date and number.
        if (column == 1)
            return info.lastModified();
        if (column == 2)
            return qint64(info.size());
        return QVariant();
    case Qt::DecorationRole:
        return column == 0 ? QVariant(iconProvider.icon(info)) : QVariant();
    case Qt::TextAlignmentRole:
        if (column == 0 || column == 1)
            return int(Qt::AlignLeft);
        if (column == 2)
            return int(Qt::AlignRight);
        return QVariant();
    // The model stripes the rows itself: rows 0, 2, 4 take the base colour, rows 1, 3, 5 the
    // alternate one.
    case Qt::BackgroundRole: {
        const QPalette palette = QApplication::palette();
        return palette.brush(palette.currentColorGroup(),
                             index.row() % 2 ? QPalette::AlternateBase : QPalette::Base);
    }
    // The custom roles ignore the column, so any cell of a row yields its file's name, listed path
    // or absolute path.
    case Qt::UserRole + 1:
        return info.fileName();
    case Qt::UserRole + 2:
        return info.filePath();
    case Qt::UserRole + 3:
        return info.absoluteFilePath();
    default:
        return QVariant();
    }
}

QVariant FilesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return section + 1;
    switch (section) {
    case 0:
        return QStringLiteral("File");
    case 1:
        return QStringLiteral("Last modified");
    case 2:
        return QStringLiteral("Size");
    default:
        return QVariant();
    }
}

MetaDataModel::MetaDataModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void MetaDataModel::setFrame(zv::IMpxFrame* newFrame)
{
    // Frames are compared by address, so passing the same pointer again does not reread the names.
    // The model does not delete the frame, and data() calls into it later: the pointer must stay
    // valid until another frame or null is set.
    if (newFrame == frame)
        return;
    beginResetModel();
    frame = newFrame;
    // Cleared before the null check, so that a null frame leaves an empty table.
    names.clear();
    if (frame)
        frame->metaDataNamesList(&names);
    endResetModel();
}

int MetaDataModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(names.size());
}

int MetaDataModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant MetaDataModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || !frame || index.row() < 0 ||
        uint32_t(index.row()) >= names.size())
        return QVariant();
    // The value is looked up by name at each request; an item the frame does not return leaves its
    // cell empty.
    zv::IMetaData* item = frame->metaData(names.get(uint32_t(index.row())));
    if (!item)
        return QVariant();
    if (index.column() == 0)
        return QString::fromUtf8(item->name());
    if (index.column() == 1)
        return toVariant(item->data(), item->type(), item->size());
    return QVariant();
}

QVariant MetaDataModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return section + 1;
    if (section == 0)
        return QStringLiteral("Name");
    if (section == 1)
        return QStringLiteral("Value");
    return QVariant();
}

namespace {

// Joins the values with single spaces; a null pointer gives an empty text whatever the count.
// Bytes are promoted to int here, so 65 appears as "65" and not as a letter.
template <typename T>
QString joinIntegers(const T* values, uint64_t count)
{
    QString text;
    if (!values)
        return text;
    for (uint64_t i = 0; i < count; ++i) {
        if (i)
            text += QLatin1Char(' ');
        text += QString::number(values[i]);
    }
    return text;
}

template <typename T>
QString joinReals(const T* values, uint64_t count)
{
    QString text;
    if (!values)
        return text;
    for (uint64_t i = 0; i < count; ++i) {
        if (i)
            text += QLatin1Char(' ');
        // Six significant digits, with an exponent where that is shorter: 0.5 stays "0.5", 1234567
        // becomes "1.23457e+06".
        text += QString::number(double(values[i]), 'g', 6);
    }
    return text;
}

} // namespace

QString MetaDataModel::numbers(const unsigned char* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const short* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const unsigned short* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const int* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const unsigned int* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const long long* values, uint64_t count) { return joinIntegers(values, count); }
QString MetaDataModel::numbers(const unsigned long long* values, uint64_t count)
{
    return joinIntegers(values, count);
}
QString MetaDataModel::numbers(const float* values, uint64_t count) { return joinReals(values, count); }
QString MetaDataModel::numbers(const double* values, uint64_t count) { return joinReals(values, count); }

// Each flag occupies a whole int and any non-zero value is true: 0 and 5 give "False True".
QString MetaDataModel::bools(const int* values, uint64_t count)
{
    QString text;
    if (!values)
        return text;
    for (uint64_t i = 0; i < count; ++i) {
        if (i)
            text += QLatin1Char(' ');
        text += values[i] ? QStringLiteral("True") : QStringLiteral("False");
    }
    return text;
}

QVariant MetaDataModel::toVariant(const void* data, uint8_t type, uint64_t size)
{
    // Sizes that are not a multiple of the element size show the whole elements only.
    switch (type) {
    // Takes all size bytes as text, without stopping at a zero as type 11 does.
    case 0:
        return data ? QString::fromUtf8(static_cast<const char*>(data), qsizetype(size)) : QString();
    case 1:
        return numbers(static_cast<const unsigned char*>(data), size);
    case 2:
        // size counts bytes, while numbers() expects elements: 7 bytes give 7 / 2 = 3 values.
        return numbers(static_cast<const short*>(data), size / 2);
    case 3:
        return numbers(static_cast<const unsigned short*>(data), size / 2);
    case 4:
        return numbers(static_cast<const int*>(data), size / 4);
    case 5:
        return numbers(static_cast<const unsigned int*>(data), size / 4);
    case 6:
        return numbers(static_cast<const long long*>(data), size / 8);
    case 7:
        return numbers(static_cast<const unsigned long long*>(data), size / 8);
    case 8:
        return numbers(static_cast<const float*>(data), size / 4);
    case 9:
        return numbers(static_cast<const double*>(data), size / 8);
    case 10:
        return bools(static_cast<const int*>(data), size / 4);
    case 11: {
        if (!data)
            return QString();
        // The text ends at its zero, but never beyond the item's bytes.
        const char* text = static_cast<const char*>(data);
        const void* end = std::memchr(text, 0, size_t(size));
        // "ab" with its zero in an 8-byte item has length 2; with no zero among the 8 bytes the
        // length is 8.
        const size_t length = end ? size_t(static_cast<const char*>(end) - text) : size_t(size);
        return QString::fromUtf8(text, qsizetype(length));
    }
    default:
        return QVariant();
    }
}

QSubframeSelector::QSubframeSelector(QWidget* parent)
    : QWidget(parent)
    , mTabBar(new QTabBar(this))
{
    setupUi();
}

void QSubframeSelector::setupUi()
{
    auto* layout = new QHBoxLayout(this);
    layout->addStretch();
    layout->addWidget(mTabBar);
    layout->addStretch();
    mTabBar->setShape(QTabBar::RoundedSouth);
    connect(mTabBar, &QTabBar::currentChanged, this, &QSubframeSelector::onTabSelected);
}

void QSubframeSelector::clear()
{
    // Removing tabs changes the bar's current tab and so triggers onTabSelected. The flag keeps
    // that from overwriting the remembered name, which must survive until setSubFrames has looked
    // for it.
    mUpdating = true;
    // Going from the back keeps the remaining indexes valid.
    for (int i = mTabBar->count() - 1; i >= 0; --i)
        mTabBar->removeTab(i);
    mUpdating = false;
}

void QSubframeSelector::setSubFrames(zv::IPtrList<zv::IMpxFrame*>* subFrames)
{
    clear();
    // Without sub-frames no signal is sent, and the remembered name waits for the next set.
    if (!subFrames || subFrames->size() == 0)
        return;
    // Raised again because clear() has lowered it: the first tab added becomes current by itself,
    // which is not a choice of the user.
    mUpdating = true;
    int chosen = -1;
    for (uint32_t i = 0; i < subFrames->size(); ++i) {
        zv::IMpxFrame* sub = subFrames->get(i);
        const QString name = sub ? QString::fromUtf8(sub->frameName().c_str()) : QString();
        const int tab = mTabBar->addTab(name);
        if (name == mSelectedName)
            chosen = tab;
    }
    // With "B" remembered, the tabs A, B, C select index 1; the tabs A, C fall back to index 0,
    // and "A" is remembered from then on.
    if (chosen < 0) {
        mSelectedName.clear();
        chosen = 0;
    }
    mTabBar->setCurrentIndex(chosen);
    // A tab bar that is not on screen keeps its old size in its parent's layout: without
    // this the tabs of a hidden selector stay zero pixels high once it is shown.
    mTabBar->updateGeometry();
    mUpdating = false;
    mSelectedName = mTabBar->tabText(mTabBar->currentIndex());
    // Sent once for each new set, even if the index is the same as before, because another
    // sub-frame may now stand behind it.
    emit subFrameChanged(mTabBar->currentIndex());
}

void QSubframeSelector::onTabSelected(int index)
{
    // Only changes made outside clear() and setSubFrames update the remembered name and are passed
    // on from here.
    if (mUpdating)
        return;
    mSelectedName = mTabBar->tabText(index);
    emit subFrameChanged(index);
}

} // namespace Slideview
