/*
 * Draws a progress bar through the current style and works out how little of it has to be
 * repainted. set_value() stores the value and returns the strip between the old and new end of the
 * fill, which filled_edge() finds from the same style option that painting uses. It schedules no
 * repaint, so a caller that drops the rectangle leaves the old picture on screen.
 */
#include "gui/progress_bar.h"

#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>
#include <cstdlib>

namespace velkaro {

namespace {
// Styles round or shade the moving end over a few pixels on either side.
constexpr int EDGE_MARGIN = 4;
}  // namespace

ProgressBar::ProgressBar(int maximum, QWidget* parent) : QWidget(parent), maximum_(maximum) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

void ProgressBar::fill_option(QStyleOptionProgressBar& option) const {
    option.initFrom(this);
    option.minimum = 0;
    option.maximum = maximum_;
    option.progress = value_;
    option.textVisible = false;
    option.state |= QStyle::State_Horizontal;
}

int ProgressBar::filled_edge(int value) const {
    QStyleOptionProgressBar option;
    fill_option(option);
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    // Multiplied as long long so that width times value cannot overflow; a maximum of 0 divides by
    // 1. 250 of 1000 over 400 pixels ends 100 from the left.
    return contents.left() + static_cast<int>(static_cast<long long>(contents.width()) * value /
                                              std::max(1, maximum_));
}

QRect ProgressBar::set_value(int value) {
    value = std::clamp(value, 0, maximum_);
    if (value == value_) return {};
    const int before = filled_edge(value_);
    const bool ends = value == 0 || value == maximum_ || value_ == 0 || value_ == maximum_;
    value_ = value;
    const int after = filled_edge(value_);
    // Empty and full bars may be drawn differently as a whole (end caps, "complete" looks).
    if (ends) return rect();
    // The value is stored even so: with 200 pixels for 10000 steps, the edge moves once in 50.
    if (before == after) return {};
    // An edge going from 100 to 103 gives a strip starting at 96, 11 wide.
    return QRect(std::min(before, after) - EDGE_MARGIN, 0,
                 std::abs(after - before) + 2 * EDGE_MARGIN, height());
}

QSize ProgressBar::sizeHint() const {
    ensurePolished();
    QStyleOptionProgressBar option;
    fill_option(option);
    const QFontMetrics fm = fontMetrics();
    const int chunk = style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &option, this);
    const QSize size(std::max(9, chunk) * 7 + fm.horizontalAdvance(QLatin1Char('0')) * 4,
                     fm.height() + 8);
    return style()->sizeFromContents(QStyle::CT_ProgressBar, &option, size, this);
}

QSize ProgressBar::minimumSizeHint() const {
    return QSize(sizeHint().height(), sizeHint().height());
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    fill_option(option);
    painter.drawControl(QStyle::CE_ProgressBar, option);
}

}  // namespace velkaro
