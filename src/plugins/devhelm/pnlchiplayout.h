// The chip-layout editor of a multi-chip device: how its chips sit in the matrix, as a grid of
// width x height positions (position p = column + width x row, row 0 at the bottom) holding a
// chip index (from 0, shown from 1) and a rotation code (0 = 0, 1 = 90, 2 = 180, 3 = 270
// degrees) each. QChipLayouter draws the grid and lets chips be dragged to other positions
// and turned with the right button; PnlChipLayout adds the grid-size boxes and the preset
// layouts. The settings dialogs fill the panel from the device and read it back on OK; the
// panel writes nothing to the device. GUI thread only.
#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QSetSpinBox;
class QVBoxLayout;

class QChipLayouter : public QWidget
{
    Q_OBJECT
public:
    explicit QChipLayouter(QWidget* parent = nullptr);

    // Grid size with its chips and angles (one entry per position).
    void setLayout(unsigned width, unsigned height, const std::vector<int>& chips, const std::vector<int>& angles);
    // A new grid size only: the arrays keep their order, so chips keep their position index.
    void setLayout(unsigned width, unsigned height);
    // Where the pointers are non-null: the grid size; always copies of both arrays.
    void getLayout(unsigned* width, unsigned* height, std::vector<int>& chips, std::vector<int>& angles) const;

    // The position under a point of the widget, or -1 for none.
    int positionAt(const QPoint& point) const;
    // The top-left corner of a position's box.
    QPoint positionOrigin(int position) const;
    int selectedPosition() const { return mSelected; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int mLeftOffset = 2;
    int mTopOffset = 2;
    int mHorizontalGap = 2;
    int mVerticalGap = 2;
    int mChipWidth = 40;
    int mChipHeight = 40;
    unsigned mGridWidth = 1;
    unsigned mGridHeight = 1;
    std::vector<int> mChips{0};
    std::vector<int> mAngles{0};
    int mSelected = -1;
    int mDragged = -1;
};

class Ui_PnlChipLayout
{
public:
    QVBoxLayout* verticalLayout;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* verticalLayout_2;
    QChipLayouter* wgChipLayouter;
    QWidget* wgLayoutBottom;
    QHBoxLayout* horizontalLayout;
    QLabel* label;
    QSetSpinBox* sbLayoutWidth;
    QLabel* label_2;
    QSetSpinBox* sbLayoutHeight;
    QLabel* label_3;
    QComboBox* cmbLayoutPreset;

    void setupUi(QWidget* form);
    void retranslateUi(QWidget* form);
};

namespace PluginDevhelm {

// A preset layout.
class ChipsLayout
{
public:
    ChipsLayout() = default;
    // Copies width x height entries of each array when both are given and the grid is not
    // empty; otherwise both arrays stay empty.
    ChipsLayout(uint32_t width, uint32_t height, const int* chips, const int* angles);
    ChipsLayout(const ChipsLayout& other) = default;
    ChipsLayout& operator=(const ChipsLayout& other) = default;

    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<int> chips;
    std::vector<int> angles;
};

class PnlChipLayout : public QWidget
{
    Q_OBJECT
public:
    explicit PnlChipLayout(QWidget* parent = nullptr);
    ~PnlChipLayout() override;

    // Takes width x height entries of both arrays, offers the divisors of their count as
    // widths and heights and the presets of that many chips.
    void setLayout(unsigned width, unsigned height, const int* chips, const int* angles);
    void fillLayout(unsigned width, unsigned height, const std::vector<int>& chips, const std::vector<int>& angles);
    // Grid size where the pointers are non-null; the chips and angles into the caller's
    // arrays (room for chipCount() entries each, where non-null).
    void getLayout(unsigned* width, unsigned* height, int* chips, int* angles) const;
    // The divisors of n from 1 to n, in increasing order.
    static QList<int> getAllowedNumbers(int n);

    unsigned chipCount() const { return mChipCount; }
    const QMap<QString, ChipsLayout>& presets() const { return mPresets; }
    Ui_PnlChipLayout* form() const { return mForm; }

public slots:
    void on_sbLayoutWidth_valueChanged(int width);
    void on_sbLayoutHeight_valueChanged(int height);
    // Applies the preset of the item's text (nothing for "None").
    void on_cmbLayoutPreset_activated(int index);

private:
    // One side of the grid became side: the other side follows (other's signals blocked) and
    // the layouter takes the new size.
    void gridSideChanged(int side, QSetSpinBox* other);

    Ui_PnlChipLayout* mForm;
    unsigned mChipCount = 1;
    QMap<QString, ChipsLayout> mPresets;
};

} // namespace PluginDevhelm
