/*
 * Builds one property row for each listed parameter that has a supported type and carries values
 * both ways between row and parameter. loadParams creates the rows, refreshParams copies changed
 * parameter values into them, and userChangedData writes an edited row back through the setter of
 * the parameter's type. Rows and parameters are matched by name, not by stored pointers, so the
 * parameter is looked up again on each edit. The helper functions share one set of type codes and
 * have to agree on them: the type of the QVariant, the kind of row and the setter belong together.
 * A refused edit ends in refuse, after the row has been set back to the parameter's value.
 */
#include "qparamsbrowser.h"

#include "qproperty.h"
#include "qpropertymodel.h"

#include "zv/IParam.h"

#include <QApplication>
#include <QPainter>
#include <QToolTip>

#include <cmath>
#include <limits>

namespace {

// The codes are compared with IParam::type(), so their order is fixed. rowsMatchList also relies
// on DT_STRING being the largest code that gets a row.
enum ParamType : uint32_t {
    DT_CHAR = 0, DT_BYTE, DT_I16, DT_U16, DT_I32, DT_U32, DT_I64, DT_U64, DT_FLOAT, DT_DOUBLE, DT_BOOL, DT_STRING
};

QString utf8(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

// This test comes before the type in createRow, rowFits, refreshParam and userChangedData: a
// parameter with aliases is shown as a choice list whatever its type is.
bool hasAliases(const zv::IParam* param)
{
    return (param->flags() & ZV_PAR_HAS_ALIASES) != 0;
}

// The parameter's value in the QVariant type of its row.
QVariant currentValue(zv::IParam* param)
{
    // A char goes through signed char so that the byte 0xC8 reads as -56 even where plain char is
    // unsigned. A U32 is widened to 64 bits because an int ends at 2147483647.
    switch (param->type()) {
    case DT_CHAR: return static_cast<int>(static_cast<signed char>(param->getChar()));
    case DT_BYTE: return static_cast<int>(param->getByte());
    case DT_I16: return static_cast<int>(param->getI16());
    case DT_U16: return static_cast<int>(param->getU16());
    case DT_I32: return static_cast<int>(param->getI32());
    case DT_U32: return static_cast<qlonglong>(param->getU32());
    case DT_I64: return static_cast<qlonglong>(param->getI64());
    case DT_U64: return static_cast<qulonglong>(param->getU64());
    case DT_FLOAT: return static_cast<double>(param->getFloat());
    case DT_DOUBLE: return param->getDouble();
    case DT_BOOL: return param->getBOOL();
    case DT_STRING: return QString::fromStdString(param->getString());
    default: return QVariant();
    }
}

// Whether row is of the kind that param is shown with.
bool rowFits(zv::IParam* param, QProperty* row)
{
    if (hasAliases(param))
        return dynamic_cast<QListProperty*>(row) != nullptr;
    switch (param->type()) {
    case DT_CHAR: case DT_BYTE: case DT_I16: case DT_U16: case DT_I32:
        // The second cast keeps a double row out even when it also passes as an integer row.
        return dynamic_cast<QIntegerProperty*>(row) && !dynamic_cast<QDoubleProperty*>(row);
    case DT_U32: case DT_I64: return dynamic_cast<QLongProperty*>(row) != nullptr;
    case DT_U64: return dynamic_cast<QULongProperty*>(row) != nullptr;
    case DT_FLOAT: case DT_DOUBLE: return dynamic_cast<QDoubleProperty*>(row) != nullptr;
    case DT_BOOL: return dynamic_cast<QBoolProperty*>(row) != nullptr;
    case DT_STRING: return true;
    default: return false;
    }
}

// Compares in the parameter's own kind of number. 64-bit values are not compared as doubles, which
// cannot tell 2^53 from 2^53 + 1.
bool sameValue(uint32_t type, const QVariant& shown, const QVariant& held)
{
    switch (type) {
    case DT_U64: return shown.toULongLong() == held.toULongLong();
    case DT_U32: case DT_I64: return shown.toLongLong() == held.toLongLong();
    case DT_FLOAT: case DT_DOUBLE: {
        const double a = shown.toDouble();
        const double b = held.toDouble();
        // A NaN on either side counts as different, so a row holding NaN is written again on each
        // refresh.
        return !std::isnan(a) && !std::isnan(b) && a == b;
    }
    case DT_BOOL: return shown.toBool() == held.toBool();
    case DT_STRING: return shown.toString() == held.toString();
    default: return shown.toInt() == held.toInt();
    }
}

// Writes the row's value with the setter of the parameter's type; the setter's code.
int writeValue(zv::IParam* param, const QVariant& v)
{
    // The narrowing casts do not check the range: 300 cast to uint8_t would become 44. They count
    // on the limits that createRow gives each row.
    switch (param->type()) {
    case DT_CHAR: return param->setChar(static_cast<char>(v.toInt()));
    case DT_BYTE: return param->setByte(static_cast<uint8_t>(v.toInt()));
    case DT_I16: return param->setI16(static_cast<int16_t>(v.toInt()));
    case DT_U16: return param->setU16(static_cast<uint16_t>(v.toInt()));
    case DT_I32: return param->setI32(v.toInt());
    case DT_U32: return param->setU32(static_cast<uint32_t>(v.toLongLong()));
    case DT_I64: return param->setI64(v.toLongLong());
    case DT_U64: return param->setU64(v.toULongLong());
    case DT_FLOAT: return param->setFloat(static_cast<float>(v.toDouble()));
    case DT_DOUBLE: return param->setDouble(v.toDouble());
    case DT_BOOL: return param->setBOOL(v.toBool());
    case DT_STRING: return param->setString(v.toString().toUtf8().constData());
    // Nothing is written here, yet 0 means success. userChangedData does not get this far with an
    // unknown type, because rowFits is false for it.
    default: return 0;
    }
}

} // namespace

// ---------------------------------------------------------------- CustomDelegate

CustomDelegate::CustomDelegate(QObject* parent) : QPropertyDelegate(parent) {}

// The order of the tests decides mixed texts: ">=" takes the '>' colour and "<=" the '<' colour,
// so '=' colours only texts without either sign. Cells outside column 1 and values without a sign
// get the shade of their row's parity.
void CustomDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem copy(option);
    const QColor base = copy.palette.color(QPalette::Base);
    const bool light = base.lightness() >= 129;
    const QString text = index.data(Qt::DisplayRole).toString();

