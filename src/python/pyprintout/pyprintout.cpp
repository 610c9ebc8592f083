// The module "pyprintout": createPdfFromHtml(filePath, html) writes the HTML text as an A4
// PDF file with 30 mm margins. It runs on the calling thread with the GIL held and keeps no
// state between calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <QApplication>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextDocument>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filesave.h"

namespace {

// Qt's printing needs a GUI application for its fonts. A process without one (a plain
// script) gets a temporary one for the call, on the offscreen platform: it shows nothing.
class TemporaryApplication
{
public:
    TemporaryApplication()
    {
        if (QCoreApplication::instance())
            return;
        m_args = {"pyprintout", "-platform", "offscreen"};
        for (std::string& arg : m_args)
            m_argv.push_back(arg.data());
        m_argv.push_back(nullptr);
        m_argc = static_cast<int>(m_args.size());
        m_app = std::make_unique<QApplication>(m_argc, m_argv.data());
    }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
    int m_argc = 0;
    std::unique_ptr<QApplication> m_app;
};

// Empty, or why the file could not be written. Qt's printer writes its file in place and says
// nothing of a failure, so it prints into a private folder and the whole file then replaces
// the target: a failure leaves an old PDF as it was.
std::string createPdf(const QString& filePath, const QString& html)
{
    if (filePath.isEmpty())
        return "no file name";
    QTemporaryDir work;
    if (!work.isValid())
        return "no temporary folder for the printer: " + work.errorString().toStdString();
    const QString draft = work.filePath(QStringLiteral("draft.pdf"));
    {
        QTextDocument document;
        document.setHtml(html);
        QPrinter printer(QPrinter::PrinterResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setPageSize(QPageSize(QPageSize::A4));
        printer.setOutputFileName(draft);
        // The document is laid out for the page as it is before the margins below are set.
        const QRect paintRect = printer.pageLayout().paintRectPixels(printer.resolution());
        printer.setPageMargins(QMarginsF(30, 30, 30, 30), QPageLayout::Millimeter);
        document.setPageSize(QSizeF(paintRect.width(), paintRect.height()));
        document.print(&printer);
    }
    QFile printed(draft);
    const QByteArray bytes = printed.open(QIODevice::ReadOnly) ? printed.readAll() : QByteArray();
    if (bytes.isEmpty())
        return "the printer made no file";
    zv::SaveFile out(QFile::encodeName(filePath).toStdString());
    if (!out.open() || !out.write(bytes.constData(), size_t(bytes.size())) || !out.commit())
        return out.error();
    return {};
}

PyObject* pyprintout_createPdf(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    const char* html = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &path, &html))
        return nullptr;
    const QString filePath = QString::fromUtf8(path, static_cast<qsizetype>(strlen(path)));
    const QString text = QString::fromUtf8(html, static_cast<qsizetype>(strlen(html)));
    TemporaryApplication application;
    const std::string reason = createPdf(filePath, text);
    if (!reason.empty()) {
        PyErr_Format(PyExc_OSError, "Cannot write the PDF file \"%s\": %s", path, reason.c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"createPdfFromHtml", pyprintout_createPdf, METH_VARARGS, "createPdfFromHtml(filePath, html)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "pyprintout", "This module provides pdf support to Zarvo python", -1,
                         methods, nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_pyprintout()
{
    PyObject* module = PyModule_Create2(&moduleDef, 1013);
#if PY_VERSION_HEX < 0x03090000
    if (module)
        PyEval_InitThreads();
#endif
    return module;
}
