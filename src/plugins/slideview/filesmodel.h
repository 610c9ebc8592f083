// The frame viewer's file list (the data files of one folder, or a list of paths), the table
// of one frame's metadata as text, and the tabs naming the sub-frames of the shown frame,
// which keep the chosen sub-frame by name from frame to frame. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include "zv/IMpxFrame.h"
#include "zv/containers.h"

class QTabBar;

namespace Slideview {

class FilesModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit FilesModel(QObject* parent = nullptr);

    void setNameFilters(const QStringList& nameFilters);
    void setDirectory(const QString& path);
    // List mode: the rows are the existing files among paths that match the filters.
    void setFileNames(const QStringList& paths);

    // The row whose file path is exactly path, column 0; invalid when there is none.
    virtual QModelIndex index(const QString& path) const;
    using QAbstractTableModel::index;
    virtual void refreshFiles();
    virtual void refreshFiles(const QStringList& paths);
    virtual bool showPaths() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    QString directory;
    QStringList filters;
    QList<QFileInfo> files;
    QFileIconProvider iconProvider;

private:
    bool matchesFilters(const QString& name) const;
};

class MetaDataModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit MetaDataModel(QObject* parent = nullptr);

    void setFrame(zv::IMpxFrame* frame);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text of a value of the element type (a _DataType code) held in size bytes; an
    // invalid QVariant for a type outside 0-11.
    static QVariant toVariant(const void* data, uint8_t type, uint64_t size);
    static QString numbers(const unsigned char* values, uint64_t count);
    static QString numbers(const short* values, uint64_t count);
    static QString numbers(const unsigned short* values, uint64_t count);
    static QString numbers(const int* values, uint64_t count);
    static QString numbers(const unsigned int* values, uint64_t count);
    static QString numbers(const long long* values, uint64_t count);
    static QString numbers(const unsigned long long* values, uint64_t count);
    static QString numbers(const float* values, uint64_t count);
    static QString numbers(const double* values, uint64_t count);
    static QString bools(const int* values, uint64_t count);

    zv::IMpxFrame* frame = nullptr;
    zv::StrList names;
};

class QSubframeSelector : public QWidget
{
    Q_OBJECT
public:
    explicit QSubframeSelector(QWidget* parent = nullptr);

    void setupUi();
    void clear();
    void setSubFrames(zv::IPtrList<zv::IMpxFrame*>* subFrames);

signals:
    void subFrameChanged(int index);

public slots:
    void onTabSelected(int index);

public:
    QTabBar* mTabBar = nullptr;
    QString mSelectedName;
    bool mUpdating = false;
};

} // namespace Slideview
