/*
 * Keeps a tree of named values, checks what an edit puts into them and builds the widgets that
 * edit them. For a numeric row, createEditor makes a spin box from the row's limits and value,
 * getEditorData reads the box back into a QVariant, and setData converts that, refuses what lies
 * outside the limits and hands the rest to the base class to store. Constructors and setValue
 * store what they are given without that check. Parent pointers and child lists mirror each other,
 * so both must change together. Rows send no signals: a change made directly on a row is not
 * announced to a view.
 */
#include "qproperty.h"

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <QSpinBox>

#include <cmath>
#include <limits>

#include "numberfields.h"

// ---------------------------------------------------------------- QProperty

QProperty::QProperty(const QString& name, bool editable) : name(name), editable(editable) {}

// Children are deleted with their parent, so a row placed in a tree must come from new and must
// not be deleted again by whoever created it. Deleting a single row first takes it out of its
// parent's list, which leaves no dangling pointer there.
QProperty::~QProperty()
{
    if (parent)
        parent->removeChild(this);
    while (!children.isEmpty()) {
        QProperty* child = children.takeLast();
        // The child must not try to detach itself from a list we are emptying.
        child->parent = nullptr;
        delete child;
    }
}

QVariant QProperty::data(int column, int role) const
{
    // Tested before the columns, so that the tool tip is the same wherever the mouse rests on the
    // row.
    if (role == Qt::ToolTipRole)
        return description;
    if (column == 0 && role == Qt::DisplayRole)
        return name;
    if (column == 1 && (role == Qt::DisplayRole || role == Qt::EditRole))
        return value;
    if (column == 2 && (role == Qt::DisplayRole || role == Qt::EditRole))
        return description;
    return QVariant();
}

// The comparison has to come before setValue, or it would find the new value equal to itself.
// False therefore means either refused or stored without a difference. The numeric rows convert
// first and then call this: the text "5" entered over an int 5 arrives here as an int and counts
// as unchanged.
bool QProperty::setData(const QVariant& newValue, int role)
{
    if (role != Qt::EditRole)
        return false;
    const bool changed = newValue != value;
    setValue(newValue);
    return changed;
}

bool QProperty::paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&, const QPropertyDelegate*)
{
    return false;
}

QWidget* QProperty::createEditor(QWidget*, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    return nullptr;
}

bool QProperty::setEditorData(QWidget*)
{
    return false;
}

QVariant QProperty::getEditorData(QWidget*)
{
    return QVariant();
}

Qt::ItemFlags QProperty::flags(int column) const
{
    if (column == 0 || column == 2)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (column == 1)
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled | (editable ? Qt::ItemIsEditable : Qt::NoItemFlags);
    return Qt::NoItemFlags;
}

// Stores without looking at limits or at editable, so code can set a row that the user may not
// edit.
void QProperty::setValue(const QVariant& newValue)
{
    value = newValue;
}

QVariant QProperty::getValue() const
{
    return value;
}

void QProperty::setName(const QString& newName)
{
    name = newName;
}

QString QProperty::getName() const
{
    return name;
}

void QProperty::setDescription(const QString& newDescription)
{
    description = newDescription;
}

QString QProperty::getDescription() const
{
    return description;
}

// Walks up the parent links to the root. The walk ends because addChild and setParent refuse links
// that would close a loop. A null row is never matched and gives false.
bool QProperty::isSelfOrAncestor(const QProperty* row) const
{
    for (const QProperty* p = this; p; p = p->parent)
        if (p == row)
            return true;
    return false;
}

int QProperty::addChild(QProperty* child)
{
    if (!child || isSelfOrAncestor(child))
        return -1;
    // setParent already appends the child to this row's list, and the test below then finds it
    // there and adds nothing. A child that already belongs to this row keeps its place, so adding
    // it twice returns the same row number both times.
    if (child->parent != this)
        child->setParent(this);
    if (!children.contains(child))
        children.append(child);
    return children.indexOf(child);
}

// The caller gets its own list, so it can add, move or delete rows while looping over it. The
// pointers still belong to the tree.
QList<QProperty*> QProperty::getChildren() const
{
    return children;
}

QProperty* QProperty::getChild(int row) const
{
    return row >= 0 && row < children.size() ? children[row] : nullptr;
}

int QProperty::getRowCount() const
{
    return static_cast<int>(children.size());
}

