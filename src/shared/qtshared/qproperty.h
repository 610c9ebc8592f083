// Rows of the property tree: one named value per row, in a tree that owns its children. The
// row's kind decides the editor (spin boxes, a combo box, the view's check box or line edit)
// and its limits. QPropertyModel shows the tree, QPropertyDelegate asks the rows for their
// editors. GUI thread only.
#pragma once

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStyleOptionViewItem>
#include <QVariant>

class QComboBox;
class QPainter;
class QPropertyDelegate;

class QProperty
{
public:
    QProperty(const QString& name, bool editable);
    // Detaches the row from its parent, then deletes its children, last first.
    virtual ~QProperty();

    // Column 0 display: the name; column 1 display/edit: the value; column 2 display/edit
    // and the tool tip of every column: the description; anything else invalid.
    virtual QVariant data(int column, int role) const;
    // Edit role only: stores the value; true when it differs from the old one.
    virtual bool setData(const QVariant& value, int role);
    // A row that paints its value cell itself returns true; the base paints nothing.
    virtual bool paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                       const QPropertyDelegate* delegate);
    // The row's own editor (a child of parent), or null for the delegate's standard one.
    virtual QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                  const QPropertyDelegate* delegate);
    // Fills an editor from the value; false leaves it to the delegate's standard way.
    virtual bool setEditorData(QWidget* editor);
    // The editor's value, or an invalid QVariant for the delegate's standard way.
    virtual QVariant getEditorData(QWidget* editor);
    virtual Qt::ItemFlags flags(int column) const;

    virtual void setValue(const QVariant& value);
    virtual QVariant getValue() const;
    virtual void setName(const QString& name);
    virtual QString getName() const;
    virtual void setDescription(const QString& description);
    virtual QString getDescription() const;

    // Makes this row the child's parent and appends it (once); its row, or -1 for a null
    // child, for this row itself or for one of its ancestors (which would close a loop).
    virtual int addChild(QProperty* child);
    virtual QList<QProperty*> getChildren() const;
    // The child at row, or null outside 0 ... count - 1.
    virtual QProperty* getChild(int row) const;
    virtual int getRowCount() const;
    virtual QProperty* getParent() const;
    // Moves the row under another parent (null detaches it); nothing when unchanged.
    virtual void setParent(QProperty* parent);
    // Removes every entry of child; clears its parent when that was this row.
    virtual void removeChild(QProperty* child);
    virtual int getChildRow(QProperty* child) const;
    virtual bool getUpdateParent() const;
    virtual bool getUpdateChildren() const;
    virtual void setUpdateBehaviour(bool updateParent, bool updateChildren);
    virtual bool isEditable() const;

    // Whether row is this row or one of its ancestors.
    bool isSelfOrAncestor(const QProperty* row) const;

protected:
    QVariant value;
    QString name;
    QString description;
    bool editable;
    bool updateParent = false;
    bool updateChildren = false;
    QProperty* parent = nullptr;
    QList<QProperty*> children;
};

// The editor of double rows: shows the value in the general number form.
class QPTVDoubleSpinBox : public QDoubleSpinBox
{
    Q_OBJECT
public:
    explicit QPTVDoubleSpinBox(QWidget* parent = nullptr);
    QString textFromValue(double value) const override;

    // Shows value and remembers it unrounded: the spin box keeps only its decimals, and a
    // cell that was opened and left untouched must not lose the digits it cannot show.
    void setExactValue(double value);
    // The remembered exact value while the shown value is untouched, else the shown one.
    double exactValue() const;

private:
    double exact = 0;
    double shownExact = 0;
    bool hasExact = false;
};

// The editor of 64-bit rows: the whole signed or unsigned range, every bit kept.
class QLongSpinBox : public QAbstractSpinBox
{
    Q_OBJECT
public:
    explicit QLongSpinBox(QWidget* parent = nullptr);

    void setSignedRange(qint64 minimum, qint64 maximum);
    void setUnsignedRange(quint64 minimum, quint64 maximum);
    // qlonglong or qulonglong, after the range; out-of-range values are clamped.
    void setValue(const QVariant& value);
    // The typed text when it is a number within the range, else the last value: qlonglong
    // for a signed range, qulonglong for an unsigned one.
    QVariant value() const;
    QVariant minimum() const;
    QVariant maximum() const;
    bool isUnsignedRange() const { return unsignedRange; }

