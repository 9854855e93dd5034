#pragma once

#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace velkaro::testing {

// Makes the offscreen platform show one screen of the given size, as a desktop would: a JSON
// file for its "configfile" option, written to the temporary folder. Call before QApplication.
inline void use_offscreen_screen(int width, int height) {
    const QString path =
        QDir::temp().filePath(QStringLiteral("velkaro-offscreen-%1x%2-%3.json")
                                  .arg(width)
                                  .arg(height)
                                  .arg(QString::number(static_cast<qint64>(::getpid()))));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(QStringLiteral(R"({"screens": [{"name": "tela", "x": 0, "y": 0, "width": %1,
 "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(width)
                   .arg(height)
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
}

}  // namespace velkaro::testing
