// Answers for the modal dialogs of the measurement windows' tests: a timer on the GUI thread
// looks for the next dialog every 10 ms (at most 10 s) and answers it.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>

namespace assaykittest {

// Runs answer on the first modal widget that answer accepts (returns true for).
inline void answerNextModal(const std::function<bool(QWidget*)>& answer)
{
    auto* poll = new QTimer;
    auto* tries = new int(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, answer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!(modal && answer(modal)) && ++*tries < 1000)
            return;
        poll->stop();
        poll->deleteLater();
        delete tries;
    });
    poll->start(10);
}

// Accepts the next message box and notes its text.
inline void answerNextBox(QString* text)
{
    answerNextModal([text](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        *text = box->text();
        box->accept();
        return true;
    });
}

// Chooses name in the next file dialog.
inline void chooseInNextFileDialog(const QString& name)
{
    answerNextModal([name](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return false;
        // Typed into the dialog's name field: selectFile() leaves that field alone once it has
        // the keyboard focus, and a dialog accepted with an empty field only opens its folder.
        dialog->setDirectory(QFileInfo(name).absolutePath());
        dialog->selectFile(name);
        if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(name);
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    });
}

} // namespace assaykittest
