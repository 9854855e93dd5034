#include "gui/window_fit.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace velkaro {

namespace {

// The frame is known only once the window manager has framed the window; until then keep room
// for a usual title bar and borders.
constexpr int FRAME_WIDTH = 12;
constexpr int FRAME_HEIGHT = 40;

}  // namespace

void fit_window_to_screen(QWidget* window, QSize size, QSize minimum) {
    QScreen* screen = window->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        window->resize(size);
        window->setMinimumSize(minimum);
        return;
    }
    const QRect available = screen->availableGeometry();
    const QSize room(std::max(1, available.width() - FRAME_WIDTH),
                     std::max(1, available.height() - FRAME_HEIGHT));
    window->setMinimumSize(minimum.boundedTo(room));
    window->resize(size.boundedTo(room));
    // Where the window would not fit as the window manager might place it, start at the corner.
    if (size.width() > room.width() || size.height() > room.height()) {
        window->move(available.topLeft());
    }
}

}  // namespace velkaro