QProperty* QProperty::getParent() const
{
    return parent;
}

void QProperty::setParent(QProperty* newParent)
{
    if (newParent == parent)
        return;
    // A row cannot become the child of its own subtree.
    if (newParent && newParent->isSelfOrAncestor(this))
        return;
    QProperty* oldParent = parent;
    parent = newParent;
    // Edits the old parent's list directly, as the parent pointer has already been switched. The
    // siblings behind this row move up by one, so row numbers taken before the move no longer
    // hold.
    if (oldParent)
        oldParent->children.removeAll(this);
    if (newParent && !newParent->children.contains(this))
        newParent->children.append(this);
}

// Only detaches and does not delete: afterwards the caller owns the child. The destructor also
// comes through here for a row that is being destroyed.
void QProperty::removeChild(QProperty* child)
{
    children.removeAll(child);
    if (child && child->parent == this)
        child->parent = nullptr;
}

// Gives -1 for a row that is not a direct child.
int QProperty::getChildRow(QProperty* child) const
{
    return static_cast<int>(children.indexOf(child));
}

bool QProperty::getUpdateParent() const
{
    return updateParent;
}

bool QProperty::getUpdateChildren() const
{
    return updateChildren;
}

// The two flags are only kept here and handed out by their getters; no method of a row acts on
// them.
void QProperty::setUpdateBehaviour(bool newUpdateParent, bool newUpdateChildren)
{
    updateParent = newUpdateParent;
    updateChildren = newUpdateChildren;
}

bool QProperty::isEditable() const
{
    return editable;
}

namespace {

void expanding(QWidget* editor)
{
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The edit-role value as a number of type T within [low, high]: text must parse whole.
template <typename T, typename Convert>
bool numberIn(const QVariant& value, T low, T high, Convert convert, T* out)
{
    bool ok = false;
    // Text that is no number, or a number too large for the type, fails in the conversion itself,
    // before the limits are compared. Both limits are included: with 0 and 5, a 5 passes and a 6
    // does not. The output is written only on success.
    const T number = convert(value, &ok);
    if (!ok || number < low || number > high)
        return false;
    *out = number;
    return true;
}

} // namespace

// ---------------------------------------------------------------- QIntegerProperty

QIntegerProperty::QIntegerProperty(const QString& name, const QString& description, int value, int minimum,
                                   int maximum, bool editable)
    : QProperty(name, editable), minimum(minimum), maximum(maximum)
{
    this->description = description;
    this->value = QVariant(value);
}

QIntegerProperty::QIntegerProperty(const QString& name, int value, int minimum, int maximum, bool editable)
    : QIntegerProperty(name, QString(), value, minimum, maximum, editable)
{
}

// A refused value leaves the old one in place. Passing the converted int on, not the original
// variant, keeps the stored type an int even when the edit delivered text.
bool QIntegerProperty::setData(const QVariant& newValue, int role)
{
    int number = 0;
    if (role != Qt::EditRole ||
        !numberIn<int>(newValue, minimum, maximum, [](const QVariant& v, bool* ok) { return v.toInt(ok); },
                       &number))
        return false;
    return QProperty::setData(number, role);
}

QWidget* QIntegerProperty::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    auto* spin = new QSpinBox(parent);
    // The range must be set before the value, because a spin box clamps each value to its current
    // range, which starts as 0 to 99. A value of 500 in a row limited to 1000 would otherwise open
    // as 99.
    spin->setRange(minimum, maximum);
    expanding(spin);
    spin->setValue(value.toInt());
    spin->setEnabled(editable);
    return spin;
}

QVariant QIntegerProperty::getEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QSpinBox*>(editor);
    return spin ? spin->value() : 0;
}

// New limits count from the next setData or createEditor on. The stored value is not clamped, and
// an editor that is already open keeps its old range.
void QIntegerProperty::setMinMax(int newMinimum, int newMaximum)
{
    minimum = newMinimum;
    maximum = newMaximum;
}

// ---------------------------------------------------------------- QDoubleProperty

QDoubleProperty::QDoubleProperty(const QString& name, const QString& description, double value, double minimum,
                                 double maximum, int decimals, bool editable)
    : QIntegerProperty(name, description, 0, 0, 0, editable), decimals(decimals), dminimum(minimum),
      dmaximum(maximum)
{
    // Replaces the int 0 that the base constructor stored. The inherited integer limits stay 0 and
    // play no part in a double row, whose methods read dminimum and dmaximum instead.
    this->value = QVariant(value);
}