    QColor colour;
    if (index.column() == 1 && text.contains(QLatin1Char('>')))
        colour = light ? QColor(255, 200, 200) : QColor(120, 50, 50);
    else if (index.column() == 1 && text.contains(QLatin1Char('<')))
        colour = light ? QColor(255, 223, 186) : QColor(120, 80, 40);
    else if (index.column() == 1 && text.contains(QLatin1Char('=')))
        colour = light ? QColor(200, 255, 200) : QColor(40, 120, 40);
    else
        colour = index.row() % 2 ? base.darker(110) : base.lighter(110);

    // The colour goes into the copied palette as well as under the cell, so that parts drawn with
    // the Base brush match the filled background.
    copy.palette.setBrush(QPalette::Base, colour);
    painter->fillRect(copy.rect, colour);
    // The qualified call passes over QPropertyDelegate::paint, which is why the grid lines are
    // drawn separately below.
    QStyledItemDelegate::paint(painter, copy, index);
    // Grid lines in the application style's colour, as the plain property delegate draws them.
    copy.widget = nullptr;
    paintGridLines(painter, copy);
}

// ---------------------------------------------------------------- QParamsBrowser

QParamsBrowser::QParamsBrowser(QWidget* parent) : QPropertyTreeView(parent), model(new QPropertyModel(this))
{
    model->setShowDescription(true);
    connect(model, &QPropertyModel::onDataChangedByEditor, this, &QParamsBrowser::userChangedData);
    // CustomDelegate shades odd and even rows itself, so the view's own alternation is switched
    // off.
    setAlternatingRowColors(false);
    delegate = new CustomDelegate(this);
    setItemDelegate(delegate);
}

