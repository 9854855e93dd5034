/*
 * Prepares what the application shows before any window exists: the default locale, Qt's
 * translated texts and the window icon. The icon is rendered from an SVG resource into one pixmap
 * per size, so small sizes are drawn afresh rather than scaled down.
 */
#include "gui/app_setup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTranslator>

namespace velkaro {

QIcon app_icon() {
    QIcon icon;
    QSvgRenderer renderer(QStringLiteral(":/velkaro/icons/velkaro.svg"));
    // An SVG that cannot be read leaves a null icon instead of a set of blank pixmaps.
    if (!renderer.isValid()) return icon;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        // A new pixmap holds undefined pixels until it is filled.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // Painting must end before the pixmap is handed on.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool set_up_application(QApplication& app) {
    const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(portuguese);
    // Owned by the application; it stays installed for the program's whole life.
    auto* translator = new QTranslator(&app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool found =
        translator->load(portuguese, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
        translator->load(QStringLiteral("qtbase_pt"), folder);
    if (found) {
        QApplication::installTranslator(translator);
    } else {
        // Without a translation the object has no use, and its parent would otherwise keep it
        // until exit.
        delete translator;
    }
    QApplication::setWindowIcon(app_icon());
    return found;
}

}  // namespace velkaro
