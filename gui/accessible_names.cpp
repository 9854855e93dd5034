// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace velkaro {

namespace {

// Turns a widget caption into words to read aloud. The \x01 holds the place of an escaped
// ampersand while the single mnemonic marks go, so "&Abrir && Salvar:" becomes "Abrir & Salvar".
QString spoken(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':'))) text.chop(1);
    return text;
}

// Never replaces a name already set, which makes the order of calls a ranking: the first text that
// is not blank wins.
void name(QWidget* w, const QString& text) {
    if (w->accessibleName().isEmpty() && !spoken(text).isEmpty())
        w->setAccessibleName(spoken(text));
}

// Title of the nearest enclosing group box, or an empty string without one, which name() then
// ignores.
QString frame_title(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (const auto* box = qobject_cast<const QGroupBox*>(p)) return box->title();
    }
    return {};
}

}  // namespace

// Labels must go first: a field named by its buddy label keeps that name when the later pass
// offers its placeholder or frame title. Running this again changes no name already given.
void name_controls(QWidget* root) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->buddy() != nullptr) name(label->buddy(), label->text());
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        // The clear button inside a field has no text of its own.
        const auto* field = qobject_cast<const QLineEdit*>(button->parentWidget());
        name(button, button->text().isEmpty() && field != nullptr ? QStringLiteral("Limpar campo")
                                                                  : button->text());
    }
    for (QLineEdit* field : root->findChildren<QLineEdit*>()) {
        // A field without a label: its hint, else its frame.
        name(field,
             field->placeholderText().isEmpty() ? frame_title(field) : field->placeholderText());
    }
    for (QAbstractItemView* view : root->findChildren<QAbstractItemView*>()) {
        name(view, frame_title(view));
    }
    for (QPlainTextEdit* view : root->findChildren<QPlainTextEdit*>()) {
        name(view, frame_title(view));
    }
}

}  // namespace velkaro
