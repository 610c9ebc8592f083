// Form texts as scripts hand them to loadFromUiString: any bytes go through Qt's form loader
// and the walk that makes a Window object with the named descendants as its attributes. The
// interpreter and the Qt application (offscreen) are started once; every form that loads is
// checked (its attributes read back), then its wrapper and widgets are dropped again.
#include "controls.h"
#include "widgets.h"

#include <Python.h>

#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" const char* __lsan_default_suppressions()
{
    // The interpreter runs until the process ends and is never finalised; fontconfig keeps
    // its caches.
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

namespace {

// The module's types register themselves from their own files: these bring the files in.
[[gnu::used]] PyObject* (*const linkedTypes[])(QWidget*) = {
    &initWidget,    &initGroupBox,  &initLabel,      &initLineEdit,  &initPushButton, &initCheckBox,
    &initRadioButton, &initSpinBox, &initDoubleSpinBox, &initComboBox, &initListWidget, &initTextEdit,
    &initTabWidget, &initToolButton, &initProgressBar, &initSlider};

void checkForm(const QString& text, bool mustLoad);

struct Harness
{
    int argc = 1;
    char name[16] = "pyforma_forms";
    char* argv[2] = {name, nullptr};
    QApplication* app = nullptr;
    Harness()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        Py_InitializeEx(0);
        app = new QApplication(argc, argv);
        // Wide and deep forms, made here rather than kept as large seeds.
        QString wide = "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"w\">";
        for (int i = 0; i < 10000; ++i)
            wide += QString("<widget class=\"QWidget\" name=\"c%1\"/>").arg(i % 100);
        wide += "</widget></ui>";
        checkForm(wide, true);
        QString deep = "<ui version=\"4.0\">";
        for (int i = 0; i < 200; ++i)
            deep += QString("<widget class=\"QGroupBox\" name=\"%1\">").arg(i % 3 ? QString() : QString::number(i));
        for (int i = 0; i < 200; ++i)
            deep += "</widget>";
        deep += "</ui>";
        checkForm(deep, true);
    }
};

Harness& harness()
{
    static Harness h;
    return h;
}

void checkForm(const QString& text, bool mustLoad)
{
    PyObject* window = nullptr;
    try {
        window = loadUIFromString(text);
    } catch (const Py::Exception& e) {
        if (mustLoad || std::string(e.what()).find("UI->load from string") == std::string::npos)
            __builtin_trap();
        PyErr_Clear();
        return;
    }
    if (!window || std::string_view(Py_TYPE(window)->tp_name) != "Window")
        __builtin_trap();
    auto* wrapper = reinterpret_cast<TWindow*>(window);
    QWidget* widget = wrapper->widget;
    // Every stored name reads back as a wrapper of the module.
    if (wrapper->attributes) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(wrapper->attributes, &pos, &key, &value)) {
            PyObject* read = PyObject_GetAttr(window, key);
            if (!read)
                __builtin_trap();
            Py_DECREF(read);
        }
    }
    PyErr_Clear();
    Py_DECREF(window);
    delete widget;
    QCoreApplication::processEvents();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    harness();
    checkForm(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), false);
    return 0;
}
