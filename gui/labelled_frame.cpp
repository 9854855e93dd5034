/*
 * Draws the group box's styled frame into a pixmap at the first paint and later copies only the
 * exposed rectangles from it, until a change or a resize drops the pixmap.
 */
#include "gui/labelled_frame.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionGroupBox>

namespace velkaro {

LabelledFrame::LabelledFrame(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

void LabelledFrame::paintEvent(QPaintEvent* event) {
    const qreal ratio = devicePixelRatioF();
    if (cache_.isNull()) {
        // Sized in device pixels to stay sharp: 200 x 100 at a ratio of 1.5 makes 300 x 150.
        cache_ = QPixmap(size() * ratio);
        cache_.setDevicePixelRatio(ratio);
        cache_.fill(Qt::transparent);
        QPainter painter(&cache_);
        QStyleOptionGroupBox option;
        initStyleOption(&option);
        style()->drawComplexControl(QStyle::CC_GroupBox, &option, &painter, this);
    }
    QPainter painter(this);
    // The target is in widget units, the source in pixmap pixels.
    for (const QRect& rect : event->region())
        painter.drawPixmap(rect, cache_, QRectF(rect.topLeft() * ratio, rect.size() * ratio));
}

void LabelledFrame::changeEvent(QEvent* event) {
    // Anything that can change the frame's look: draw it afresh next time.
    cache_ = QPixmap();
    QGroupBox::changeEvent(event);
}

void LabelledFrame::resizeEvent(QResizeEvent* event) {
    cache_ = QPixmap();
    QGroupBox::resizeEvent(event);
}

}  // namespace velkaro
