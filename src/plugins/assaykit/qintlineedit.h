// A line edit that takes only whole numbers of the 32-bit signed range and says why it refuses
// a keystroke, in a tool tip beside the edit. GUI thread only.
#pragma once

#include <QIntValidator>
#include <QLineEdit>
#include <QString>
#include <QWidget>

// The validator of QIntLineEdit: the whole 32-bit range, fixed at construction.
class MyIntValidator : public QIntValidator
{
public:
    // edit: where the refusal's tool tip is shown (not owned); also the parent.
    explicit MyIntValidator(QWidget* edit);

    // Empty text and a lone "-" are intermediate; a number within the range is acceptable;
    // anything else is invalid and shows "The number must be in range %1 to %2" for 2 s.
    State validate(QString& text, int& position) const override;

    QWidget* edit;
};

class QIntLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit QIntLineEdit(QWidget* parent = nullptr);

    // The text as a base-10 number; 0 when it is none or lies outside the 32-bit range (text
    // set by a program is not validated).
    int value() const;

    MyIntValidator* validator;
};
