/*
 * Lets each property row edit and paint its own value cell inside a QTreeView. The delegate finds
 * the row behind an index and offers it the job first; when the row declines, or the index belongs
 * to another kind of model, the standard delegate does the work. An edited value goes back through
 * the model's setData, so the model sends its usual signals. The view sets up this delegate and
 * passes row heights on to it.
 */
#include "qpropertytreeview.h"

#include "qproperty.h"
#include "qpropertymodel.h"

#include <QApplication>
#include <QPainter>

namespace {

// The row behind an index of a property model, or null for other models and invalid indexes.
QProperty* rowOf(const QModelIndex& index)
{
    if (!index.isValid())
        return nullptr;
    // An index of a proxy model fails this cast too, so such a view gets the standard delegate
    // behaviour throughout.
    auto* model = qobject_cast<const QPropertyModel*>(index.model());
    return model ? model->getProperty(index) : nullptr;
}

} // namespace

QPropertyDelegate::QPropertyDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QWidget* QPropertyDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const
{
    QProperty* row = rowOf(index);
    if (!row)
        return QStyledItemDelegate::createEditor(parent, option, index);
    if (QWidget* own = row->createEditor(parent, option, this))
        return own;
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    // A row that is not editable still opens the standard editor, but disabled: its content is
    // shown and cannot be changed.
    if (editor && !row->isEditable())
        editor->setEnabled(false);
    return editor;
}

void QPropertyDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    QProperty* row = rowOf(index);
    if (!row || !row->setEditorData(editor))
        QStyledItemDelegate::setEditorData(editor, index);
}

void QPropertyDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    QProperty* row = rowOf(index);
    // An invalid QVariant means that the row did not read the editor; the standard delegate then
    // takes the value from the editor itself.
    const QVariant value = row ? row->getEditorData(editor) : QVariant();
    if (!value.isValid())
        QStyledItemDelegate::setModelData(editor, model, index);
    else
        model->setData(index, value, Qt::EditRole);
}

QSize QPropertyDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize hint = QStyledItemDelegate::sizeHint(option, index);
    // One extra pixel leaves room for the grid line on the bottom edge. With a standard height of
    // 20 the hint is 21; a row height of 5 gives 26 when added and 5 when it replaces.
    hint.rheight() += 1;
    if (rowHeight > 0)
        hint.setHeight(addFlag ? hint.height() + rowHeight : rowHeight);
    return hint;
}

void QPropertyDelegate::setRowHeight(int height, bool add)
{
    rowHeight = height;
    addFlag = add;
}

void QPropertyDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QProperty* row = index.column() == 1 ? rowOf(index) : nullptr;
    if (!row || !row->paint(painter, option, index, this))
        QStyledItemDelegate::paint(painter, option, index);
    // The lines come last, otherwise the cell's own background would cover them.
    paintGridLines(painter, option);
}

void QPropertyDelegate::paintGridLines(QPainter* painter, const QStyleOptionViewItem& option)
{
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // The style hint returns the colour as an int holding an ARGB value, hence the cast to QRgb.
    const QColor grid =
        QColor::fromRgba(static_cast<QRgb>(style->styleHint(QStyle::SH_Table_GridLineColor, &option, option.widget)));
    // The view uses one painter for many cells, so the pen is put back afterwards.
    const QPen saved = painter->pen();
    painter->setPen(grid);
    const QRect& r = option.rect;
    painter->drawLine(r.right(), r.top(), r.right(), r.bottom());
    // Starts at 0 instead of the cell's left edge, so that the line also runs under the
    // indentation and branch area.
    painter->drawLine(0, r.bottom(), r.right(), r.bottom());
    painter->setPen(saved);
}

QPropertyTreeView::QPropertyTreeView(QWidget* parent) : QTreeView(parent)
{
    // Called from a constructor, the virtual init resolves to this class's version even when a
    // derived view is being built; a derived view must run its own setup itself.
    init();
}

QPropertyTreeView::QPropertyTreeView(QPropertyModel* model, QWidget* parent) : QTreeView(parent)
{
    init();
    if (model)
        setModel(model);
}

void QPropertyTreeView::init()
{
    setAlternatingRowColors(true);
    // The view measures one row and uses its height for all, which is why setRowHeight has to
    // force a new layout.
    setUniformRowHeights(true);
    delegate = new QPropertyDelegate(this);
    setItemDelegate(delegate);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setRootIsDecorated(true);
    setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked);
}

void QPropertyTreeView::setRowHeight(int height, bool add)
{
    if (delegate)
        delegate->setRowHeight(height, add);
    // Uniform heights are cached: make the view ask the delegate again.
    doItemsLayout();
}

void QPropertyTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    // Fills the branch area with the row's own background, so the colour reaches the left edge.
    // Selected rows are left out to keep the selection colour, and the fill precedes the base
    // call, which draws the branch marks on top.
    if (!selectionModel() || !selectionModel()->selectedIndexes().contains(index)) {
        const QVariant brush = index.data(Qt::BackgroundRole);
        if (brush.canConvert<QBrush>())
            painter->fillRect(rect, brush.value<QBrush>());
    }
    QTreeView::drawBranches(painter, rect, index);
}
