// PropertyTreeView objects inside a program that embeds the interpreter: the rows that the
// script's calls put into the model, the user's edits in the view's editors reaching the
// script's `changed`, and the model going when the object does. The main thread is the GUI
// thread and holds the GIL between the steps of a test.
#include "_pyforma"
#include "propertytree.h"
#include "pyforma.h"
#include "pyforma_embed.h"
#include "widgets.h"

#include "py_object.h"
#include "py_objectref.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>
#include <string>

extern "C" const char* __lsan_default_suppressions()
{
    // The interpreter keeps memory until the process ends; so does fontconfig under the
    // widgets of a loaded form.
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

extern "C" const char* __asan_default_options()
{
    // Objects made through a form sit more than 30 frames below the interpreter's own frames,
    // which the suppression above looks for.
    return "malloc_context_size=60";
}

namespace {

// Screenshots are taken on request (ZV_SCREENSHOT_DIR) on the X server of the caller.
bool screenshots()
{
    return screenshotsRequested();
}

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new PyformaPythonEnvironment(screenshots() ? "xcb" : "offscreen"));

// The module's types register themselves from their own files: these bring the files in.
[[gnu::used]] PyObject* (*const linkedTypes[])(QWidget*) = {&initWidget, &initPropertyTreeView};

QApplication* qtApp()
{
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return running;
    static int argc = 1;
    static char name[] = "test_pyforma_propertytree";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

const char* const form = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <property name="geometry"><rect><x>0</x><y>0</y><width>420</width><height>460</height></rect></property>
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QPropertyTreeView" name="tree"/></item>
  </layout>
 </widget>
</ui>)";

// A shown form with its tree `p`; stderr of the interpreter goes to `err`.
class PropertyTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qtApp();
        globals = Py::ObjectRef(newGlobals());
        ASSERT_TRUE(run(std::string("import pyforma, sys, io\napp = pyforma.App([])\nw = pyforma.loadFromUiString(") +
                            "'''" + form + "''')\np = w.tree\nw.show()\nerr = io.StringIO()\nsys.stderr = err\n",
                        globals.get()));
        tree = reinterpret_cast<TPropertyTreeView*>(PyDict_GetItemString(globals.get(), "p"));
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(std::string(Py_TYPE(reinterpret_cast<PyObject*>(tree))->tp_name), "PropertyTreeView");
    }
    void TearDown() override
    {
        run("sys.stderr = sys.__stderr__\nw.close()\n", globals.get());
        // A callback defined here refers back to these globals: emptied, the tree and its
        // window go.
        PyDict_Clear(globals.get());
        globals = Py::ObjectRef();
        spinUntil([] { return false; }, 20);
    }

    bool py(const std::string& code) { return run(code, globals.get()); }
    std::string text(const char* name) { return Py::object::str(PyDict_GetItemString(globals.get(), name)); }

    QProperty* row(const std::string& key) const { return tree->items->at(key); }
    QModelIndex valueCell(const std::string& key) const { return tree->model->getIndexFromProperty(row(key), 1); }

    // The editor the view opens for the key's value cell.
    template <typename E>
    E* openEditor(const std::string& key)
    {
        const QModelIndex index = valueCell(key);
        tree->widget->scrollTo(index);
        tree->widget->edit(index);
        spinUntil([] { return false; }, 10);
        return tree->widget->viewport()->findChild<E*>();
    }

    Py::ObjectRef globals;
    TPropertyTreeView* tree = nullptr;
};

