// Controls that a passing mouse wheel leaves alone. A spin box, combo box or slider takes the
// wheel only once the user has clicked or tabbed into it (it has the keyboard focus); under a
// pointer that merely passes over it while the user scrolls a panel, the wheel scrolls the
// panel instead. Most of these controls send what they show to a detector or store it as a
// setting on every change, so a value changed by a scroll would be a change nobody meant.
#pragma once

class QApplication;
class QWidget;

// Whether widget is a control of that kind (a spin box, a combo box, a slider or dial; scroll
// bars are not: they are the scrolling).
bool isWheelGuarded(const QWidget* widget);

// Applies the rule to every window of the application (an event filter on the application):
// such controls lose the focus-by-wheel policy and turn a wheel that comes without the focus
// over to the nearest scroll area around them. A second call, from another copy of this
// library in a plug-in, does nothing. GUI thread only.
void installWheelGuard(QApplication* application);
