/*
 * Shows a scripting API listing as objects, functions and constants that can be searched and
 * clicked. The text goes from the resource through loadApiText into m_api, and the slots fill the
 * lists from there without changing it. The clicked object is remembered in m_selectedObject,
 * which decides what a later search looks through. Slots are bound by object name, so the names
 * given in setupUi belong to the wiring.
 */
#include "funcslistwnd.h"

void ensurePyconsolaResources();

#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTextEdit>
#include <QTextStream>

void Ui_FuncsListWnd::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("FuncsListWnd"));
    form->setWindowTitle(QStringLiteral("Function List"));
    form->resize(869, 537);
    auto* grid = new QGridLayout(form);
    grid->addWidget(new QLabel(QStringLiteral("Objects:"), form), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Search:"), form), 0, 1);
    lwObjects = new QListWidget(form);
    lwObjects->setObjectName(QStringLiteral("lwObjects"));
    lwObjects->setMaximumWidth(200);
    // Spans rows 1 to 3, beside the search field, the two captions and the lists; row 3 takes the
    // spare height.
    grid->addWidget(lwObjects, 1, 0, 3, 1);
    edSearch = new QLineEdit(form);
    edSearch->setObjectName(QStringLiteral("edSearch"));
    grid->addWidget(edSearch, 1, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Functions:"), form), 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Constants:"), form), 2, 2);
    lwFuncs = new QListWidget(form);
    lwFuncs->setObjectName(QStringLiteral("lwFuncs"));
    grid->addWidget(lwFuncs, 3, 1);
    lwConstants = new QListWidget(form);
    lwConstants->setObjectName(QStringLiteral("lwConstants"));
    grid->addWidget(lwConstants, 3, 2);
    grid->addWidget(new QLabel(QStringLiteral("Function/Constant Information:"), form), 4, 0, 1, 2);
    txtFuncInfo = new QTextEdit(form);
    txtFuncInfo->setObjectName(QStringLiteral("txtFuncInfo"));
    txtFuncInfo->setMaximumHeight(150);
    grid->addWidget(txtFuncInfo, 5, 0, 1, 3);
    grid->setRowStretch(3, 1);
    grid->setColumnStretch(1, 2);
}

FuncsListWnd::FuncsListWnd(QWidget* parent) : QWidget(parent), ui(new Ui_FuncsListWnd)
{
    // The listing lies in a compiled resource, which must be registered before loadApiData opens
    // it.
    ensurePyconsolaResources();
    ui->setupUi(this);
    // Finds slots such as on_edSearch_textChanged by the names of existing child widgets, so it
    // has to follow setupUi.
    QMetaObject::connectSlotsByName(this);
    loadApiData();
}

FuncsListWnd::~FuncsListWnd()
{
    // Frees just the struct of pointers; the widgets are children of this window and go with it.
    delete ui;
}

void FuncsListWnd::loadApiData()
{
    QFile file(QStringLiteral(":/files/api.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    loadApiText(in.readAll());
}

void FuncsListWnd::loadApiText(const QString& text)
{
    // Starting from an empty listing keeps entries of an earlier text from mixing with the new
    // ones.
    m_api = ApiListing();
    m_api.parse(text);
    ui->lwObjects->clear();
    ui->lwObjects->addItem(QStringLiteral("<All>"));
    for (const QString& object : std::as_const(m_api.objects))
        ui->lwObjects->addItem(object);
    showList(ui->lwFuncs, m_api.functions);
    showList(ui->lwConstants, m_api.constants);
}

void FuncsListWnd::showList(QListWidget* widget, const QList<QString>& entries)
{
    widget->clear();
    for (const QString& entry : entries)
        widget->addItem(entry);
}

QList<QString> FuncsListWnd::filterList(const QString& text, const QList<QString>& list)
{
    return filterApiList(text, list);
}

void FuncsListWnd::on_edSearch_textChanged(const QString& text)
{
    // No object clicked yet and "<All>" both mean a search through every function. Constants
    // belong to no object and are searched as a whole.
    const bool one = !m_selectedObject.isEmpty() && m_selectedObject != QStringLiteral("<All>");
    const QList<QString> source = one ? m_api.objectFuncs.value(m_selectedObject) : m_api.functions;
    showList(ui->lwFuncs, filterList(text, source));
    ui->txtFuncInfo->clear();
    showList(ui->lwConstants, filterList(text, m_api.constants));
}

// The object's full list is shown whatever the search field holds; the filter applies again when
// its text next changes.
void FuncsListWnd::on_lwObjects_clicked(const QModelIndex& index)
{
    const QString text = index.data().toString();
    m_selectedObject = text;
    if (text == QStringLiteral("<All>")) {
        showList(ui->lwFuncs, m_api.functions);
        return;
    }
    auto it = m_api.objectFuncs.constFind(text);
    if (it == m_api.objectFuncs.constEnd())
        return;
    showList(ui->lwFuncs, it.value());
    ui->txtFuncInfo->clear();
}

void FuncsListWnd::on_lwFuncs_clicked(const QModelIndex& index)
{
    ui->txtFuncInfo->clear();
    // The displayed text is the key, and an entry without information gives an empty field.
    ui->txtFuncInfo->setPlainText(m_api.funcInfo.value(index.data().toString()));
}

void FuncsListWnd::on_lwConstants_clicked(const QModelIndex& index)
{
    ui->txtFuncInfo->clear();
    ui->txtFuncInfo->setPlainText(index.data().toString());
}