QDoubleProperty::QDoubleProperty(const QString& name, double value, double minimum, double maximum, int decimals,
                                 bool editable)
    : QDoubleProperty(name, QString(), value, minimum, maximum, decimals, editable)
{
}

bool QDoubleProperty::setData(const QVariant& newValue, int role)
{
    double number = 0;
    if (role != Qt::EditRole ||
        !numberIn<double>(newValue, dminimum, dmaximum,
                          [](const QVariant& v, bool* ok) { return v.toDouble(ok); }, &number))
        return false;
    return QProperty::setData(number, role);
}

QWidget* QDoubleProperty::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    auto* spin = new QPTVDoubleSpinBox(parent);
    spin->setDecimals(decimals);
    spin->setRange(dminimum, dmaximum);
    // A lower limit of zero or below cannot serve as a step, since the logarithm taken from the
    // step needs a positive number; such rows step by 0.0001.
    const double step = dminimum > 0 ? dminimum : 0.0001;
    spin->setSingleStep(step);
    spin->setDecimals(static_cast<int>(std::fabs(std::log10(step))));
    expanding(spin);
    // Comes after the range and the decimals because changing either can round or clamp the shown
    // value again. The box would then take that for a user's edit and give up the exact number.
    spin->setExactValue(value.toDouble());
    spin->setEnabled(editable);
    return spin;
}

// Refilling goes through setExactValue, so the box remembers the row's unrounded value anew. A
// plain setValue would leave the previously remembered number in place.
bool QDoubleProperty::setEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QPTVDoubleSpinBox*>(editor);
    if (!spin)
        return false;
    spin->setExactValue(value.toDouble());
    return true;
}

QVariant QDoubleProperty::getEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QPTVDoubleSpinBox*>(editor);
    return spin ? QVariant(spin->exactValue()) : QVariant(0);
}

// This is the call that changes a double row's limits. The inherited setMinMax reaches only the
// integer limits, which the double overrides do not read.
void QDoubleProperty::setMinMaxPrec(double newMinimum, double newMaximum, int newDecimals)
{
    dminimum = newMinimum;
    dmaximum = newMaximum;
    decimals = newDecimals;
}

QPTVDoubleSpinBox::QPTVDoubleSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {}

QString QPTVDoubleSpinBox::textFromValue(double number) const
{
    return generalNumberText(locale(), number, decimals(), 4);
}

void QPTVDoubleSpinBox::setExactValue(double number)
{
    setValue(number);
    exact = number;
    // Read back after setValue, so it holds the number as rounded by the box. With four decimals,
    // 0.123456 is shown as 0.1235: exact keeps 0.123456 and shownExact 0.1235.
    shownExact = value();
    hasExact = true;
}

// An edit is noticed by comparing the shown number, not by tracking keys. In the 0.1235 case
// above, typing 0.2 returns 0.2, while typing 0.1235 again returns 0.123456.
double QPTVDoubleSpinBox::exactValue() const
{
    return hasExact && value() == shownExact ? exact : value();
}

// ---------------------------------------------------------------- QLongSpinBox

QLongSpinBox::QLongSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
{
    setSignedRange(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    // Text typed so far does not touch current. Once editing ends, a number within the range
    // becomes the new current value and is rewritten in plain form; other text is replaced by the
    // last value.
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
        Wide number = 0;
        show(parse(text(), &number) && number >= low && number <= high ? number : current);
    });
}

// A maximum below the minimum is raised to it, so (10, 5) allows just 10; qBound needs limits in
// order. The last value is pulled into the new range and shown, which replaces text still being
// typed.
void QLongSpinBox::setSignedRange(qint64 minimum, qint64 maximum)
{
    unsignedRange = false;
    low = minimum;
    high = qMax(minimum, maximum);
    show(qBound(low, current, high));
}

void QLongSpinBox::setUnsignedRange(quint64 minimum, quint64 maximum)
{
    unsignedRange = true;
    low = minimum;
    high = qMax(minimum, maximum);
    show(qBound(low, current, high));
}

