#pragma once

#include <QSize>

class QWidget;

namespace velkaro {

// Gives a main window its first size and its minimum size, each clamped to the available area
// of the screen it opens on with room for the window manager's frame, so that the title bar and
// its buttons stay on screen, also with a large scale factor or a small screen.
void fit_window_to_screen(QWidget* window, QSize size, QSize minimum);

// A window whose geometry was restored from a larger screen, or from one placed elsewhere, is
// brought back inside the available area of the screen it is on now, with room for the frame.
void keep_window_on_screen(QWidget* window);

}  // namespace velkaro
