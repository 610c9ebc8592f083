// The bar of chip buttons under the scan plots: one checkable button per chip, one pressed at
// a time, telling which chip's curves to show.
#pragma once

#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QAdjustingScrollArea;

class QChipToolBar : public QWidget
{
    Q_OBJECT
public:
    explicit QChipToolBar(QWidget* parent = nullptr);

    // The outer layout holding the scroll area; once after construction.
    void layout();
    // The buttons for the current chip count, "Chip 1" pressed.
    void relayoutBar();
    void setChipCount(int count) { mChipCount = count; }
    int chipCount() const { return mChipCount; }
    QButtonGroup* buttonGroup() const { return mGroup; }

signals:
    void chipChanged(int chipIndex);

public slots:
    void onButtonClicked(QAbstractButton* button);

private:
    int mChipCount = 1;
    QHBoxLayout* mOuter = nullptr;
    QAdjustingScrollArea* mScroll = nullptr;
    QButtonGroup* mGroup = nullptr;
};