void QParamsBrowser::setParams(zv::IParamMgr* params)
{
    if (!params)
        return;
    paramMgr = params;
    loadParams();
}

// The caller owns the new row until the model accepts it. The value is read here, so a freshly
// built row needs no refresh afterwards.
QProperty* QParamsBrowser::createRow(zv::IParam* param)
{
    const QString name = utf8(param->name());
    const QString description = utf8(param->description());
    const bool editable = (param->flags() & ZV_PAR_READONLY) == 0;
    if (hasAliases(param)) {
        auto* row = new QListProperty(name, description, editable);
        QStringList entries;
        for (const std::string& alias : param->getAliasValues())
            entries << QString::fromStdString(alias);
        row->setList(entries);
        row->setSelectedText(QString::fromStdString(param->getAliasValue()));
        return row;
    }
    const QVariant v = currentValue(param);
    switch (param->type()) {
    case DT_CHAR: return new QIntegerProperty(name, description, v.toInt(), -127, 127, editable);
    case DT_BYTE: return new QIntegerProperty(name, description, v.toInt(), 0, 255, editable);
    case DT_I16: return new QIntegerProperty(name, description, v.toInt(), -32767, 32767, editable);
    case DT_U16: return new QIntegerProperty(name, description, v.toInt(), 0, 65535, editable);
    case DT_I32:
        return new QIntegerProperty(name, description, v.toInt(), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(), editable);
    // A 64-bit row, so that values above 2^31 - 1 are shown and edited as they are.
    case DT_U32:
        return new QLongProperty(name, description, v.toLongLong(), 0, std::numeric_limits<uint32_t>::max(),
                                 editable);
    case DT_I64:
        return new QLongProperty(name, description, v.toLongLong(), std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(), editable);
    // Needs its own kind of row, because values above 2^63 - 1 do not fit the signed 64-bit one.
    case DT_U64:
        return new QULongProperty(name, description, v.toULongLong(), 0, std::numeric_limits<uint64_t>::max(),
                                  editable);
    case DT_FLOAT: return new QDoubleProperty(name, description, v.toDouble(), -1e100, 1e100, 5, editable);
    case DT_DOUBLE: return new QDoubleProperty(name, description, v.toDouble(), -1e300, 1e300, 5, editable);
    case DT_BOOL: return new QBoolProperty(name, description, v.toBool(), editable);
    case DT_STRING: {
        auto* row = new QStringProperty(name, description, QString(), editable);
        row->setValue(v);
        return row;
    }
    default: return nullptr;
    }
}

// Without a list the model is just emptied. Row pointers taken before this call must not be used
// after it, so it must not run while the model is still handling an edit of one of its rows.
void QParamsBrowser::loadParams()
{
    model->clear();
    if (paramMgr) {
        zv::PtrList<zv::IParam*> list;
        paramMgr->paramList(&list);
        for (zv::IParam* param : list.vect()) {
            // A null row is a type that cannot be shown and is skipped. When the model does not
            // take the row, it still belongs to this function and is deleted.
            QProperty* row = createRow(param);
            if (row && !model->addProperty(row, row->getName(), QString(), true))
                delete row;
        }
    }
    setModel(model);
}

// Names are compared in order, so a list that was only reordered, say from "a, b" to "b, a", also
// leads to a rebuild.
bool QParamsBrowser::rowsMatchList() const
{
    QStringList shown;
    for (QProperty* row : model->rootProperty()->getChildren())
        shown << row->getName();
    QStringList listed;
    if (paramMgr) {
        zv::PtrList<zv::IParam*> list;
        paramMgr->paramList(&list);
        // Has to select the same parameters as createRow. If a type without a row were listed
        // here, the two lists would differ on each refresh and the rows would be rebuilt each
        // time.
        for (zv::IParam* param : list.vect())
            if (hasAliases(param) || param->type() <= DT_STRING)
                listed << utf8(param->name());
    }
    return shown == listed;
}

