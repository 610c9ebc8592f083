/*
 * Serves a tree of QProperty rows to Qt views; the invisible root stands for the invalid index,
 * and each valid index carries its row as internal pointer. Reads are passed on to the row itself.
 * The setData overloads by key and by row resolve to an index and end in the index version, which
 * lets the row decide and then sends the signals. The tree and the keys map hold the same row
 * pointers, so a row about to be deleted has to leave the map too.
 */
#include "qpropertymodel.h"

#include "qproperty.h"

QPropertyModel::QPropertyModel(QObject* parent) : QAbstractItemModel(parent), root(new QProperty(QString(), true))
{
    headers[0] = tr("Property");
    headers[1] = tr("Value");
    headers[2] = tr("Description");
}

QPropertyModel::~QPropertyModel()
{
    delete root;
}

QModelIndex QPropertyModel::index(int row, int column, const QModelIndex& parentIndex) const
{
    // Cells in columns 0 and 1 can be parents, a description cell cannot; rowCount applies the
    // same test, so the two agree.
    if (column < 0 || column >= columnCount() || (parentIndex.isValid() && parentIndex.column() >= 2))
        return QModelIndex();
    QProperty* child = getProperty(parentIndex)->getChild(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex QPropertyModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return QModelIndex();
    QProperty* up = static_cast<QProperty*>(index.internalPointer())->getParent();
    // Top-level rows report an invalid parent, because the root is never shown as an index.
    if (!up || up == root || !up->getParent())
        return QModelIndex();
    // The parent index is in column 0 whatever column the child is in, so all cells of one row
    // name the same parent.
    return createIndex(up->getParent()->getChildRow(up), 0, up);
}

int QPropertyModel::rowCount(const QModelIndex& parentIndex) const
{
    if (parentIndex.isValid() && parentIndex.column() >= 2)
        return 0;
    return getProperty(parentIndex)->getRowCount();
}

int QPropertyModel::columnCount(const QModelIndex&) const
{
    return showDescription ? 3 : 2;
}

QVariant QPropertyModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    return getProperty(index)->data(index.column(), role);
}

Qt::ItemFlags QPropertyModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return getProperty(index)->flags(index.column());
}

QVariant QPropertyModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return section;
    return section >= 0 && section < 3 ? QVariant(headers[section]) : QVariant();
}

bool QPropertyModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid())
        return false;
    if (index.column() != 1)
        return true;
    QProperty* row = getProperty(index);
    // The row refuses a value by returning false; then no signal is sent, yet the edit counts as
    // handled.
    if (!row->setData(value, role))
        return true;
    // Some rows ask for their parent's value cell to be repainted with them. For a top-level row
    // the parent is the root, its index is invalid and nothing is sent.
    if (row->getUpdateParent()) {
        const QModelIndex up = getIndexFromProperty(row->getParent(), 1);
        if (up.isValid())
            emit dataChanged(up, up);
    }
    emit onDataChangedByEditor(row);
    // The slot may have rebuilt the tree; only a row still in it is repainted.
    const QModelIndex again = getIndexFromProperty(row, 1);
    if (again.isValid())
        emit dataChanged(again, again);
    return true;
}

bool QPropertyModel::contains(const QProperty* row) const
{
    return row && row != root && row->isSelfOrAncestor(root);
}

bool QPropertyModel::addProperty(QProperty* row, const QString& key, const QString& parentKey, bool notify)
{
    if (!row)
        return false;
    // An unknown parentKey falls back to the top level. So does a key whose row is outside the
    // tree, which can happen because addPropertyToMaps enters a row without looking at its place.
    QProperty* up = keys.value(parentKey, nullptr);
    if (!up || !contains(up))
        up = root;
    // The second test prevents a cycle: a row cannot go under itself or one of its descendants. It
    // also refuses the root, an ancestor of every possible parent.
    if (row->getParent() == up || up->isSelfOrAncestor(row))
        return false;
    // A row that moves inside the model leaves its old place first, so views never see it twice.
    if (notify && contains(row)) {
        const QModelIndex from = getIndexFromProperty(row->getParent(), 0);
        const int at = row->getParent()->getChildRow(row);
        beginRemoveRows(from, at, at);
        row->getParent()->removeChild(row);
        endRemoveRows();
    }
    // Position and parent index are taken after the removal above, which may have shifted them: if
    // the row was top-level row 0 and its new parent row 1, that parent is row 0 by now.
    const int at = up->getRowCount();
    if (notify)
        beginInsertRows(getIndexFromProperty(up, 0), at, at);
    up->addChild(row);
    // A key already in use now names the new row; the earlier row stays in the tree but is no
    // longer found by this key.
    if (!key.isEmpty())
        keys[key] = row;
    if (notify)
        endInsertRows();
    return true;
}

QProperty* QPropertyModel::createProperty(const QString& key, const QString& name, const QString& parentKey,
                                          const QVariant& value)
{
    auto* row = new QProperty(name, true);
    row->setValue(value);
    // A row that was refused never entered the tree, so it still belongs to this method and is
    // deleted here.
    if (!addProperty(row, key, parentKey, true)) {
        delete row;
        return nullptr;
    }
    return row;
}

QProperty* QPropertyModel::getProperty(const QString& key) const
{
    return keys.value(key, nullptr);
}

bool QPropertyModel::setData(QProperty* row, const QVariant& value, int role)
{
    const QModelIndex index = getIndexFromProperty(row, 1);
    return index.isValid() && setData(index, value, role);
}

bool QPropertyModel::setData(const QString& key, const QVariant& value, int role)
{
    QProperty* row = getProperty(key);
    return row && setData(row, value, role);
}

void QPropertyModel::clear()
{
    beginResetModel();
    // The keys go before the rows they point to, and a fresh root is in place before endResetModel
    // makes the views read the model again.
    keys.clear();
    delete root;
    root = new QProperty(QString(), true);
    endResetModel();
}

void QPropertyModel::setDataChanged()
{
    emit dataChanged(QModelIndex(), QModelIndex());
}

void QPropertyModel::setShowDescription(bool show)
{
    if (show == showDescription)
        return;
    // The column count changes: views must drop what they know of the old columns.
    beginResetModel();
    showDescription = show;
    endResetModel();
}

bool QPropertyModel::isDescriptionShown() const
{
    return showDescription;
}

QProperty* QPropertyModel::getProperty(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<QProperty*>(index.internalPointer()) : root;
}

QModelIndex QPropertyModel::getIndexFromProperty(QProperty* row, int column) const
{
    // The contains test also guarantees a non-null parent for the line below, since the root
    // itself is already ruled out.
    if (!row || row == root || column < 0 || column >= columnCount() || !contains(row))
        return QModelIndex();
    return createIndex(row->getParent()->getChildRow(row), column, row);
}

void QPropertyModel::deletePropertyFromMaps(QProperty* row)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (it.value() == row) {
            // Erasing invalidates the iterator, so the loop must end here.
            keys.erase(it);
            return;
        }
}

void QPropertyModel::addPropertyToMaps(QProperty* row, const QString& key)
{
    keys[key] = row;
}

void QPropertyModel::onDataChangedByModel(QProperty* row)
{
    const QModelIndex index = getIndexFromProperty(row, 1);
    if (index.isValid())
        emit dataChanged(index, index);
}
