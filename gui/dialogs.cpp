/*
 * Shows the panels' messages and questions with Qt's modal boxes and pickers. These hold up the
 * caller until they are closed, yet events are still handled meanwhile, so panel state can change
 * before a call returns. A dismissed question comes back as an empty text, an empty list or -1,
 * not as an error.
 */
#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <vector>

namespace velkaro {

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

int QtDialogs::choose(QWidget* parent, const QString& title, const QString& text,
                      const QStringList& answers) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    std::vector<QAbstractButton*> buttons;
    // All the buttons share one role, so the role cannot tell the answers apart; the vector keeps
    // them in the order of `answers` for the lookup below.
    for (const QString& answer : answers) {
        buttons.push_back(box.addButton(answer, QMessageBox::AcceptRole));
    }
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    // The position of the clicked button is the answer: the second one gives 1. A button not in
    // the list, or none, gives -1.
    const auto it = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    return it == buttons.end() ? -1 : static_cast<int>(it - buttons.begin());
}

// The fallback for dialogs that only offer pick_files; QtDialogs overrides it with a picker that
// takes a single file.
QString Dialogs::pick_file(QWidget* parent) {
    const QStringList files = pick_files(parent);
    return files.isEmpty() ? QString() : files.first();
}

QStringList QtDialogs::pick_files(QWidget* parent) { return QFileDialog::getOpenFileNames(parent); }

QStringList QtDialogs::pick_files(QWidget* parent, const QString& start_dir) {
    return QFileDialog::getOpenFileNames(parent, QString(), start_dir);
}

QString QtDialogs::pick_file(QWidget* parent) { return QFileDialog::getOpenFileName(parent); }

QString QtDialogs::pick_folder(QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent);
}

bool QtDialogs::open_folder(QWidget*, const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString QtDialogs::ask_secret(QWidget* parent, const QString& title, const QString& label) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok);
    // Cancelling and confirming an empty field look the same to the caller.
    return ok ? text : QString();
}

}  // namespace velkaro
