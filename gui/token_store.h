// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

class QCheckBox;
class QLabel;
class QSettings;

namespace velkaro {

// Where a token kept by "Lembrar token" lives: the desktop's keyring when a Secret Service runs
// on the session bus, else the settings file, which only its owner can read. The keyring is asked
// once per process; a keyring that fails or does not answer in time sends the rest of the
// process's tokens to the file, so a locked or silent keyring never hangs the window.
enum class TokenPlace { keyring, file };

TokenPlace token_place();

// The token kept under `key` of these settings, or none. With a keyring running, a token still in
// the file (as older versions kept it) moves to the keyring and leaves the file.
std::optional<QString> load_token(QSettings& settings, const QString& key);

// Keeps `token` under `key`: in the keyring, or in the settings, which the caller writes out as
// a private file.
void save_token(QSettings& settings, const QString& key, const QString& token);

// Forgets the token under `key`, in the keyring and in the file.
void forget_token(QSettings& settings, const QString& key);

// The note shown beside "Lembrar token" while tokens go to the file.
QString token_file_note();

// Shows the note while the box is ticked and tokens go to the file, and says in the box's tooltip
// where the token goes. Call again when the box changes or the place may have.
void show_token_place(QCheckBox* remember, QLabel* note);

}  // namespace velkaro
