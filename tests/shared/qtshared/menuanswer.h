// Answers a plot's context menu with its first entry and then the save dialog with a file
// name and a filter, from a timer while the menu and the dialog run their own event loops.
// A dialog that is still open a few seconds after the first answer fails the test and is
// rejected, so the call that opened it returns.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <utility>

class MenuAndDialogAnswerer
{
public:
    MenuAndDialogAnswerer(QString path, QString filter)
        : path_(std::move(path))
        , filter_(std::move(filter))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
        timer_.start(20);
    }
    QStringList filters;
    QString caption;

private:
    void step()
    {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (!menu->actions().isEmpty()) {
                menu->setActiveAction(menu->actions().first());
                QTest::keyClick(menu, Qt::Key_Return);
            }
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            if (dialog != answered_.data()) {
                answered_ = dialog;
                clock_.start();
            } else if (clock_.elapsed() > 5000) {
                ADD_FAILURE() << "the save dialog '" << dialog->windowTitle().toStdString()
                              << "' stayed open after " << clock_.elapsed() << " ms of answers for "
                              << path_.toStdString();
                dialog->reject();
                return;
            }
            filters = dialog->nameFilters();
            caption = dialog->windowTitle();
            dialog->selectNameFilter(filter_);
            // selectFile() is lost while the dialog still loads its folder; the name typed into
            // the dialog's own file-name field always counts.
            dialog->selectFile(path_);
            if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(path_);
            // The dialog hides accept() as a protected override; its slot is still reachable.
            // A dialog still loading its folder may ignore the first accept: the timer keeps
            // answering until the dialog has gone.
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        }
    }
    QString path_;
    QString filter_;
    QTimer timer_;
    QPointer<QFileDialog> answered_;
    QElapsedTimer clock_;
};

