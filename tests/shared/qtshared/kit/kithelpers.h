// Helpers of the widget-kit tests: open an item view's editor, type into it and commit.
#pragma once

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>

// Opens the editor of index and returns it (null when the view opened none).
inline QWidget* openEditor(QAbstractItemView& view, const QModelIndex& index)
{
    // The property views open the editor when the current item changes.
    view.setCurrentIndex(index);
    if (!view.indexWidget(index))
        view.edit(index);
    return view.indexWidget(index);
}

// Replaces the editor's text by typing, then presses Return, which commits and closes it.
inline void typeAndCommit(QWidget* editor, const QString& text)
{
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(editor))
        spin->selectAll();
    else if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The delegate commits and closes from the event loop.
    QCoreApplication::processEvents();
}
