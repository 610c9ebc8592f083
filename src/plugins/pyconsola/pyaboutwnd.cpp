/*
 * Builds a dialog with a logo, four captioned values and an OK button. The value labels start
 * blank, and the caller fills them through the setters once the constructor has created them. The
 * labels belong to the dialog, while the struct that points to them is owned separately.
 */
#include "pyaboutwnd.h"

void ensurePyconsolaResources();

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

void Ui_PyAboutWnd::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("PyAboutWnd"));
    dialog->setWindowTitle(QStringLiteral("About Pyconsola "));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->resize(393, 337);
    auto* grid = new QGridLayout(dialog);

    auto* logoRow = new QWidget(dialog);
    auto* logoLayout = new QHBoxLayout(logoRow);
    logoLayout->addStretch();
    lbPyLogo = new QLabel(logoRow);
    lbPyLogo->setObjectName(QStringLiteral("lbPyLogo"));
    lbPyLogo->setMaximumSize(160, 160);
    lbPyLogo->setPixmap(QPixmap(QStringLiteral(":/pyconsola/resources/python.png")));
    // The image is scaled to the label, which the maximum size holds to 160 by 160.
    lbPyLogo->setScaledContents(true);
    lbPyLogo->setAlignment(Qt::AlignCenter);
    logoLayout->addWidget(lbPyLogo);
    logoLayout->addStretch();
    grid->addWidget(logoRow, 0, 0, 1, 2);

    const char* const names[] = {"Pyconsola v:", "PyCore v:", "Python v:", "Python executable:"};
    const char* const objects[] = {"lbPyconsolaVersion", "lbPyCoreVersion", "lbPyVersion", "lbPyExecutable"};
    // The three arrays run in parallel, so a new value needs an entry in each and a higher loop
    // limit. Index 2 pairs "Python v:" with lbPyVersion in grid row 3, below the logo in row 0.
    QLabel** values[] = {&lbPyconsolaVersion, &lbPyCoreVersion, &lbPyVersion, &lbPyExecutable};
    for (int row = 0; row < 4; ++row) {
        auto* label = new QLabel(QString::fromLatin1(names[row]), dialog);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, row + 1, 0);
        *values[row] = new QLabel(dialog);
        (*values[row])->setObjectName(QString::fromLatin1(objects[row]));
        grid->addWidget(*values[row], row + 1, 1);
    }

    auto* buttonRow = new QWidget(dialog);
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->addStretch();
    btnOk = new QPushButton(QStringLiteral("OK"), buttonRow);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    // Buttons in a dialog are auto-default otherwise, and Enter would press this one.
    btnOk->setAutoDefault(false);
    btnOk->setDefault(false);
    buttonLayout->addWidget(btnOk);
    buttonLayout->addStretch();
    grid->addWidget(buttonRow, 5, 0, 1, 2);
}

PyAboutWnd::PyAboutWnd(QWidget* parent) : QDialog(parent), ui(new Ui_PyAboutWnd)
{
    // Comes before setupUi, which loads the logo from the registered resources.
    ensurePyconsolaResources();
    ui->setupUi(this);
    connect(ui->btnOk, &QPushButton::clicked, this, &PyAboutWnd::onOk);
}

PyAboutWnd::~PyAboutWnd()
{
    delete ui;
}

void PyAboutWnd::scriptingVersion(const QString& text) { ui->lbPyconsolaVersion->setText(text); }
void PyAboutWnd::pyCoreVersion(const QString& text) { ui->lbPyCoreVersion->setText(text); }
void PyAboutWnd::pythonVersion(const QString& text) { ui->lbPyVersion->setText(text); }
void PyAboutWnd::pythonExecutable(const QString& text) { ui->lbPyExecutable->setText(text); }

// Closing hides the dialog; nothing here asks for deletion on close, so its owner still has to
// delete it.
void PyAboutWnd::onOk()
{
    close();
}
