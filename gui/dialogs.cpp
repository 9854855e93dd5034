#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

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

QString Dialogs::pick_file(QWidget* parent) {
    const QStringList files = pick_files(parent);
    return files.isEmpty() ? QString() : files.first();
}

QStringList QtDialogs::pick_files(QWidget* parent) { return QFileDialog::getOpenFileNames(parent); }

QString QtDialogs::pick_file(QWidget* parent) { return QFileDialog::getOpenFileName(parent); }

QString QtDialogs::pick_folder(QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent);
}

bool QtDialogs::open_folder(QWidget*, const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace velkaro
