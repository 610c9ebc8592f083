// The item model over a property tree: columns "Property", "Value" and (when shown)
// "Description"; rows can also be found by a caller-chosen key. The model owns every row
// added to it. GUI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QMap>
#include <QString>
#include <QVariant>

class QProperty;

class QPropertyModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit QPropertyModel(QObject* parent = nullptr);
    ~QPropertyModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Writes column 1 of the row; true also when nothing changed (other columns, a value
    // equal to the old one), false only for an invalid index.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Adds row as the last child of the row under parentKey (the top level when no row has
    // that key) and enters it under key when key is not empty. False for a null row, a row
    // already a child of that parent, and a row that would become its own descendant. A row
    // that sits under another parent of this model moves.
    virtual bool addProperty(QProperty* row, const QString& key, const QString& parentKey = QString(),
                             bool notify = true);
    // A plain editable row with that name and value, added with notification; null when
    // adding failed.
    virtual QProperty* createProperty(const QString& key, const QString& name, const QString& parentKey,
                                      const QVariant& value);
    // The row under key, or null.
    virtual QProperty* getProperty(const QString& key) const;
    // setData on the row's value cell; false when the row is not in the model.
    virtual bool setData(QProperty* row, const QVariant& value, int role = Qt::EditRole);
    // The same for the row under key; false when no row has that key.
    virtual bool setData(const QString& key, const QVariant& value, int role = Qt::EditRole);
    // Deletes every row (open editors are closed first by the views).
    virtual void clear();
    // Tells the views that anything may have changed.
    virtual void setDataChanged();
    virtual void setShowDescription(bool show);
    virtual bool isDescriptionShown() const;
    // The index's row, or the root for an invalid index.
    virtual QProperty* getProperty(const QModelIndex& index) const;
    // The index of the row's cell; invalid for null, the root, a row outside the tree and
    // a column the model does not have.
    virtual QModelIndex getIndexFromProperty(QProperty* row, int column) const;
    // Removes the first key (in key order) that names the row.
    virtual void deletePropertyFromMaps(QProperty* row);
    // Enters row under key, replacing what the key named.
    virtual void addPropertyToMaps(QProperty* row, const QString& key);

    // Whether row hangs (through its parents) from this model's root.
    bool contains(const QProperty* row) const;
    QProperty* rootProperty() const { return root; }

signals:
    // A value changed through setData (the view's editors, check boxes).
    void onDataChangedByEditor(QProperty* row);

public slots:
    // Repaints the row's value cell after its owner changed the value itself.
    void onDataChangedByModel(QProperty* row);

private:
    QMap<QString, QProperty*> keys;
    QProperty* root;
    QString headers[3];
    bool showDescription = false;
};
