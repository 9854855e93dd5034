// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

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

}  // namespace velkaro
