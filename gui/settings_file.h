// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace velkaro {

// The settings a program keeps between launches: an INI file under the user's configuration
// folder (velkaro/{program}.ini), or at a given path.
std::shared_ptr<QSettings> program_settings(const QString& program);
std::shared_ptr<QSettings> settings_at(const QString& path);

// Writes the settings out. The file may hold a token, so it is readable by its owner only: it is
// made with mode 0600 before anything is written to it and kept so afterwards. Returns false when
// it could not be written.
bool write_private(QSettings& settings);

// Window size and place.
void save_geometry(QSettings& settings, const QWidget& window);
void restore_geometry(const QSettings& settings, QWidget& window);

// A key of the settings file, from the program's constant.
inline QString settings_key(const char* key) { return QString::fromLatin1(key); }

// A field kept under a settings key; `trimmed` saves it without surrounding blanks.
struct TextSetting {
    const char* key;
    QLineEdit* field;
    bool trimmed = false;
};

// Each field takes its key's text where the settings have one, and keeps its own otherwise.
void load_texts(const QSettings& settings, const std::vector<TextSetting>& fields);
void save_texts(QSettings& settings, const std::vector<TextSetting>& fields);

// A token kept only while its "Lembrar token" box is ticked (in the keyring or the private file,
// see token_store.h); unticking forgets one kept before. `note` says when it goes to the file.
struct TokenSetting {
    const char* remember_key;
    const char* token_key;
    QCheckBox* remember;
    QLineEdit* token;
    QLabel* note;
};
void load_kept_token(QSettings& settings, const TokenSetting& token);
void save_kept_token(QSettings& settings, const TokenSetting& token);

}  // namespace velkaro