void QParamsBrowser::refreshParam(zv::IParam* param)
{
    if (!param)
        return;
    QProperty* row = model->getProperty(utf8(param->name()));
    // A parameter may have changed its type under the same name. The check also makes the
    // static_cast to QListProperty below valid.
    if (!row || !rowFits(param, row))
        return;
    // Alias rows are set and announced without comparing first, unlike the plain values below.
    if (hasAliases(param)) {
        static_cast<QListProperty*>(row)->setSelectedText(QString::fromStdString(param->getAliasValue()));
        model->onDataChangedByModel(row);
        return;
    }
    const QVariant held = currentValue(param);
    // Leaving early spares a repaint for each unchanged row when the whole list is refreshed.
    if (sameValue(param->type(), row->getValue(), held))
        return;
    row->setValue(held);
    model->onDataChangedByModel(row);
}

void QParamsBrowser::refreshParams()
{
    // After releaseParams this returns before the comparison, so the rows stay visible instead of
    // being cleared as not matching.
    if (!paramMgr)
        return;
    if (!rowsMatchList()) {
        loadParams();
        return;
    }
    zv::PtrList<zv::IParam*> list;
    paramMgr->paramList(&list);
    for (zv::IParam* param : list.vect())
        refreshParam(param);
}

// The text is stored before the signal goes out, so a slot can already read it through lastError.
// The tooltip appears under the value cell, and only when the row still has an index in the model.
void QParamsBrowser::refuse(QProperty* row, const QString& text)
{
    errorText = text;
    const QModelIndex index = model->getIndexFromProperty(row, 1);
    if (index.isValid())
        QToolTip::showText(viewport()->mapToGlobal(visualRect(index).bottomLeft()), text, this);
    emit paramRefused(row->getName(), text);
}

// Runs for edits made in the view. The parameter is looked up, written, read back into the row,
// and only then is the result reported. After releaseParams an edit ends at the first test.
void QParamsBrowser::userChangedData(QProperty* row)
{
    if (!row || !paramMgr)
        return;
    const QString name = row->getName();
    zv::IParam* param = paramMgr->get(name.toUtf8().constData());
    if (!param) {
        refuse(row, tr("Parameter \"%1\" does not exist any more").arg(name));
        // Not now: the model is still inside the edit of this row.
        QMetaObject::invokeMethod(this, &QParamsBrowser::refreshParams, Qt::QueuedConnection);
        return;
    }
    // Taken before refreshParam overwrites the row: both the alias check and the error message
    // need the text the user entered.
    const QString shown = row->data(1, Qt::DisplayRole).toString();
    if (param->flags() & ZV_PAR_READONLY) {
        // The row is restored first, so that listeners to paramRefused find the parameter's value
        // in it.
        refreshParam(param);
        refuse(row, tr("Parameter \"%1\" is read-only").arg(name));
        return;
    }
    int rc = 0;
    if (hasAliases(param)) {
        auto* list = dynamic_cast<QListProperty*>(row);
        if (!list)
            return;
        rc = param->setAliasValue(list->selectedText().toUtf8().constData());
    } else if (rowFits(param, row)) {
        // A bool comes from the row's stored value; the other types are converted back from what
        // the cell displays.
        rc = writeValue(param, param->type() == DT_BOOL ? row->getValue() : row->data(1, Qt::DisplayRole));
    } else {
        // The row's kind no longer suits the parameter, so nothing is written. The non-zero code
        // leads to the refusal below.
        rc = -1023;
    }
    // The row shows what the parameter holds now, whether it took the value or not.
    refreshParam(param);
    // Setting an alias reports success even when the owner refused the value behind it.
    if (rc == 0 && hasAliases(param) && QString::fromStdString(param->getAliasValue()) != shown)
        rc = -1018;
    if (rc != 0)
        refuse(row, tr("Cannot set parameter \"%1\" to \"%2\" (error %3)").arg(name, shown).arg(rc));
    else
        errorText.clear();
}
