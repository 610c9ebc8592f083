// Shared parts of the widget kit. Its pictures (buttons, bars, arrows) live in a Qt resource
// compiled into this static library, which must be registered before the first style sheet
// refers to it.
#pragma once

class QPainter;

// Registers the kit's resource once; harmless to call again. GUI thread.
void initKitResources();

// The dark bars (status bar, tool window title): a grey fill under a dark and a light line
// at the top, and with bottomLines a light and a dark line at the bottom.
void paintDarkBar(QPainter& painter, int width, int height, bool bottomLines);
