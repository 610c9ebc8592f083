// The Function List: the listing compiled into the plug-in (kept in step with the binding
// it was written from), filtering and clicks, and listings of odd form.
#include "scriptinghost.h"

#include "funcslistwnd.h"
#include "zvpy_constants.h"
#include "zvpy_intf.h"

#include <QLineEdit>
#include <QListWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace pctest;

namespace {

// Reads the texts from the widget in row order, so comparisons made with it check the order as
// well as the content.
QStringList items(QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Calls the slot directly with the item's index, without a mouse event or a change of the current
// row. The text must match a whole entry, and the first match is taken. A failed ASSERT leaves
// only this helper, so the calling test goes on.
void click(FuncsListWnd& w, QListWidget* list, const QString& text, void (FuncsListWnd::*slot)(const QModelIndex&))
{
    const QList<QListWidgetItem*> found = list->findItems(text, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << text.toStdString();
    (w.*slot)(list->indexFromItem(found.first()));
}

// The order matters: index i here must name the same type as entry i of the listing's objects and
// of the getters table below. A new type has to go in at the same place in each, and the count of
// 45 has to change with it.
const char* const kObjects[] = {
    "IString", "IStrList", "IByteBuff", "IRefByteBuff", "IParam", "IParamMgr", "IParamSet", "IMetaData", "IData",
    "IMpxFrame", "IMultiMpxFrame", "IBinaryMultiMpxFrame", "IFileType", "IZarvoRawDataFile", "IDataFormat",
    "IDataMgr", "IMenuItem", "IDataFilter", "IDataFilterGroup", "IDataFilterMgr", "IDev", "IMpxDacs",
    "IMpxPixCfg", "IDevMpx", "IMpx2MxrPixCfg", "IMpx2TpxPixCfg", "ITpxPixels", "IDevMpx2", "IMpx3PixCfg",
    "IDevMpx3", "ITpx3PixCfg", "ITpx3Pixels", "ITpx3Clusters", "IDevTpx3", "ITpx2PixCfg", "IDevTpx2", "IDevFile",
    "IDevMotor", "IDevXray", "IDevKilovolt", "IPlugin", "ISettings", "ISettingsBin", "IExtSettings", "IZarvo"};

} // namespace

TEST(FuncsList, ListingIsInStepWithTheBinding)
{
    FuncsListWnd w;
    const ApiListing& api = w.listing();
    // Asserted, not just expected, because the loop below reads 45 entries by index.
    ASSERT_EQ(api.objects.size(), 45);
    for (int i = 0; i < 45; ++i)
        EXPECT_EQ(api.objects[i], QString::fromLatin1(kObjects[i])) << i;

    // The binding's own tables, read in the console's interpreter.
    QPyConsole* console = startedConsole();
    ASSERT_TRUE(console->isStarted());
    std::map<QString, QStringList> bindingMethods;
    // The Python calls from here to the release need the GIL, as this thread is not the only one
    // that may use the interpreter.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* main = PyImport_AddModule("__main__");
    // The attribute lookup gives a new reference, which is given back below. The module from
    // PyImport_AddModule is borrowed and must not be released.
    PyObject* capsule = main ? PyObject_GetAttrString(main, "__zarvopyintf") : nullptr;
    // PyCapsule_GetPointer compares the capsule's name with the one given here. A mismatch gives
    // null and sets a Python error.
    auto* intf = capsule ? static_cast<IZarvoPyIntf*>(PyCapsule_GetPointer(capsule, ZVPY_INTF_CAPSULE)) : nullptr;
    Py_XDECREF(capsule);
    if (intf) {
        // Each type by its name through the module's published core object type hierarchy:
        // the listing's names are the binding's type names.
        PyTypeObject* (IZarvoPyIntf::*getters[])() = {
            &IZarvoPyIntf::getIStringType, &IZarvoPyIntf::getIStrListType, &IZarvoPyIntf::getIByteBuffType,
            &IZarvoPyIntf::getIRefByteBuffType, &IZarvoPyIntf::getIParamType, &IZarvoPyIntf::getIParamMgrType,
            &IZarvoPyIntf::getIParamSetType, &IZarvoPyIntf::getIMetaDataType, &IZarvoPyIntf::getIDataType,
            &IZarvoPyIntf::getIMpxFrameType, &IZarvoPyIntf::getIMultiMpxFrameType,
            &IZarvoPyIntf::getIBinaryMultiMpxFrameType, &IZarvoPyIntf::getIFileTypeType,
            &IZarvoPyIntf::getIZarvoRawDataFileType, &IZarvoPyIntf::getIDataFormatType,
            &IZarvoPyIntf::getIDataMgrType, &IZarvoPyIntf::getIMenuItemType, &IZarvoPyIntf::getIDataFilterType,
            &IZarvoPyIntf::getIDataFilterGroupType, &IZarvoPyIntf::getIDataFilterMgrType,
            &IZarvoPyIntf::getIDevType, &IZarvoPyIntf::getIMpxDacsType, &IZarvoPyIntf::getIMpxPixCfgType,
            &IZarvoPyIntf::getIDevMpxType, &IZarvoPyIntf::getIMpx2MxrPixCfgType,
            &IZarvoPyIntf::getIMpx2TpxPixCfgType, &IZarvoPyIntf::getITpxPixelsType, &IZarvoPyIntf::getIDevMpx2Type,
            &IZarvoPyIntf::getIMpx3PixCfgType, &IZarvoPyIntf::getIDevMpx3Type, &IZarvoPyIntf::getITpx3PixCfgType,
            &IZarvoPyIntf::getITpx3PixelsType, &IZarvoPyIntf::getITpx3ClustersType,
            &IZarvoPyIntf::getIDevTpx3Type, &IZarvoPyIntf::getITpx2PixCfgType, &IZarvoPyIntf::getIDevTpx2Type,
            &IZarvoPyIntf::getIDevFileType, &IZarvoPyIntf::getIDevMotorType, &IZarvoPyIntf::getIDevXrayType,
            &IZarvoPyIntf::getIDevKilovoltType, &IZarvoPyIntf::getIPluginType, &IZarvoPyIntf::getISettingsType,
            &IZarvoPyIntf::getISettingsBinType, &IZarvoPyIntf::getIExtSettingsType, &IZarvoPyIntf::getIZarvoType};
        for (int i = 0; i < 45; ++i) {
            PyTypeObject* type = (intf->*getters[i])();
            ASSERT_NE(type, nullptr) << kObjects[i];
            // Skips the module part of the type name: for mod.IString the last dot is at 3, so the
            // comparison starts at offset 4. A name without a dot is compared from its start.
            EXPECT_STREQ(type->tp_name + (strrchr(type->tp_name, '.') ? strrchr(type->tp_name, '.') - type->tp_name + 1 : 0),
                         kObjects[i]);
            // The method table ends at an entry with a null name, and a type without methods may
            // have no table. It holds only the methods that the type defines itself, so inherited
            // ones are not expected in the listing under the derived type.
            for (PyMethodDef* m = type->tp_methods; m && m->ml_name; ++m)
                bindingMethods[QString::fromLatin1(kObjects[i])] << QString::fromLatin1(m->ml_name);
        }
    }
    // A failed lookup above leaves a Python error set. It is cleared while the GIL is still held,
    // so that it cannot surface in later Python calls.
    PyErr_Clear();
    PyGILState_Release(gil);
    // Comes after the release because a failed ASSERT returns from the test at once.
    ASSERT_NE(intf, nullptr) << "the console publishes the binding's table";
    for (const char* object : kObjects) {
        QStringList listed;
        for (const QString& entry : api.objectFuncs.value(QString::fromLatin1(object))) {
            // Cuts an entry down to the bare method name: "IString: object set(string s)" gives
            // "object set(string s)", then "object set", then "set".
            const QString signature = entry.mid(entry.indexOf(QStringLiteral(": ")) + 2);
            const QString head = signature.left(signature.indexOf(QLatin1Char('(')));
            listed << head.mid(head.lastIndexOf(QLatin1Char(' ')) + 1);
        }
        // Compares names and order. A type without methods passes as long as both lists are empty.
        EXPECT_EQ(listed, bindingMethods[QString::fromLatin1(object)]) << object;
    }
    // The sizes must agree before the loop uses one index for both tables.
    ASSERT_EQ(size_t(api.constants.size()), zvpy::kConstantCount);
    for (size_t i = 0; i < zvpy::kConstantCount; ++i) {
        // A constant's entry begins with its name, so the text up to the first blank is compared
        // with the binding's table.
        const QString name = api.constants[int(i)].section(QLatin1Char(' '), 0, 0);
        EXPECT_EQ(name, QString::fromLatin1(zvpy::kConstants[i].name));
        EXPECT_TRUE(name.startsWith(QStringLiteral("ZV_")));
    }
}

TEST(FuncsList, AllFirstFilterAndClicks)
{
    FuncsListWnd w;
    Ui_FuncsListWnd* ui = w.form();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Function List"));
    // At least one object has to follow the <All> row, or the checks below would have nothing to
    // work on.
    ASSERT_GT(ui->lwObjects->count(), 1);
    EXPECT_EQ(ui->lwObjects->item(0)->text(), QStringLiteral("<All>"));
    EXPECT_EQ(items(ui->lwFuncs), QStringList(w.listing().functions));
    EXPECT_TRUE(items(ui->lwFuncs).contains(QStringLiteral("IString: object get()")));

    // Typed in capitals while the entries hold small letters, so a match shows that case is
    // ignored. Setting the text is enough to refilter both lists.
    ui->edSearch->setText(QStringLiteral("GET"));
    const QStringList filtered = items(ui->lwFuncs);
    ASSERT_FALSE(filtered.isEmpty());
    // The object name before the colon is cut off first: only the signature is searched, so a
    // match in the name alone must not keep an entry.
    for (const QString& entry : filtered)
        EXPECT_TRUE(entry.section(QStringLiteral(": "), 1).toLower().contains(QStringLiteral("get"))) << entry.toStdString();
    EXPECT_FALSE(filtered.contains(QStringLiteral("IByteBuff: object size()")));
    for (const QString& entry : items(ui->lwConstants))
        EXPECT_TRUE(entry.toLower().contains(QStringLiteral("get")));

    // An object shows all its functions whatever the search holds; the next search filters
    // within it; "<All>" shows everything unfiltered.
    click(w, ui->lwObjects, QStringLiteral("IString"), &FuncsListWnd::on_lwObjects_clicked);
    // The search still holds GET, yet set(string s) is shown too: the click lists the object's
    // functions unfiltered.
    EXPECT_EQ(items(ui->lwFuncs), (QStringList{"IString: object set(string s)", "IString: object get()"}));
    ui->edSearch->setText(QStringLiteral("set"));
    // Without the object's limit this search would also bring in the set functions of other
    // objects.
    EXPECT_EQ(items(ui->lwFuncs), (QStringList{"IString: object set(string s)"}));
    click(w, ui->lwFuncs, QStringLiteral("IString: object set(string s)"), &FuncsListWnd::on_lwFuncs_clicked);
    EXPECT_EQ(ui->txtFuncInfo->toPlainText(), QStringLiteral("IString:\nobject set(string s)\n"));
    click(w, ui->lwObjects, QStringLiteral("<All>"), &FuncsListWnd::on_lwObjects_clicked);
    // The search text "set" is still in the field, so the full count shows that the click on <All>
    // bypasses it.
    EXPECT_EQ(items(ui->lwFuncs).size(), w.listing().functions.size());
    ui->edSearch->setText(QStringLiteral("ZV_FTYPE_PNG"));
    // The full name has to leave a single row, since the next step clicks row 0.
    ASSERT_EQ(ui->lwConstants->count(), 1);
    click(w, ui->lwConstants, ui->lwConstants->item(0)->text(), &FuncsListWnd::on_lwConstants_clicked);
    EXPECT_TRUE(ui->txtFuncInfo->toPlainText().startsWith(QStringLiteral("ZV_FTYPE_PNG ")));
    EXPECT_TRUE(ui->txtFuncInfo->toPlainText().endsWith(QStringLiteral("10")));
}

TEST(FuncsList, ListingsOfOddForm)
{
    FuncsListWnd w;
    // Loads a small listing with one oddity in nearly every line. A line without indentation opens
    // an object, an indented one is a method of the object above it, and an indented # line is
    // kept as the note of the method that follows.
    w.loadApiText(QStringLiteral("# dropped by the header\n"
                                 "IEmpty\n"
                                 "IThing\n"
                                 "  # documents run\n"
                                 "  int run(bool fast)\n"
                                 "#define ZV_A   1   // one\n"
                                 "  #define ZV_B 2 #define ZV_C 3\n"
                                 "#define\n"
                                 "\t  odd tab line\n"
                                 "  \n"
                                 "\n"));
    const ApiListing& api = w.listing();
    // The line that begins with a tab is taken as a header and trimmed, although blanks follow the
    // tab. Lines that are empty or hold only blanks add nothing.
    EXPECT_EQ(api.objects, (QList<QString>{"IEmpty", "IThing", "odd tab line"}));
    EXPECT_EQ(api.functions, (QList<QString>{"IThing: int run(bool fast)"}));
    // The info text puts the note after the signature, although it stands before it in the
    // listing.
    EXPECT_EQ(api.funcInfo.value(QStringLiteral("IThing: int run(bool fast)")),
              QStringLiteral("IThing:\nint run(bool fast)\n# documents run\n"));
    // Inner blanks and trailing notes of a constant are kept. A second #define on the line ends
    // the entry, which leaves "ZV_B 2 " with its blank and drops ZV_C, and a bare #define gives an
    // empty entry.
    EXPECT_EQ(api.constants, (QList<QString>{"ZV_A   1   // one", "ZV_B 2 ", ""}));
    Ui_FuncsListWnd* ui = w.form();
    click(w, ui->lwObjects, QStringLiteral("IThing"), &FuncsListWnd::on_lwObjects_clicked);
    EXPECT_EQ(ui->lwFuncs->count(), 1);
    click(w, ui->lwObjects, QStringLiteral("IEmpty"), &FuncsListWnd::on_lwObjects_clicked);
    EXPECT_EQ(ui->lwFuncs->count(), 0) << "a header without methods empties the list";
    ui->txtFuncInfo->setPlainText(QStringLiteral("kept"));
    // Added to the widget only, so the click names an object that the listing does not know.
    ui->lwObjects->addItem(QStringLiteral("INotListed"));
    click(w, ui->lwObjects, QStringLiteral("INotListed"), &FuncsListWnd::on_lwObjects_clicked);
    EXPECT_EQ(ui->txtFuncInfo->toPlainText(), QStringLiteral("kept")) << "an unknown object changes nothing";
    // An empty search text lets the whole list through, in its order.
    EXPECT_EQ(w.filterList(QString(), api.functions), api.functions);
    EXPECT_EQ(w.filterList(QStringLiteral("ithing"), api.functions), QList<QString>())
        << "the object name is not searched";
}

// A method line before the first header belongs to no object: it stays in the list of all
// functions (as the listing gave it) but is never filed under the header that follows.
TEST(FuncsList, MethodLinesBeforeTheFirstHeaderAreFiledUnderNoObject)
{
    // Parses straight into a listing, as no window is needed to see how the lines are filed.
    ApiListing api;
    api.parse(QStringLiteral("# : :\n"
                             "  // in ms\n"
                             "String\n"
                             "  object set(string s)\n"
                             "IStrList\n"
                             "  object size()\n"));
    EXPECT_EQ(api.objects, (QList<QString>{"String", "IStrList"}));
    // With no header read yet the object name is empty, so the entry begins with the bare colon.
    // The indented line is kept as a method because it starts with // and not with #.
    EXPECT_EQ(api.functions,
              (QList<QString>{": // in ms", "String: object set(string s)", "IStrList: object size()"}));
    // String gets only its own method: the line read before it must not be carried over when the
    // header opens the object.
    EXPECT_EQ(api.objectFuncs.value(QStringLiteral("String")), (QList<QString>{"String: object set(string s)"}));
    EXPECT_EQ(api.objectFuncs.value(QStringLiteral("IStrList")), (QList<QString>{"IStrList: object size()"}));
}
