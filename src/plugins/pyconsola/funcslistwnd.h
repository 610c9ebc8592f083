// The "Function List" window: a browser of the scripting API read from the listing compiled
// into the plug-in (":/files/api.txt"): objects, their methods and the named constants, with
// a search field and the information text of the clicked entry.
#pragma once

#include "apilisting.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QModelIndex;
class QTextEdit;

struct Ui_FuncsListWnd
{
    QListWidget* lwObjects;
    QLineEdit* edSearch;
    QListWidget* lwFuncs;
    QListWidget* lwConstants;
    QTextEdit* txtFuncInfo;
    void setupUi(QWidget* form);
};

class FuncsListWnd : public QWidget
{
    Q_OBJECT
public:
    explicit FuncsListWnd(QWidget* parent = nullptr);
    ~FuncsListWnd() override;

    void loadApiData();
    // Parses text as the listing would be (the resource's reader).
    void loadApiText(const QString& text);
    QList<QString> filterList(const QString& text, const QList<QString>& list);
    const ApiListing& listing() const { return m_api; }
    Ui_FuncsListWnd* form() const { return ui; }

public Q_SLOTS:
    void on_edSearch_textChanged(const QString& text);
    void on_lwObjects_clicked(const QModelIndex& index);
    void on_lwFuncs_clicked(const QModelIndex& index);
    void on_lwConstants_clicked(const QModelIndex& index);

private:
    void showList(QListWidget* widget, const QList<QString>& entries);

    Ui_FuncsListWnd* ui;
    ApiListing m_api;
    QString m_selectedObject;
};
