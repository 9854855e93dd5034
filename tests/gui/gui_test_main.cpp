#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include "tests/gui/offscreen_screen.h"

int main(int argc, char** argv) {
    // Panels are built without a display; a run outside CTest must not open real windows either.
    // The one screen is a common desktop's, so that windows get their full first size.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen")
        velkaro::testing::use_offscreen_screen(1920, 1080);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
