// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QWidget>

#include "gui/token_store.h"

namespace velkaro {

namespace {

constexpr const char* GEOMETRY_KEY = "janela/geometria";

// Creates the file empty with mode 0600 if it is missing, and takes any other mode away from an
// existing one, so the token never sits in a file others can read, not even for a moment.
bool make_private(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::shared_ptr<QSettings> program_settings(const QString& program) {
    return std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("velkaro"), program);
}

std::shared_ptr<QSettings> settings_at(const QString& path) {
    return std::make_shared<QSettings>(path, QSettings::IniFormat);
}

bool write_private(QSettings& settings) {
    const QString path = settings.fileName();
    if (!make_private(path)) return false;
    settings.sync();
    // The new file replaces the old one by a rename; it was made from the old one's mode, but
    // check rather than trust.
    const bool kept = ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
    return kept && settings.status() == QSettings::NoError;
}

void save_geometry(QSettings& settings, const QWidget& window) {
    settings.setValue(QString::fromLatin1(GEOMETRY_KEY), window.saveGeometry());
}

void restore_geometry(const QSettings& settings, QWidget& window) {
    const QByteArray geometry = settings.value(QString::fromLatin1(GEOMETRY_KEY)).toByteArray();
    if (!geometry.isEmpty()) window.restoreGeometry(geometry);
}

void load_texts(const QSettings& settings, const std::vector<TextSetting>& fields) {
    for (const TextSetting& f : fields) {
        const QString key = QString::fromLatin1(f.key);
        if (settings.contains(key)) f.field->setText(settings.value(key).toString());
    }
}

void save_texts(QSettings& settings, const std::vector<TextSetting>& fields) {
    for (const TextSetting& f : fields) {
        const QString text = f.field->text();
        settings.setValue(QString::fromLatin1(f.key), f.trimmed ? text.trimmed() : text);
    }
}

void load_kept_token(QSettings& settings, const TokenSetting& token) {
    const bool remember = settings.value(settings_key(token.remember_key), false).toBool();
    token.remember->setChecked(remember);
    if (remember) {
        if (const auto kept = load_token(settings, settings_key(token.token_key)))
            token.token->setText(*kept);
    }
    show_token_place(token.remember, token.note);
}

void save_kept_token(QSettings& settings, const TokenSetting& token) {
    const bool remember = token.remember->isChecked();
    settings.setValue(settings_key(token.remember_key), remember);
    if (remember) {
        save_token(settings, settings_key(token.token_key), token.token->text());
    } else {
        forget_token(settings, settings_key(token.token_key));
    }
    show_token_place(token.remember, token.note);
}

}  // namespace velkaro