    QValidator::State validate(QString& input, int& position) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;

private:
    using Wide = __int128;
    bool parse(const QString& text, Wide* result) const;
    QString textOf(Wide number) const;
    QVariant variantOf(Wide number) const;
    void show(Wide number);

    bool unsignedRange = false;
    Wide low = 0;
    Wide high = 0;
    Wide current = 0;
};

class QIntegerProperty : public QProperty
{
public:
    QIntegerProperty(const QString& name, const QString& description, int value, int minimum, int maximum,
                     bool editable);
    QIntegerProperty(const QString& name, int value, int minimum, int maximum, bool editable);

    // Edit role: only an int within the limits (text must parse as one) is taken.
    bool setData(const QVariant& value, int role) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QPropertyDelegate* delegate) override;
    QVariant getEditorData(QWidget* editor) override;
    virtual void setMinMax(int minimum, int maximum);

    int minimum = 0;
    int maximum = 0;
};

class QDoubleProperty : public QIntegerProperty
{
public:
    QDoubleProperty(const QString& name, const QString& description, double value, double minimum,
                    double maximum, int decimals, bool editable);
    QDoubleProperty(const QString& name, double value, double minimum, double maximum, int decimals,
                    bool editable);

    bool setData(const QVariant& value, int role) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QPropertyDelegate* delegate) override;
    bool setEditorData(QWidget* editor) override;
    QVariant getEditorData(QWidget* editor) override;
    virtual void setMinMaxPrec(double minimum, double maximum, int decimals);

    int decimals = 0;
    double dminimum = 0;
    double dmaximum = 0;
};

class QLongProperty : public QProperty
{
public:
    QLongProperty(const QString& name, const QString& description, qint64 value, qint64 minimum,
                  qint64 maximum, bool editable);
    QLongProperty(const QString& name, qint64 value, qint64 minimum, qint64 maximum, bool editable);

    bool setData(const QVariant& value, int role) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QPropertyDelegate* delegate) override;
    bool setEditorData(QWidget* editor) override;
    QVariant getEditorData(QWidget* editor) override;
    virtual void setMinMax(qint64 minimum, qint64 maximum);

    qint64 minimum = 0;
    qint64 maximum = 0;
};

class QULongProperty : public QProperty
{
public:
    QULongProperty(const QString& name, const QString& description, quint64 value, quint64 minimum,
                   quint64 maximum, bool editable);
    QULongProperty(const QString& name, quint64 value, quint64 minimum, quint64 maximum, bool editable);

    bool setData(const QVariant& value, int role) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QPropertyDelegate* delegate) override;
    bool setEditorData(QWidget* editor) override;
    QVariant getEditorData(QWidget* editor) override;
    virtual void setMinMax(quint64 minimum, quint64 maximum);

    quint64 minimum = 0;
    quint64 maximum = 0;
};

// Edited through the view's check box; shows "Yes" or "No" beside it.
class QBoolProperty : public QProperty
{
public:
    QBoolProperty(const QString& name, const QString& description, bool value, bool editable);
    QBoolProperty(const QString& name, bool value, bool editable);

    QVariant data(int column, int role) const override;
    // Edit and check-state roles; a toggle is always reported as a change.
    bool setData(const QVariant& value, int role) override;
    Qt::ItemFlags flags(int column) const override;
};

// Edited in the delegate's standard line edit.
class QStringProperty : public QProperty
{
public:
    QStringProperty(const QString& name, const QString& description, const QString& value, bool editable);
    QStringProperty(const QString& name, const QString& value, bool editable);
};

// A choice among texts, edited in a combo box.
class QListProperty : public QProperty
{
public:
    QListProperty(const QString& name, const QString& description, bool editable);
    QListProperty(const QString& name, bool editable);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QPropertyDelegate* delegate) override;
    QVariant getEditorData(QWidget* editor) override;
    virtual void setList(const QStringList& entries);
    // Sets the value and, while an editor is open, its current text.
    virtual void setSelectedText(const QString& text);
    // The open editor's current text, else the value.
    virtual QString selectedText() const;

    QStringList list;
    // The open editor; cleared by Qt when the view deletes it.
    QPointer<QComboBox> combo;
};

// A section heading: bold on grey, never editable.
class QEmptyProperty : public QProperty
{
public:
    explicit QEmptyProperty(const QString& name);
    QVariant data(int column, int role) const override;
    Qt::ItemFlags flags(int column) const override;
};
