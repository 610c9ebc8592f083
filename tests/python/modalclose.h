// Closing what a failed answer leaves open: every modal window, so that the call waiting in
// each returns (dialogs are rejected, other windows closed).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QWidget>

inline void closeAllModal()
{
    for (int i = 0; i < 20; ++i) {
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            return;
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        else
            w->close();
    }
}