void QLongSpinBox::setValue(const QVariant& number)
{
    Wide wide = 0;
    // Unsigned types are read as unsigned, because the largest quint64 read as signed would become
    // -1 and then be clamped to the lower limit.
    if (number.typeId() == QMetaType::ULongLong || number.typeId() == QMetaType::ULong ||
        number.typeId() == QMetaType::UInt)
        wide = number.toULongLong();
    else
        wide = number.toLongLong();
    show(qBound(low, wide, high));
}

// Reads the text directly, so a number typed but not yet finished already counts. Nothing is
// changed by asking.
QVariant QLongSpinBox::value() const
{
    Wide number = 0;
    if (parse(text(), &number) && number >= low && number <= high)
        return variantOf(number);
    return variantOf(current);
}

QVariant QLongSpinBox::minimum() const
{
    return variantOf(low);
}

QVariant QLongSpinBox::maximum() const
{
    return variantOf(high);
}

// Reads anything from the smallest qint64 to the largest quint64, whichever range is set, so
// callers must compare the result with low and high themselves. The sign picks the conversion, as
// neither 64-bit type covers both ends. Empty text returns false.
bool QLongSpinBox::parse(const QString& text, Wide* result) const
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    if (trimmed.startsWith(QLatin1Char('-'))) {
        const qint64 number = trimmed.toLongLong(&ok);
        *result = number;
    } else {
        const quint64 number = trimmed.toULongLong(&ok);
        *result = number;
    }
    return ok;
}

// QString::number takes no 128-bit integer, hence the casts. They lose nothing because a negative
// number here fits qint64 and any other fits quint64.
QString QLongSpinBox::textOf(Wide number) const
{
    return number < 0 ? QString::number(static_cast<qint64>(number)) : QString::number(static_cast<quint64>(number));
}

// The type follows the range, not the number: 5 comes back as qulonglong from an unsigned box. The
// number must lie within the range, or the cast would change it.
QVariant QLongSpinBox::variantOf(Wide number) const
{
    return unsignedRange ? QVariant(static_cast<qulonglong>(number)) : QVariant(static_cast<qlonglong>(number));
}

// The one place that writes current. Callers pass a number already within the range, and that
// keeps current valid as the value to fall back on.
void QLongSpinBox::show(Wide number)
{
    current = number;
    lineEdit()->setText(textOf(number));
}

QValidator::State QLongSpinBox::validate(QString& input, int&) const
{
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty() || (trimmed == QLatin1String("-") && low < 0) || trimmed == QLatin1String("+"))
        return QValidator::Intermediate;
    for (int i = 0; i < trimmed.size(); ++i)
        if (!trimmed[i].isDigit() && !(i == 0 && (trimmed[i] == QLatin1Char('-') || trimmed[i] == QLatin1Char('+'))))
            return QValidator::Invalid;
    Wide number = 0;
    if (!parse(trimmed, &number))
        return QValidator::Invalid; // beyond 64 bits: more digits only make it worse
    // With a range of 100 to 500, "5" is intermediate since it can grow to 50 and 500, "250" is
    // acceptable and "600" is invalid. With -500 to -100, "-5" is intermediate in the same way.
    if (number >= low && number <= high)
        return QValidator::Acceptable;
    // More digits move the number away from zero: only a number short of a range that lies
    // further out may still become acceptable.
    if ((number >= 0 && number < low) || (number < 0 && number > high))
        return QValidator::Intermediate;
    return QValidator::Invalid;
}

// Called by Qt when editing ends on text that is not acceptable. With a range of 100 to 500 and a
// last value of 250, a leftover "5" turns back into "250".
void QLongSpinBox::fixup(QString& input) const
{
    input = textOf(current);
}

void QLongSpinBox::stepBy(int steps)
{
    Wide number = 0;
    if (!parse(text(), &number) || number < low || number > high)
        number = current;
    // The sum is formed in 128 bits, so stepping up from the largest 64-bit value cannot overflow;
    // it is clamped back to the limit.
    show(qBound(low, number + steps, high));
}

// At a limit only the arrow leading away from it stays active; with equal limits both are off.
QAbstractSpinBox::StepEnabled QLongSpinBox::stepEnabled() const
{
    StepEnabled enabled = StepNone;
    if (current > low)
        enabled |= StepDownEnabled;
    if (current < high)
        enabled |= StepUpEnabled;
    return enabled;
}

// ---------------------------------------------------------------- QLongProperty, QULongProperty