TEST_F(PropertyTree, ScriptCallsBuildGroupsAndTypedRows)
{
    ASSERT_TRUE(py("p.addInt('g', 'i')\np.addDouble('g', 'd')\np.addBool('g2', 'b', 0, 0)\n"
                   "p.addList('g2', 'l', ['x', 'y'])\np.addString('g3', 's', 't')\n"
                   "p.addItem('g3', 'lim', 5, minimum=0, maximum=10)\np.addItem('g3', 'pd', 1.5, prec=3)\n"
                   "refused = None\n"
                   "try:\n    p.addList('new', 'z', ['x', 'y'], 1, 'z')\nexcept KeyError as e:\n    refused = str(e)\n"));
    EXPECT_EQ(text("refused"), "'Value is not in list'");
    QPropertyModel* model = tree->model;
    ASSERT_EQ(tree->widget->model(), model);
    // Headings in the order of first use, in the model's name map; value rows under them only.
    QProperty* root = model->rootProperty();
    ASSERT_EQ(root->getRowCount(), 3);
    const char* headings[] = {"g", "g2", "g3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(dynamic_cast<QEmptyProperty*>(root->getChild(i)), nullptr);
        EXPECT_EQ(root->getChild(i)->getName(), QString::fromLatin1(headings[i]));
        EXPECT_EQ(model->getProperty(QString::fromLatin1(headings[i])), root->getChild(i));
    }
    EXPECT_EQ(model->getProperty(QStringLiteral("g_i")), nullptr);
    EXPECT_EQ(tree->groups->count("new"), 0u);

    auto* i = dynamic_cast<QIntegerProperty*>(row("g_i"));
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(dynamic_cast<QDoubleProperty*>(i), nullptr);
    EXPECT_EQ(i->getParent(), root->getChild(0));
    EXPECT_EQ(i->minimum, -1000000);
    EXPECT_EQ(i->maximum, 1000000);
    EXPECT_TRUE(i->isEditable());
    EXPECT_EQ(i->getValue(), QVariant(0));

    auto* d = dynamic_cast<QDoubleProperty*>(row("g_d"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dminimum, -1e300);
    EXPECT_EQ(d->dmaximum, 1e300);
    EXPECT_EQ(d->decimals, 1);
    EXPECT_EQ(root->getChild(0)->getChildren(), (QList<QProperty*>{i, d}));

    auto* b = dynamic_cast<QBoolProperty*>(row("g2_b"));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->isEditable());
    auto* l = dynamic_cast<QListProperty*>(row("g2_l"));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->list, (QStringList{"x", "y"}));
    EXPECT_EQ(l->getValue().toString(), "x");
    EXPECT_NE(dynamic_cast<QStringProperty*>(row("g3_s")), nullptr);
    auto* lim = dynamic_cast<QIntegerProperty*>(row("g3_lim"));
    ASSERT_NE(lim, nullptr);
    EXPECT_EQ(lim->minimum, 0);
    EXPECT_EQ(lim->maximum, 10);
    auto* pd = dynamic_cast<QDoubleProperty*>(row("g3_pd"));
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->decimals, 3);

    // clear empties the model; the next add makes a new heading.
    ASSERT_TRUE(py("p.clear()\np.addInt('g3', 'n', 1)\n"));
    ASSERT_EQ(model->rootProperty()->getRowCount(), 1);
    EXPECT_EQ(model->rootProperty()->getChild(0)->getName(), "g3");
    EXPECT_EQ(tree->items->size(), 1u);
}

