#pragma once

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace velkaro {

// A field that takes no input looks it: the window's background and the dimmed text of a disabled
// field, while staying readable and selectable (not disabled) so its text can still be copied.
inline void set_locked(QLineEdit* field, bool locked) {
    field->setReadOnly(locked);
    QPalette palette = QApplication::palette(field);
    if (locked) {
        palette.setColor(QPalette::Base, palette.color(QPalette::Window));
        palette.setColor(QPalette::Text, palette.color(QPalette::Disabled, QPalette::Text));
    }
    field->setPalette(palette);
}

// An entry that asks for room for about `chars` digits and, where the window is narrower (small
// screen, large font or scale), gives way down to a usual entry's width instead of running
// under its neighbours.
class Entry : public QLineEdit {
  public:
    explicit Entry(const QString& text, QWidget* parent = nullptr) : QLineEdit(text, parent) {}

    void set_chars(int chars) {
        chars_ = chars;
        updateGeometry();
    }

    QSize sizeHint() const override {
        const QSize usual = QLineEdit::sizeHint();
        if (chars_ <= 0) return usual;
        const QFontMetrics fm = fontMetrics();
        // The usual hint is 17 'x' wide plus frame and margins; keep the extras.
        const int extras = usual.width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
        return {fm.horizontalAdvance(QString(chars_, QLatin1Char('0'))) + extras, usual.height()};
    }
    QSize minimumSizeHint() const override {
        const QSize usual = QLineEdit::sizeHint();
        return {std::min(usual.width(), sizeHint().width()), usual.height()};
    }

  private:
    int chars_ = 0;
};

// Sizes an entry for about `chars` digits: an Entry gives way when room is short, any other
// entry keeps that width fixed.
inline void set_width_in_chars(QLineEdit* entry, int chars) {
    if (auto* flexible = dynamic_cast<Entry*>(entry)) {
        flexible->set_chars(chars);
        return;
    }
    const QFontMetrics fm = entry->fontMetrics();
    const int extras = entry->sizeHint().width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
    entry->setFixedWidth(fm.horizontalAdvance(QString(chars, QLatin1Char('0'))) + extras);
}

// Lists and text views draw no focus of their own in several styles: a frame in the highlight
// colour tells where the keyboard is. The unfocused frame keeps the same outer size, so nothing
// moves when focus comes and goes.
inline void show_keyboard_focus(QAbstractScrollArea* view) {
    const QString kind = QString::fromLatin1(view->metaObject()->className());
    view->setStyleSheet(
        QStringLiteral("%1 { border: 1px solid palette(dark); padding: 1px; }"
                       " %1:focus { border: 2px solid palette(highlight); padding: 0px; }")
            .arg(kind));
}

// The panels' log views: read-only, wrapped at word boundaries, the scroll bar always on the
// right, no line limit (logs are never trimmed), Tab moves on instead of being typed. Their
// text can be selected and copied with mouse and keyboard. They give up height first when the
// window is short, down to a few lines.
inline void setup_log_view(QPlainTextEdit* view) {
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WordWrap);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setTabChangesFocus(true);
    view->setMaximumBlockCount(0);
    show_keyboard_focus(view);
    view->setMinimumHeight(
        std::max(view->minimumSizeHint().height(),
                 view->fontMetrics().lineSpacing() * 4 + 2 * view->frameWidth() + 8));
}

// Puts a panel's content in a frameless scroll area filling the panel: where the window cannot
// give the content its minimum size, the panel scrolls instead of crushing its widgets.
inline QWidget* scrolling_content(QWidget* panel) {
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return content;
}

}  // namespace velkaro
