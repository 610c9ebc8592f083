#include "msgpanel.h"

#include <QTextCursor>

#include "ui_msgpanel.h"

namespace PluginDevhelm {

MsgPanel::MsgPanel(QWidget* parent) : QWidget(parent), ui(new Ui_MsgPanel)
{
    ui->setupUi(this);
}

MsgPanel::~MsgPanel() { delete ui; }

void MsgPanel::logMsg(int level, QString text)
{
    const QColor colour = level == 1 ? QColor(Qt::red) : palette().color(QPalette::Text);
    // Device and core texts may hold anything, "<img src=...>" included: they are inserted
    // as plain text through a cursor, never handed to the rich-text parser.
    QTextCursor cursor(ui->txtLog->document());
    cursor.movePosition(QTextCursor::End);
    if (!ui->txtLog->document()->isEmpty())
        cursor.insertBlock();
    QTextCharFormat format;
    format.setForeground(colour);
    cursor.setCharFormat(format);
    cursor.insertText(text);
    ui->txtLog->setTextColor(colour);
    ui->txtLog->ensureCursorVisible();
    if (ui->chbOpen->isChecked())
        show();
}

bool MsgPanel::openOnMessage() const { return ui->chbOpen->isChecked(); }

void MsgPanel::on_btClear_clicked() { ui->txtLog->clear(); }

} // namespace PluginDevhelm
