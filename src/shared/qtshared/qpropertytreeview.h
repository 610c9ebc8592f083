// The tree view of a property model and its delegate, which asks each row for its own
// editor and paints grid lines between the cells. GUI thread only.
#pragma once

#include <QStyledItemDelegate>
#include <QTreeView>

class QPropertyModel;

class QPropertyDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit QPropertyDelegate(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // A positive height replaces (add false) or is added to (add true) the standard height.
    void setRowHeight(int height, bool add);

    // The grid lines along the cell's right and bottom edges, in the style's grid colour.
    static void paintGridLines(QPainter* painter, const QStyleOptionViewItem& option);

    int rowHeight = 0;
    bool addFlag = false;
};

class QPropertyTreeView : public QTreeView
{
    Q_OBJECT
public:
    explicit QPropertyTreeView(QWidget* parent = nullptr);
    QPropertyTreeView(QPropertyModel* model, QWidget* parent = nullptr);

    // Alternating rows, uniform heights, a new QPropertyDelegate, single whole-row selection,
    // editing on a change of the current item or a click on the selected one.
    virtual void init();
    void setRowHeight(int height, bool add);

    // The delegate in use; a derived view that installs its own records it here.
    QPropertyDelegate* delegate = nullptr;

protected:
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
};
