#include "gui/progress_text.h"

#include <QEvent>
#include <QPainter>

namespace velkaro {

namespace {
// Room kept for the widest suffix when a long text has to be shortened.
const QString WIDEST_SUFFIX = QStringLiteral(" | 100.00%");
}  // namespace

ProgressText::ProgressText(const QString& initial, QWidget* parent)
    : QWidget(parent), initial_(initial), text_(initial) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    shown_text_.setTextFormat(Qt::PlainText);
    shown_text_.setPerformanceHint(QStaticText::AggressiveCaching);
}

QSize ProgressText::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(text()), fontMetrics().height());
}

// The idle text ("Nenhum upload iniciado") always shows whole; longer texts of a run give way.
QSize ProgressText::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(initial_), fontMetrics().height());
}

void ProgressText::lay_out_text() {
    const QFontMetrics fm = fontMetrics();
    QString shown = text_;
    // Room for a suffix only when there is one: an idle text ("Nenhum upload iniciado") has the
    // whole line.
    const int room = suffix_.isEmpty() ? 0 : fm.horizontalAdvance(WIDEST_SUFFIX);
    if (fm.horizontalAdvance(text_) + room > width()) {
        shown = fm.elidedText(text_, Qt::ElideMiddle, std::max(0, width() - room));
    }
    shown_text_.setText(shown);
    shown_text_.prepare(QTransform(), font());
    text_width_ = fm.horizontalAdvance(shown);
    laid_out_ = true;
}

QRect ProgressText::set_text(const QString& text, const QString& suffix) {
    if (text == text_ && suffix == suffix_) return {};
    // A suffix coming or going changes the room the text has.
    const bool room_changed = suffix.isEmpty() != suffix_.isEmpty();
    suffix_ = suffix;
    if (text != text_ || !laid_out_ || room_changed) {
        text_ = text;
        laid_out_ = false;
        return rect();
    }
    return QRect(text_width_, 0, width() - text_width_, height());
}

void ProgressText::paintEvent(QPaintEvent*) {
    if (!laid_out_) lay_out_text();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const int top = (height() - fontMetrics().height()) / 2;
    painter.drawStaticText(QPointF(0, top), shown_text_);
    if (!suffix_.isEmpty()) {
        painter.drawText(QRect(text_width_, 0, width() - text_width_, height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, suffix_);
    }
}

void ProgressText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        laid_out_ = false;
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void ProgressText::resizeEvent(QResizeEvent* event) {
    laid_out_ = false;
    QWidget::resizeEvent(event);
}

}  // namespace velkaro