TEST_F(PropertyTree, EditsInTheViewCallChangedOnceWithTheNewValue)
{
    ASSERT_TRUE(py("calls = []\n"
                   "p.addInt('g', 'i', 1)\np.addBool('g', 'b', 0)\np.addString('h', 's', 'old')\n"
                   "p.addList('h', 'l', ['x', 'y', 'z'])\np.expandAll()\n"
                   "p.changed = lambda *a: calls.append(a)\n"
                   // The script's own changes call nothing.
                   "p.setInt('g', 'i', 2)\np.setItemValue('h', 'l', 'y')\np.setListSelectedText('h', 'l', 'x')\n"
                   "p.setBool('g', 'b', 0)\n"));
    spinUntil([] { return false; }, 20);
    ASSERT_TRUE(py("mine = len(calls)\n"));
    EXPECT_EQ(text("mine"), "0");

    auto* spin = openEditor<QSpinBox>("g_i");
    ASSERT_NE(spin, nullptr);
    spin->selectAll();
    QTest::keyClicks(spin, "42");
    QTest::keyClick(spin, Qt::Key_Return);
    spinUntil([] { return false; }, 10);
    ASSERT_TRUE(py("got = repr(calls)\n"));
    EXPECT_EQ(text("got"), "[('g', 'i', 42)]");

    // The bool row through the view's check box, by the keyboard.
    tree->widget->setCurrentIndex(valueCell("g_b"));
    QTest::keyClick(tree->widget, Qt::Key_Space);
    spinUntil([] { return false; }, 10);
    QTest::keyClick(tree->widget, Qt::Key_Space);
    spinUntil([] { return false; }, 10);
    ASSERT_TRUE(py("got = repr(calls[1:])\n"));
    EXPECT_EQ(text("got"), "[('g', 'b', True), ('g', 'b', False)]");

    auto* line = openEditor<QLineEdit>("h_s");
    ASSERT_NE(line, nullptr);
    line->selectAll();
    QTest::keyClicks(line, "neu");
    QTest::keyClick(line, Qt::Key_Return);
    spinUntil([] { return false; }, 10);
    auto* combo = openEditor<QComboBox>("h_l");
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(2);
    QTest::keyClick(combo, Qt::Key_Return);
    spinUntil([] { return false; }, 10);
    ASSERT_TRUE(py("got = repr(calls[3:])\nvalues = repr([p.getProperty('h', 's'), p.getProperty('h', 'l')])\n"));
    EXPECT_EQ(text("got"), "[('h', 's', 'neu'), ('h', 'l', 'z')]");
    EXPECT_EQ(text("values"), "['neu', 'z']");

    // A callback that raises: printed, and the next edit calls it again.
    ASSERT_TRUE(py("def bad(*a):\n    calls.append(a)\n    raise RuntimeError('from the callback')\np.changed = bad\n"));
    for (int k = 0; k < 2; ++k) {
        tree->widget->setCurrentIndex(valueCell("g_b"));
        QTest::keyClick(tree->widget, Qt::Key_Space);
        spinUntil([] { return false; }, 10);
    }
    ASSERT_TRUE(py("n = len(calls)\nprinted = err.getvalue().count('RuntimeError: from the callback')\n"
                   "err.truncate(0)\nerr.seek(0)\n"));
    EXPECT_EQ(text("n"), "7");
    EXPECT_EQ(text("printed"), "2");

    // None is called, and fails, like any other value.
    ASSERT_TRUE(py("p.changed = None\n"));
    tree->widget->setCurrentIndex(valueCell("g_b"));
    QTest::keyClick(tree->widget, Qt::Key_Space);
    spinUntil([] { return false; }, 10);
    ASSERT_TRUE(py("printed = 'NoneType' in err.getvalue() and 'not callable' in err.getvalue()\n"
                   "err.truncate(0)\nerr.seek(0)\n"));
    EXPECT_EQ(text("printed"), "True");

    // Deleted: edits call nothing.
    ASSERT_TRUE(py("p.changed = lambda *a: calls.append(a)\ndel p.changed\nunset = p.changed\n"));
    EXPECT_EQ(text("unset"), "None");
    tree->widget->setCurrentIndex(valueCell("g_b"));
    QTest::keyClick(tree->widget, Qt::Key_Space);
    spinUntil([] { return false; }, 10);
    ASSERT_TRUE(py("n = len(calls)\nquiet = err.getvalue()\n"));
    EXPECT_EQ(text("n"), "7");
    EXPECT_EQ(text("quiet"), "");
}

// The model, its rows and the relay go with the object, on the GUI thread also when the last
// reference goes on a Python thread; the next lookup makes a new, empty tree.
TEST(PropertyTreeLife, DroppingTheLastReferenceEmptiesTheWidget)
{
    qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\napp = pyforma.App([])\n", globals.get()));
    QPropertyTreeView view;
    view.show();
    for (const bool onThread : {false, true}) {
        PyObject* object = initPropertyTreeView(&view);
        ASSERT_NE(object, nullptr) << takeError();
        PyDict_SetItemString(globals.get(), "p", object);
        ASSERT_TRUE(run("p.addInt('g', 'i', 3)\np.addList('g', 'l', ['a'])\np.expandAll()\nk = p.changed = print\n",
                        globals.get()));
        QPointer<QAbstractItemModel> model = view.model();
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->rowCount(), 1);
        // The same object while it lives.
        PyObject* again = initPropertyTreeView(&view);
        EXPECT_EQ(again, object);
        Py_XDECREF(again);
        PyDict_DelItemString(globals.get(), "p");
        if (onThread) {
            PyThread thread([object] { Py_DECREF(object); });
        } else {
            Py_DECREF(object);
        }
        // The relay's deletion is posted from a Python thread; an event loop delivers it, so does this.
        EXPECT_TRUE(spinUntil(
            [&model] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return model.isNull();
            },
            5000));
        EXPECT_EQ(view.model(), nullptr);
        Py::ObjectRef fresh(initPropertyTreeView(&view));
        ASSERT_NE(fresh.get(), nullptr) << takeError();
        EXPECT_NE(view.model(), nullptr);
        EXPECT_EQ(view.model()->rowCount(), 0);
        PyDict_SetItemString(globals.get(), "q", fresh.get());
        ASSERT_TRUE(run("empty = [q.itemExists('g', 'i'), q.changed]\n", globals.get()));
        EXPECT_EQ(Py::object::str(PyDict_GetItemString(globals.get(), "empty")), "[False, None]");
        PyDict_DelItemString(globals.get(), "q");
    }
}

