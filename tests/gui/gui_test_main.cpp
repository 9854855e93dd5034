#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    // Panels are built without a display; a run outside CTest must not open real windows either.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
