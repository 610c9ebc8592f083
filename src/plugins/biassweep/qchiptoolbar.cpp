/*
 * Builds a scrollable row of exclusive chip buttons and reports a click as a zero-based chip
 * index. The owner sets the chip count first and then calls relayoutBar, which replaces the whole
 * row.
 */
#include "qchiptoolbar.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

#include "qsmallwidgets.h"

QChipToolBar::QChipToolBar(QWidget* parent) : QWidget(parent) {}

void QChipToolBar::layout()
{
    // A widget takes one layout, so a repeated call changes nothing.
    if (mOuter)
        return;
    mOuter = new QHBoxLayout(this);
    mOuter->setSpacing(0);
    mOuter->setContentsMargins(0, 0, 0, 0);
    mScroll = new QAdjustingScrollArea(this);
    mScroll->setWidgetResizable(true);
    mScroll->setFrameShape(QFrame::NoFrame);
    mOuter->addWidget(mScroll);
}

void QChipToolBar::relayoutBar()
{
    if (!mScroll)
        layout();
    auto* content = new QWidget();
    auto* inner = new QHBoxLayout(content);
    inner->setSpacing(0);
    inner->setContentsMargins(1, 1, 1, 1);
    // Deleting the group leaves its buttons alive; they belong to the old content widget, which
    // setWidget deletes below.
    delete mGroup;
    mGroup = new QButtonGroup(this);
    mGroup->setExclusive(true);
    for (int i = 0; i < mChipCount; ++i) {
        auto* button = new QToolButton(content);
        button->setText(QStringLiteral("Chip %1").arg(i + 1));
        button->setCheckable(true);
        // Checking by code does not emit buttonClicked, so a rebuild sends no chipChanged and the
        // owner has to show chip 0 itself.
        button->setChecked(i == 0);
        inner->addWidget(button);
        // The id counts from 0 and the text from 1: "Chip 3" has id 2.
        mGroup->addButton(button, i);
    }
    connect(mGroup, &QButtonGroup::buttonClicked, this, &QChipToolBar::onButtonClicked);
    inner->addStretch();
    mScroll->setWidget(content);
    mScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void QChipToolBar::onButtonClicked(QAbstractButton* button)
{
    if (mGroup)
        emit chipChanged(mGroup->id(button));
}