// Two script threads: one clears and adds again, the other sets and reads; the GUI thread
// runs their steps and paints the view meanwhile. Every call ends in its result or in the
// error of a row the other thread took away.
TEST_F(PropertyTree, ClearFromOneThreadWhileAnotherSets)
{
    ASSERT_TRUE(py("errors = []\n"
                   "def setter():\n"
                   "    for k in range(200):\n"
                   "        try:\n"
                   "            p.setInt('g', 'i', k)\n"
                   "            p.setListSelectedText('g', 'l', 'b')\n"
                   "            p.getProperty('g', 'i')\n"
                   "        except KeyError as e:\n"
                   "            if 'no exists' not in str(e):\n"
                   "                errors.append(str(e))\n"
                   "        except Exception as e:\n"
                   "            if str(e) != 'map::at:  key not found':\n"
                   "                errors.append(repr(e))\n"
                   "def clearer():\n"
                   "    for k in range(200):\n"
                   "        p.clear()\n"
                   "        p.addInt('g', 'i', k)\n"
                   "        p.addList('g', 'l', ['a', 'b'])\n"
                   "        p.expandAll()\n"));
    PyObject* setter = PyDict_GetItemString(globals.get(), "setter");
    PyObject* clearer = PyDict_GetItemString(globals.get(), "clearer");
    {
        PyThread one([setter] {
            if (PyObject* r = PyObject_CallNoArgs(setter))
                Py_DECREF(r);
            else
                PyErr_Print();
        });
        PyThread two([clearer] {
            if (PyObject* r = PyObject_CallNoArgs(clearer))
                Py_DECREF(r);
            else
                PyErr_Print();
        });
        spinUntil([&] { return one.done() && two.done(); }, 60000);
        EXPECT_TRUE(one.done() && two.done());
    }
    ASSERT_TRUE(py("left = repr(errors)\nrows = [p.getProperty('g', 'i'), p.getProperty('g', 'l')]\n"));
    EXPECT_EQ(text("left"), "[]");
    EXPECT_EQ(tree->items->size(), 2u);
    EXPECT_EQ(tree->model->rootProperty()->getRowCount(), 1);
}

// Three expanded groups with every kind of row, saved for a person to look at.
TEST_F(PropertyTree, Screenshot)
{
    if (!screenshots())
        GTEST_SKIP() << "ZV_SCREENSHOT_DIR and DISPLAY not set";
    ASSERT_TRUE(py("p.addInt('Acquisition', 'Frames', 100, 1, 10000)\n"
                   "p.addDouble('Acquisition', 'Exposure [s]', 0.25, 0.001, 100.0, 3)\n"
                   "p.addBool('Acquisition', 'Repeat', 1)\n"
                   "p.addString('Output', 'File name', 'run000.pmf')\n"
                   "p.addList('Output', 'Format', ['binary', 'text', 'pixel list'], value='text')\n"
                   "p.addBool('Output', 'Overwrite', 0, 0)\n"
                   "p.addItem('Detector', 'Threshold', 12)\n"
                   "p.addItem('Detector', 'Bias [V]', -80.5)\n"
                   "p.addItem('Detector', 'Mode', ['Counting', 'ToT', 'ToA'])\n"
                   "p.addItem('Detector', 'Note', 'read only', editable=0)\n"
                   "p.expandAll()\np.setColumnWidth(0, 180)\n"));
    QWidget* window = tree->widget->window();
    window->resize(420, 460);
    window->activateWindow();
    spinUntil([] { return false; }, 300);
    const QString path = QString::fromLocal8Bit(std::getenv("ZV_SCREENSHOT_DIR")) + "/propertytree.png";
    EXPECT_TRUE(window->grab().save(path));
}

} // namespace
