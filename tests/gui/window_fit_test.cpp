#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace velkaro::testing {
namespace {

// Each case runs in its own process: the scale factor is read once, when Qt starts.
struct FitCase {
    const char* program;
    const char* state;  // first size, minimum size or maximised
    const char* screen;
    const char* scale;
    const char* font_pt;  // 0: the platform's own
};

// The probe runs the case and says "ok"; with `room`, it checks the room of the table and the log.
void expect_probe_passes(const FitCase& c, bool room) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the probe makes its own screen
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(c.scale));
    if (room) env.insert(QStringLiteral("PROBE_ROOM"), QStringLiteral("1"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(WINDOW_FIT_PROBE_BINARY), {c.program, c.state, c.screen, c.font_pt});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();
    EXPECT_EQ(out, QStringLiteral("ok"));
}

TEST(WindowFit, EveryWidgetGetsItsRoomAtEachSizeScaleAndFont) {
    const FitCase cases[] = {
        {"ostrivel", "min", "1920x1080", "1", "0"},   {"pelmora", "min", "1920x1080", "1", "0"},
        {"ostrivel", "max", "1024x700", "1", "0"},    {"pelmora", "max", "1024x700", "1", "0"},
        {"ostrivel", "first", "1366x768", "1", "0"},  {"ostrivel", "max", "1920x1080", "1.5", "0"},
        {"pelmora", "max", "1920x1080", "1.5", "0"},  {"ostrivel", "max", "1920x1080", "2", "0"},
        {"ostrivel", "first", "1920x1080", "2", "0"}, {"ostrivel", "min", "1920x1080", "1", "11"},
        {"pelmora", "min", "1920x1080", "1", "11"},   {"ostrivel", "max", "1024x700", "1", "11"},
    };
    for (const FitCase& c : cases) {
        const QString label = QStringLiteral("%1 %2 %3 escala %4 fonte %5")
                                  .arg(c.program, c.state, c.screen, c.scale, c.font_pt);
        SCOPED_TRACE(label.toStdString());
        expect_probe_passes(c, false);
    }
}

// What people watch gets its room on the usual small screens: eight rows of the table, four log
// lines, no scroll bar around the panel; first size and maximised.
TEST(WindowFit, TableAndLogKeepTheirRoomOnSmallScreens) {
    const FitCase cases[] = {
        {"ostrivel", "first", "1024x700", "1", "0"},    {"pelmora", "first", "1024x700", "1", "0"},
        {"ostrivel", "max", "1024x700", "1", "0"},      {"pelmora", "max", "1024x700", "1", "0"},
        {"ostrivel", "first", "1366x768", "1", "0"},    {"pelmora", "first", "1366x768", "1", "0"},
        {"ostrivel", "max", "1920x1080", "1.5", "0"},   {"pelmora", "max", "1920x1080", "1.5", "0"},
        {"ostrivel", "first", "1920x1080", "1.5", "0"},
    };
    for (const FitCase& c : cases) {
        const QString label =
            QStringLiteral("%1 %2 %3 escala %4").arg(c.program, c.state, c.screen, c.scale);
        SCOPED_TRACE(label.toStdString());
        expect_probe_passes(c, true);
    }
}

}  // namespace
}  // namespace velkaro::testing