QLongProperty::QLongProperty(const QString& name, const QString& description, qint64 value, qint64 minimum,
                             qint64 maximum, bool editable)
    : QProperty(name, editable), minimum(minimum), maximum(maximum)
{
    this->description = description;
    // Stored as qlonglong so that QLongSpinBox::setValue takes its signed branch. The unsigned row
    // stores qulonglong for the same reason.
    this->value = QVariant(static_cast<qlonglong>(value));
}

QLongProperty::QLongProperty(const QString& name, qint64 value, qint64 minimum, qint64 maximum, bool editable)
    : QLongProperty(name, QString(), value, minimum, maximum, editable)
{
}

// The conversion stays in 64-bit integers throughout. Going through double would lose the low
// digits of numbers beyond 2 to the power of 53.
bool QLongProperty::setData(const QVariant& newValue, int role)
{
    qint64 number = 0;
    if (role != Qt::EditRole ||
        !numberIn<qint64>(newValue, minimum, maximum,
                          [](const QVariant& v, bool* ok) { return static_cast<qint64>(v.toLongLong(ok)); },
                          &number))
        return false;
    return QProperty::setData(static_cast<qlonglong>(number), role);
}

QWidget* QLongProperty::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    auto* spin = new QLongSpinBox(parent);
    spin->setSignedRange(minimum, maximum);
    expanding(spin);
    spin->setValue(value);
    spin->setEnabled(editable);
    return spin;
}

// Returning true tells the delegate that the editor is filled. A value outside the limits is shown
// clamped, while the row itself keeps what it has.
bool QLongProperty::setEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QLongSpinBox*>(editor);
    if (!spin)
        return false;
    spin->setValue(value);
    return true;
}

QVariant QLongProperty::getEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QLongSpinBox*>(editor);
    // A widget of another type yields 0, which setData still checks against the limits before
    // storing it.
    return spin ? spin->value() : QVariant(0);
}

void QLongProperty::setMinMax(qint64 newMinimum, qint64 newMaximum)
{
    minimum = newMinimum;
    maximum = newMaximum;
}

QULongProperty::QULongProperty(const QString& name, const QString& description, quint64 value, quint64 minimum,
                               quint64 maximum, bool editable)
    : QProperty(name, editable), minimum(minimum), maximum(maximum)
{
    this->description = description;
    this->value = QVariant(static_cast<qulonglong>(value));
}

QULongProperty::QULongProperty(const QString& name, quint64 value, quint64 minimum, quint64 maximum, bool editable)
    : QULongProperty(name, QString(), value, minimum, maximum, editable)
{
}

bool QULongProperty::setData(const QVariant& newValue, int role)
{
    quint64 number = 0;
    bool ok = role == Qt::EditRole;
    if (ok) {
        // A negative number must not wrap around to a huge unsigned one.
        const QString text = newValue.toString().trimmed();
        // Without the sign test, a qlonglong of -1 would convert to 18446744073709551615, and a
        // row whose maximum is the full unsigned range would take it. The test looks at the text
        // form, so it covers numbers and typed text alike.
        ok = !text.startsWith(QLatin1Char('-')) &&
             numberIn<quint64>(newValue, minimum, maximum,
                               [](const QVariant& v, bool* k) { return static_cast<quint64>(v.toULongLong(k)); },
                               &number);
    }
    if (!ok)
        return false;
    return QProperty::setData(static_cast<qulonglong>(number), role);
}

QWidget* QULongProperty::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    auto* spin = new QLongSpinBox(parent);
    // Sets the unsigned mode as well as the limits, so the box returns qulonglong and can show
    // values above the largest qint64.
    spin->setUnsignedRange(minimum, maximum);
    expanding(spin);
    spin->setValue(value);
    spin->setEnabled(editable);
    return spin;
}

bool QULongProperty::setEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QLongSpinBox*>(editor);
    if (!spin)
        return false;
    spin->setValue(value);
    return true;
}

QVariant QULongProperty::getEditorData(QWidget* editor)
{
    auto* spin = qobject_cast<QLongSpinBox*>(editor);
    return spin ? spin->value() : QVariant(0);
}

void QULongProperty::setMinMax(quint64 newMinimum, quint64 newMaximum)
{
    minimum = newMinimum;
    maximum = newMaximum;
}

// ---------------------------------------------------------------- QBoolProperty

QBoolProperty::QBoolProperty(const QString& name, const QString& description, bool value, bool editable)
    : QProperty(name, editable)
{
    this->description = description;
    this->value = QVariant(value);
}

