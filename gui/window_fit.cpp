#include "gui/window_fit.h"

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>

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

void keep_window_on_screen(QWidget* window) {
    if (window->isMaximized() || window->isFullScreen()) return;
    QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
    if (screen == nullptr) screen = window->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect available = screen->availableGeometry();
    const QSize room(std::max(1, available.width() - FRAME_WIDTH),
                     std::max(1, available.height() - FRAME_HEIGHT));
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    const QSize size = window->size().boundedTo(room);
    if (size != window->size()) window->resize(size);
    // Whole on the screen, title bar included: pos() is the frame's corner.
    QPoint at = window->pos();
    at.setX(
        std::clamp(window->x(), available.left(),
                   std::max(available.left(), available.right() + 1 - FRAME_WIDTH - size.width())));
    at.setY(std::clamp(
        window->y(), available.top(),
        std::max(available.top(), available.bottom() + 1 - FRAME_HEIGHT - size.height())));
    if (at != window->pos()) window->move(at);
}

}  // namespace velkaro
