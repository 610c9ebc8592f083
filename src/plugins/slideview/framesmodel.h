// What the frame viewer can show of one data file, as a Qt item model with an id per entry
// (frames of a frame file, frame groups of an HDF5 file), and the loaders that read the frame
// of an id on a detached worker thread. Roles: Qt::UserRole + 1 is-frame (int), + 2 the frame
// id, + 3 (HDF5 lists) the group path of the entry. Models and the dialog live on the GUI
// thread; a loader's loadFrame runs once on its worker and signals from there.
#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QDialog>
#include <QFileIconProvider>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>

#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

class HDF;

namespace Slideview {

enum FrameRoles { IsFrameRole = Qt::UserRole + 1, FrameIdRole = Qt::UserRole + 2, GroupPathRole = Qt::UserRole + 3 };

class FramesModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    FramesModel(zv::IZarvo* zarvo, QObject* parent = nullptr);

    void setFileName(const QString& fileName);
    virtual QVariant firstFrame() const = 0;
    virtual QModelIndex index(const QVariant& id) const = 0;
    using QAbstractItemModel::index;
    virtual void refreshFrames() = 0;

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    zv::IZarvo* mZarvo = nullptr;
    QString mFileName;
};

class DefaultFramesModel : public FramesModel
{
    Q_OBJECT
public:
    DefaultFramesModel(zv::IZarvo* zarvo, QObject* parent = nullptr);

    QVariant firstFrame() const override;
    QModelIndex index(const QVariant& id) const override;
    void refreshFrames() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    int mFrameCount = 0;
    QFileIconProvider mIconProvider;
};

class HDF5FramesModel : public FramesModel
{
    Q_OBJECT
public:
    struct Item {
        int parent = -1;
        QByteArray path;
        QString name;
        bool isFrame = false;
        int firstChild = -1;
        int childCount = 0;
    };

    HDF5FramesModel(zv::IZarvo* zarvo, QObject* parent = nullptr);

    QVariant firstFrame() const override;
    QModelIndex index(const QVariant& id) const override;
    void refreshFrames() override;

    void load(HDF& hdf);
    void loadChildren(HDF& hdf, int node, const QByteArray& path);
    bool isFrame(HDF& hdf, const QByteArray& path) const;
    bool isGroup(HDF& hdf, const QByteArray& path) const;
    QModelIndex indexOf(int node) const;
    void clear();

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Groups deeper than this are not walked: HDF5 links can make a group its own descendant.
    static constexpr int kMaxDepth = 64;

private:
    void loadChildren(HDF& hdf, int node, const QByteArray& path, int depth);
    int rowOf(int node) const;

    QList<Item> mItems;
    QFileIconProvider mIconProvider;
};

class FrameLoader : public QObject
{
    Q_OBJECT
public:
    explicit FrameLoader(QObject* parent = nullptr);

    void start();
    // The entry handed to ThreadWrapper: arg is the loader.
    static void invoke(void* arg);
    virtual zv::IMpxFrame* loadFrame() = 0;
    // Asks a running load to end soon; any thread. Loads that cannot stop ignore it.
    virtual void abort() {}
    // Set by invoke as its very last access to the loader: from then on it may be deleted.
    bool hasReturned() const { return mReturned.load(std::memory_order_acquire); }

    // Null until loadFrame has returned; the caller that takes it owns it.
    zv::IMpxFrame* mFrame = nullptr;
    // Why the load ended early on damaged contents or gave no frame (which file, which row);
    // empty otherwise. Written by loadFrame before finished is emitted.
    QString mFailure;

private:
    std::atomic<bool> mReturned{false};

public:

signals:
    void started();
    void finished();
};

class DefaultLoader : public FrameLoader
{
    Q_OBJECT
public:
    DefaultLoader(zv::IDataMgr* dataMgr, const QByteArray& path, unsigned int frameIndex, QObject* parent = nullptr);
    static FrameLoader* create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
    zv::IMpxFrame* loadFrame() override;

    zv::IDataMgr* mDataMgr;
    QByteArray mPath;
    unsigned int mFrameIndex;
};

class HDF5Loader : public FrameLoader
{
    Q_OBJECT
public:
    HDF5Loader(zv::IDataMgr* dataMgr, const QByteArray& path, const QByteArray& framePath,
               QObject* parent = nullptr);
    static FrameLoader* create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
    zv::IMpxFrame* loadFrame() override;
    // The name and index the data manager is asked for; false for a path that names no frame
    // group.
    static bool dataNameOf(const QByteArray& filePath, const QByteArray& framePath, QByteArray& name,
                           unsigned int& index);

    zv::IDataMgr* mDataMgr;
    QByteArray mPath;
    QByteArray mFramePath;
};

class Ui_HDF5SelectDialog;

class HDF5SelectDialog : public QDialog
{
    Q_OBJECT
public:
    HDF5SelectDialog(zv::IZarvo* zarvo, const QString& fileName, QWidget* parent = nullptr);
    ~HDF5SelectDialog() override;

    QString selectedPath() const { return mSelectedPath; }

public slots:
    void when_tvFrames_currentChanged(const QModelIndex& current, const QModelIndex& previous);

public:
    Ui_HDF5SelectDialog* ui = nullptr;
    HDF5FramesModel* mModel = nullptr;
    QString mSelectedPath;
};

} // namespace Slideview
