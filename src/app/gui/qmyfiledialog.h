// Open and save file dialogs that remember the last folder and filter across runs, in the Qt
// settings of organisation "Korvane", application "Zarvo" (INI format, user scope):
// "DefaultOpenFileDir" holds the folder of the file last chosen in any of them,
// "SelectedFilter" the filter last chosen in a save dialog, and a caller's own key the folder
// last chosen by that caller, who names the key by passing "::" and the key as dir.
// GUI thread only.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QMyFileDialog {
public:
    // The chosen file with native separators, or an empty text when cancelled. The dialog
    // starts in dir, in the remembered folder of dir's key, or in "DefaultOpenFileDir".
    static QString getOpenFileName(QWidget* parent = nullptr, const QString& caption = QString(),
                                   const QString& dir = QString(), const QString& filter = QString(),
                                   QString* selectedFilter = nullptr, QFileDialog::Options options = {});
    // The chosen files in the dialog's order, or an empty list; the folder of the first one
    // is remembered.
    static QStringList getOpenFileNames(QWidget* parent = nullptr, const QString& caption = QString(),
                                        const QString& dir = QString(), const QString& filter = QString(),
                                        QString* selectedFilter = nullptr, QFileDialog::Options options = {});
    // The chosen name; a name typed without a suffix gets the first suffix of the chosen
    // filter before the dialog checks for an existing file. The chosen filter starts as
    // *selectedFilter (when given and not empty) or the remembered one, and is handed back
    // through selectedFilter; a name typed with the extension of another filter hands back
    // that filter (saveFilterForName), so that the file is saved in the type its name says.
    static QString getSaveFileName(QWidget* parent = nullptr, const QString& caption = QString(),
                                   const QString& dir = QString(), const QString& filter = QString(),
                                   QString* selectedFilter = nullptr, QFileDialog::Options options = {},
                                   const QString& defaultName = QString());

    // A data file or folder (any name, existing or not), absolute, as the dialog gives it; an
    // empty text when the dialog is closed without a choice. Remembers the folder holding it.
    static QString getOpenFileDirectoryName(QWidget* parent, const QString& caption, const QString& dir);

    // An existing folder chosen in the folder dialog, with native separators; an empty text
    // when cancelled. Remembers the folder that holds the chosen one.
    static QString getOpenDirectoryName(QWidget* parent, const QString& caption, const QString& dir,
                                        QFileDialog::Options options = QFileDialog::ShowDirsOnly);

    // The suffix that a name saved under filter gets: the first "*.x" pattern of the filter's
    // parentheses ("Text (*.txt)" gives "txt"); empty when the filter has none or the pattern
    // holds wild cards of its own ("All (*)", "Any (*.*)").
    static QString suffixOfFilter(const QString& filter);

private:
    static QString startFolder(const QString& dir);
    static void rememberFolder(const QString& dir, const QString& chosenFile);
};