QBoolProperty::QBoolProperty(const QString& name, bool value, bool editable)
    : QBoolProperty(name, QString(), value, editable)
{
}

QVariant QBoolProperty::data(int column, int role) const
{
    if (column != 1 || role == Qt::ToolTipRole)
        return QProperty::data(column, role);
    // The texts are made only for display; the stored value stays a bool, and that is what
    // getValue returns.
    const bool set = value.toBool();
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return set ? QStringLiteral("Yes") : QStringLiteral("No");
    if (role == Qt::CheckStateRole)
        return set ? Qt::Checked : Qt::Unchecked;
    return set;
}

bool QBoolProperty::setData(const QVariant& newValue, int role)
{
    if (role == Qt::EditRole) {
        setValue(newValue.toBool());
        return true;
    }
    // The view's check box arrives under this role. Only Qt::Checked turns the row on; a partially
    // checked state counts as off.
    if (role == Qt::CheckStateRole) {
        setValue(newValue.toInt() == Qt::Checked);
        return true;
    }
    return false;
}

// The value cell is checkable but not editable, so a click toggles it and no text editor opens.
// Without edit permission the cell has no flags at all, which also makes it look disabled.
Qt::ItemFlags QBoolProperty::flags(int column) const
{
    if (column == 1)
        return editable ? Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled : Qt::NoItemFlags;
    return QProperty::flags(column);
}

// ---------------------------------------------------------------- QStringProperty

QStringProperty::QStringProperty(const QString& name, const QString& description, const QString& value,
                                 bool editable)
    : QProperty(name, editable)
{
    this->description = description;
    this->value = QVariant(value);
}

QStringProperty::QStringProperty(const QString& name, const QString& value, bool editable)
    : QStringProperty(name, QString(), value, editable)
{
}

// ---------------------------------------------------------------- QListProperty

QListProperty::QListProperty(const QString& name, const QString& description, bool editable)
    : QProperty(name, editable)
{
    this->description = description;
    this->value = QVariant(QString());
}

QListProperty::QListProperty(const QString& name, bool editable) : QListProperty(name, QString(), editable) {}

QWidget* QListProperty::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QPropertyDelegate*)
{
    auto* box = new QComboBox(parent);
    box->addItems(list);
    expanding(box);
    box->setEnabled(editable);
    // Must follow addItems: a box that is not editable can only select an entry it already holds.
    // A value missing from the list leaves the first entry selected, and that is then what
    // getEditorData reads.
    box->setCurrentText(value.toString());
    combo = box;
    return box;
}

// For a widget that is no combo box the stored value is returned, so writing the result back
// changes nothing.
QVariant QListProperty::getEditorData(QWidget* editor)
{
    auto* box = qobject_cast<QComboBox*>(editor);
    return box ? QVariant(box->currentText()) : value;
}

// Used by the next editor; a box that is already open keeps its old entries, and the stored value
// is not compared with the new list.
void QListProperty::setList(const QStringList& entries)
{
    list = entries;
}

// The open box is updated too, because otherwise its old choice would be written over the new
// value when the editor closes. The text is stored even when the list does not contain it.
void QListProperty::setSelectedText(const QString& text)
{
    setValue(text);
    if (combo)
        combo->setCurrentText(text);
}

// While the editor is open this can differ from getValue, since the choice in the box has not been
// stored yet.
QString QListProperty::selectedText() const
{
    return combo ? combo->currentText() : value.toString();
}

// ---------------------------------------------------------------- QEmptyProperty

QEmptyProperty::QEmptyProperty(const QString& name) : QProperty(name, false) {}

QVariant QEmptyProperty::data(int column, int role) const
{
    // Keeps the value cell blank even if a value was set on the heading; the base class would show
    // it.
    if (column == 1 && (role == Qt::DisplayRole || role == Qt::EditRole))
        return QVariant();
    if (role == Qt::FontRole) {
        QFont font;
        font.setWeight(QFont::Bold);
        return font;
    }
    if (role == Qt::BackgroundRole)
        return QBrush(QColor(217, 217, 217));
    return QProperty::data(column, role);
}

// Unlike the base class, this ignores the column, so the heading can be selected as a whole but
// edited nowhere.
Qt::ItemFlags QEmptyProperty::flags(int) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}
