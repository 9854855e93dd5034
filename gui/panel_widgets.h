#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>

namespace velkaro {

// Fixes an entry's width so that about `chars` digits fit, as the panels' fields are sized.
inline void set_width_in_chars(QLineEdit* entry, int chars) {
    const QFontMetrics fm = entry->fontMetrics();
    // sizeHint is 17 'x' wide plus frame and margins; keep the extras, change the text part.
    const int extras = entry->sizeHint().width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
    entry->setFixedWidth(fm.horizontalAdvance(QString(chars, QLatin1Char('0'))) + extras);
}

// The panels' log views: read-only, wrapped at word boundaries, the scroll bar always on the
// right, no line limit (logs are never trimmed), Tab moves on instead of being typed.
inline void setup_log_view(QPlainTextEdit* view) {
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WordWrap);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setTabChangesFocus(true);
    view->setMaximumBlockCount(0);
}

}  // namespace velkaro
