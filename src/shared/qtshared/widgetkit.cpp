/*
 * Registers the kit's pictures with Qt and paints its dark bars.
 */
#include "widgetkit.h"

#include <QColor>
#include <QPainter>

// Outside any namespace: the macro names a function of the global namespace.
void initKitResources()
{
    // The static's initialiser runs on the first call only.
    static const bool done = [] {
        Q_INIT_RESOURCE(qtsharedkit);
        return true;
    }();
    (void)done;
}

void paintDarkBar(QPainter& painter, int w, int h, bool bottomLines)
{
    painter.fillRect(QRect(0, 0, w, h), QColor(75, 75, 75));
    painter.setPen(QColor(44, 44, 44));
    painter.drawLine(0, 0, w - 1, 0);
    painter.setPen(QColor(117, 117, 117));
    painter.drawLine(0, 1, w - 1, 1);
    if (bottomLines) {
        // Still the light pen of row 1: with h = 20 it draws row 18, then the dark pen row 19.
        painter.drawLine(0, h - 2, w - 1, h - 2);
        painter.setPen(QColor(44, 44, 44));
        painter.drawLine(0, h - 1, w - 1, h - 1);
    }
}
