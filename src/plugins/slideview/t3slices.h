// Timepix3 pixel files shown as time slices: the id of a slice (start as a percentage of the
// file, length in seconds of detector time, the quantity shown), the slice list of a file,
// the loader that builds the 256 x 256 frame of one slice on a worker thread, the selector
// widget, and the loader of cluster-log frames. Models and the selector live on the GUI
// thread; a loader's loadFrame runs once on its worker.
#pragma once

#include <QFileIconProvider>
#include <QMetaType>
#include <QWidget>

#include "framesmodel.h"
#include "t3pixelfiles.h"

class QBoxLayout;
class QDoubleSpinBox;
class QLabel;
class QSlider;
class QTabBar;
class QTimer;

namespace Slideview {

enum T3Mode { T3ModeNone = 0, T3ModeCount = 1, T3ModeToT = 2, T3ModeSumToT = 3, T3ModeToA = 4 };

struct T3Params {
    int start = 0;        // percent of the file size
    double duration = 0;  // seconds of detector time
    T3Mode mode = T3ModeNone;
};

} // namespace Slideview

Q_DECLARE_METATYPE(Slideview::T3Params)

namespace Slideview {

// Whether id holds or converts to slice parameters; fills params when it does.
bool t3ParamsOf(const QVariant& id, T3Params& params);

class T3FramesModel : public FramesModel
{
    Q_OBJECT
public:
    T3FramesModel(zv::IZarvo* zarvo, QObject* parent = nullptr);

    void refreshFrames() override;
    QVariant firstFrame() const override;
    QModelIndex index(const QVariant& id) const override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Slices offered for a file of that many bytes.
    static int sliceCount(int64_t fileSize);

private:
    int mCount = 0;
    QFileIconProvider mIconProvider;
};

class T3Loader : public FrameLoader
{
    Q_OBJECT
public:
    // Takes the reader over. duration in ns.
    T3Loader(T3Reader* reader, zv::IDataMgr* dataMgr, uint64_t position, double duration, T3Mode mode,
             QObject* parent = nullptr);
    ~T3Loader() override;

    static FrameLoader* createT3PA(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
    static FrameLoader* createT3P(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
    static FrameLoader* createT3R(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);

    zv::IMpxFrame* loadFrame() override;
    void abort() override { mController.abort(); }
    // The 65536 values of the slice, without a frame around them; false when there is no
    // slice (the reader does not open, cannot be positioned or holds no event there).
    bool buildSlice(std::vector<double>& values);

    double realTime(uint64_t toa, uint32_t ftoa, uint64_t& extension, uint64_t& previousToa);
    void paintPixel(double* buffer, uint32_t matrixIndex, uint16_t tot, double time, double& minTime);

    static constexpr double kTimeOut = 10.0;

    zv::IDataMgr* mDataMgr;
    uint64_t mPosition;
    double mDuration;
    T3Mode mMode;
    T3Reader* mReader;
    T3Controller mController;

private:
    template <typename Reader>
    static FrameLoader* create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
};

class QTpx3Selector : public QWidget
{
    Q_OBJECT
public:
    explicit QTpx3Selector(QWidget* parent = nullptr);
    ~QTpx3Selector() override;

    int start() const;
    void setStart(int start);
    double duration() const;
    void setDuration(double duration);
    T3Mode mode() const;
    void setMode(T3Mode mode);

    void setupUi();
    void updatePositionIndicator(int value);
    void fireFrameChanged();

signals:
    void frameChanged(const QVariant& params);

public slots:
    void when_mModeSelector_currentChanged(int index);
    void when_mPositionSlider_valueChanged(int value);
    void when_mDurationSelector_valueChanged(double value);
    void when_mTimer_timeout();

public:
    QBoxLayout* mMainLayout = nullptr;
    QBoxLayout* mTopLayout = nullptr;
    QBoxLayout* mBottomLayout = nullptr;
    QTabBar* mModeSelector = nullptr;
    QSlider* mPositionSlider = nullptr;
    QLabel* mPositionIndicator = nullptr;
    QLabel* mDurationLabel = nullptr;
    QDoubleSpinBox* mDurationSelector = nullptr;
    QTimer* mTimer = nullptr;
    int mTabCount = -1, mTabToT = -1, mTabSumToT = -1, mTabToA = -1;
    bool mUpdating = false;
};

// One frame of a cluster log as a frame of doubles; a Timepix3 log (pixels with times) gives
// a frame of zeros with the sub-frames "ToT" (values) and "ToA" (time + 1 where a pixel is
// named, 0 elsewhere).
class ClusterLogLoader : public FrameLoader
{
    Q_OBJECT
public:
    ClusterLogLoader(zv::IDataMgr* dataMgr, const QByteArray& path, unsigned int frameIndex,
                     QObject* parent = nullptr);
    static FrameLoader* create(zv::IDataMgr* dataMgr, const QString& fileName, const QVariant& id);
    zv::IMpxFrame* loadFrame() override;

    static void initToA(double* buffer, uint64_t count);
    static void updateToA(double* buffer, uint64_t count);

    zv::IDataMgr* mDataMgr;
    QByteArray mPath;
    unsigned int mFrameIndex;
};

} // namespace Slideview
