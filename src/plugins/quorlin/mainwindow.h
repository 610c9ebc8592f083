// The "Elvask 2x2 Data" window: the chip offsets in a table, the preview of the correction of
// the frame the filter saw last, and the converter that turns one frame file or a folder of
// them into corrected ASCII or multi-frame files on a worker thread.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <memory>

#include "chipoffsets.h"

class QTableWidgetItem;

namespace zv {
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginQuorlin {

class Ui_MainWindow;
struct ConvertJob;

// What the converter did with one input file.
enum class ConvertResult {
    Converted, // frames written, or the file holds none
    Skipped,   // a companion file or not a frame file
    Failed,    // a frame that did not load or save, or an output that would replace the input
};

// Converts the frames of input into files named after output (its folder and its name up to
// the first dot): typeIndex 0 gives ASCII matrices (".txt", numbered "_000" ... when the file
// holds several frames), any other index one multi-frame file (".zmf"). Any thread.
ConvertResult convertFile(zv::IZarvo* core, const Offsets& offsets, int typeIndex, const QString& input,
                          const QString& output);

// The eight offsets shown in the table: the text of a cell parsed as a decimal integer within
// the offset limit, else def.
int32_t toIntDef(const QString& text, int32_t def);
// The offset a table cell's text gives: true with *value for a whole number within the offset
// limit, else false with *error naming the cell (cell), the text and the range.
bool offsetFromText(const QString& text, const QString& cell, int32_t* value, QString* error);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(zv::IZarvo* core, std::shared_ptr<ChipOffsets> offsets, QWidget* parent = nullptr);
    // Stops a running conversion (waiting, bounded, for its file in hand) and saves the
    // offsets.
    ~MainWindow() override;

    Ui_MainWindow* ui() const { return mUi.get(); }

    // A new frame (the caller releases it with destroy()) with the window's offsets, which are
    // normalised afterwards; null when it cannot be made.
    zv::IMpxFrame* transformFrame(zv::IMpxFrame* source);

    void setToGui();
    void loadFromGui();
    // Holds a reference on frame (null: none) as the current frame and shows its correction.
    void setFrame(zv::IMpxFrame* frame);
    void showTransformedFrame();
    // Loads frame index of path as the current frame, without refreshing the preview; whether
    // a current frame is held now.
    bool loadFrameFromFile(const QString& path, uint32_t index);
    zv::IMpxFrame* currentFrame() const { return mFrame; }
    bool isConverting() const { return static_cast<bool>(mJob); }

signals:
    void sigProgress(QString fileName);
    void sigFinished();

public slots:
    void on_btSet_clicked();
    void on_tbBrowseIn_clicked();
    void on_tbBrowseOut_clicked();
    void on_btConvert_clicked();
    void onProgress(QString fileName);
    void onFinished();

private:
    void releaseFrame();
    void stopConversion();
    // "Chip1 Offset X" for row 0, column 0: the headers the user sees.
    QString cellName(int row, int column) const;
    int32_t offsetInForce(int row, int column) const;
    void onCellChanged(QTableWidgetItem* item);

    std::unique_ptr<Ui_MainWindow> mUi;
    zv::IZarvo* mCore;
    std::shared_ptr<ChipOffsets> mOffsets;
    zv::IMpxFrame* mFrame = nullptr;
    std::shared_ptr<ConvertJob> mJob;
    // While the table is filled from the offsets: those cells need no check.
    bool mShowingOffsets = false;
};

} // namespace PluginQuorlin
