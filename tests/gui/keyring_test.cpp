// SPDX-License-Identifier: GPL-3.0-or-later
// "Lembrar token" against a real Secret Service (gnome-keyring in a private D-Bus session, started
// by keyring_session.sh), and without one on the bus.
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/ostrivel/upload_app.h"
#include "apps/pelmora/pelmora_app.h"
#include "common/constants.h"
#include "gui/client_panel.h"
#include "gui/server_panel.h"
#include "gui/settings_file.h"
#include "gui/token_store.h"
#include "gui/window_keeper.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

// What the keyring holds under `key`, read straight from the Secret Service; none when the entry
// is missing. Fails the test when the keyring does not answer.
std::optional<QString> keyring_entry(const QString& key) {
    // The job is never deleted here because a QKeychain job deletes itself after finishing by
    // default. That is why the handler below copies the results into locals instead of leaving
    // them to be read from the job later.
    auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("velkaro"));
    // With the fallback off, QKeychain reports an error rather than reading from plain settings,
    // so a value returned here did come from the keyring.
    job->setInsecureFallback(false);
    job->setKey(key);
    QEventLoop loop;
    bool answered = false;
    // Starts as a failure, so a timeout cannot pass for a successful read: it fails both
    // expectations below and returns no value.
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
    QString why;
    // The loop is the connection's context object, so a job that finishes after the timeout no
    // longer reaches this lambda, whose captured locals are gone by then.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job*) {
        answered = true;
        error = job->error();
        text = job->textData();
        why = job->errorString();
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    job->start();
    // A quit() issued before exec() is lost, so the loop is entered only if the answer has not
    // already arrived; otherwise it would sit out the full five seconds.
    if (!answered) loop.exec();
    EXPECT_TRUE(answered) << "the Secret Service did not answer";
    if (error == QKeychain::NoError) return text;
    // A missing entry is a valid answer and gives nullopt without failing; any other error fails
    // the test with the keyring's own message.
    EXPECT_EQ(error, QKeychain::EntryNotFound) << why.toStdString();
    return std::nullopt;
}

// One program's window and the token controls it is checked through.
struct Program {
    const char* name;          // the settings file's name: the keyring's key starts with it
    const char* settings_key;  // the token's key in that file
    // Opens a window on the given journal path and settings. The dialogs are passed by reference
    // and must outlive the window.
    std::function<std::unique_ptr<QMainWindow>(RecordingDialogs&, const fs::path&,
                                               std::shared_ptr<QSettings>)>
        open;
    // This accessor and the two after it downcast the window to the program's own class, so they
    // accept only a window made by the same entry's open; another one throws std::bad_cast.
    std::function<QLineEdit*(QMainWindow&)> token;
    std::function<QCheckBox*(QMainWindow&)> remember;
    std::function<QLabel*(QMainWindow&)> note;
};

// The pointer cast yields null for the other program, which falls through to the reference cast; a
// window of neither type throws there.
WindowKeeper* keeper_of(QMainWindow& w) {
    if (auto* p = dynamic_cast<PelmoraApp*>(&w)) return p->keeper();
    return dynamic_cast<UploadApp&>(w).keeper();
}

// The two programs keep their token in different panels and settings groups, giving the keyring
// entries "pelmora/cliente/token" and "ostrivel/servidor/token". The tests loop over this table,
// so an entry added here is covered by each of them.
std::vector<Program> programs() {
    return {
        {"pelmora", "cliente/token",
         [](RecordingDialogs& d, const fs::path& j, std::shared_ptr<QSettings> s) {
             return std::unique_ptr<QMainWindow>(new PelmoraApp(d, j, std::move(s)));
         },
         [](QMainWindow& w) {
             return dynamic_cast<PelmoraApp&>(w).client_panel()->client_token_var;
         },
         [](QMainWindow& w) {
             return dynamic_cast<PelmoraApp&>(w).client_panel()->remember_token_var;
         },
         [](QMainWindow& w) {
             return dynamic_cast<PelmoraApp&>(w).client_panel()->token_note_var;
         }},
        {"ostrivel", "servidor/token",
         [](RecordingDialogs& d, const fs::path& j, std::shared_ptr<QSettings> s) {
             return std::unique_ptr<QMainWindow>(new UploadApp(d, j, std::move(s)));
         },
         [](QMainWindow& w) { return dynamic_cast<UploadApp&>(w).server_tab()->server_token_var; },
         [](QMainWindow& w) {
             return dynamic_cast<UploadApp&>(w).server_tab()->remember_token_var;
         },
         [](QMainWindow& w) { return dynamic_cast<UploadApp&>(w).server_tab()->token_note_var; }},
    };
}

// Keeps just the permission bits, dropping the file type. If stat fails, the zeroed struct gives
// 0, so a comparison with 0600 fails as well.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(KeyringRuns, ARememberedTokenLivesInTheKeyringAndLeavesWhenUnticked) {
    // The KeyringRuns tests need the keyring and NoKeyring needs the file, so each group has to
    // run in a session of its own kind. ASSERT stops the test before any window is opened in the
    // wrong one.
    ASSERT_EQ(token_place(), TokenPlace::keyring) << "a Secret Service runs in this session";
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        // Declared before the windows so that it is destroyed after them, and the settings and
        // journal paths stay valid while a window closes.
        TempDir dir;
        const fs::path file = dir / (std::string(program.name) + ".ini");
        const fs::path journal = dir / "j.json";
        const QString entry = QString::fromLatin1(program.name) + QLatin1Char('/') +
                              QString::fromLatin1(program.settings_key);
        RecordingDialogs dialogs;
        // Ends in the program's name, so a token read from the other program's entry would not
        // match.
        const QString secret = QStringLiteral("segredo-no-chaveiro-") + program.name;
        {
            // The block destroys this window before the file is checked, and the next window has
            // to start from what was stored rather than from live state.
            auto window = program.open(dialogs, journal, settings_at(qpath(file)));
            program.token(*window)->setText(secret);
            program.remember(*window)->setChecked(true);
            keeper_of(*window)->remember();
            // The box is ticked, yet the note stays hidden: it appears only when the token goes to
            // a file, as the NoKeyring test shows.
            EXPECT_TRUE(program.note(*window)->isHidden());
        }
        // Searches the raw text of the whole file, so the secret is caught under whatever key it
        // might be written.
        EXPECT_EQ(read_file(file).find(secret.toStdString()), std::string::npos);
        EXPECT_EQ(keyring_entry(entry), secret);
        {
            // Started again: the token comes back from the keyring; unticked, it goes.
            auto window = program.open(dialogs, journal, settings_at(qpath(file)));
            EXPECT_TRUE(program.remember(*window)->isChecked());
            EXPECT_EQ(program.token(*window)->text(), secret);
            program.remember(*window)->setChecked(false);
            keeper_of(*window)->remember();
        }
        EXPECT_EQ(keyring_entry(entry), std::nullopt);
        EXPECT_EQ(read_file(file).find(secret.toStdString()), std::string::npos);
        auto window = program.open(dialogs, journal, settings_at(qpath(file)));
        // With nothing remembered, the field falls back to the default token rather than to an
        // empty one.
        EXPECT_EQ(program.token(*window)->text(), QString::fromStdString(DEFAULT_TOKEN));
    }
}

TEST(KeyringRuns, ATokenKeptInTheFileByAnOlderVersionMovesToTheKeyring) {
    ASSERT_EQ(token_place(), TokenPlace::keyring);
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        TempDir dir;
        const fs::path file = dir / (std::string(program.name) + ".ini");
        // Takes the part before the slash as the INI section: "cliente/token" gives "cliente", so
        // the file starts with "[cliente]" and its "token" line is read as cliente/token.
        const std::string group = std::string(program.settings_key)
                                      .substr(0, std::string(program.settings_key).find('/'));
        write_file(file, "[" + group + "]\nlembrar_token=true\ntoken=token-antigo-do-arquivo\n");
        // Sets the starting mode explicitly, so the later 0600 check does not depend on the umask
        // and shows that rewriting the file did not widen its access.
        fs::permissions(file, fs::perms(0600));
        const QString entry = QString::fromLatin1(program.name) + QLatin1Char('/') +
                              QString::fromLatin1(program.settings_key);
        RecordingDialogs dialogs;
        {
            auto window = program.open(dialogs, dir / "j.json", settings_at(qpath(file)));
            EXPECT_EQ(program.token(*window)->text(), QStringLiteral("token-antigo-do-arquivo"));
            EXPECT_TRUE(program.remember(*window)->isChecked());
            // Moved at start, before anything else is written.
            EXPECT_EQ(read_file(file).find("token-antigo-do-arquivo"), std::string::npos);
            // Checked before remember() is called, so opening the window must be enough to move
            // the token.
            EXPECT_EQ(keyring_entry(entry), QStringLiteral("token-antigo-do-arquivo"));
            keeper_of(*window)->remember();
        }
        EXPECT_EQ(read_file(file).find("token-antigo-do-arquivo"), std::string::npos);
        EXPECT_EQ(mode_of(file), 0600u);
        auto window = program.open(dialogs, dir / "j.json", settings_at(qpath(file)));
        // The file no longer holds the token, so this second start can only have got it from the
        // keyring.
        EXPECT_EQ(program.token(*window)->text(), QStringLiteral("token-antigo-do-arquivo"));
        // Besides checking removal, this empties the entry, whose name the other keyring test also
        // uses in the same session.
        program.remember(*window)->setChecked(false);
        keeper_of(*window)->remember();
        EXPECT_EQ(keyring_entry(entry), std::nullopt);
    }
}

// A session bus with no Secret Service on it: the token stays in the private file, as before,
// and the window says so beside the box.
TEST(NoKeyring, TheTokenStaysInThePrivateFileAndTheWindowSaysSo) {
    ASSERT_EQ(token_place(), TokenPlace::file);
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        TempDir dir;
        const fs::path file = dir / (std::string(program.name) + ".ini");
        RecordingDialogs dialogs;
        {
            auto window = program.open(dialogs, dir / "j.json", settings_at(qpath(file)));
            EXPECT_TRUE(program.note(*window)->isHidden());
            program.token(*window)->setText(QStringLiteral("segredo-no-arquivo"));
            program.remember(*window)->setChecked(true);
            // The test never shows the window, so isVisible() would not do; isVisibleTo() tells
            // whether the note would appear once the window is shown.
            EXPECT_TRUE(program.note(*window)->isVisibleTo(window.get()));
            EXPECT_EQ(program.note(*window)->text(),
                      QStringLiteral("Token guardado em arquivo que so este usuario le"));
            keeper_of(*window)->remember();
        }
        // The reverse of the keyring tests: here the token must be in the file in readable form,
        // which is why the mode check follows.
        EXPECT_NE(read_file(file).find("segredo-no-arquivo"), std::string::npos);
        EXPECT_EQ(mode_of(file), 0600u);
        auto window = program.open(dialogs, dir / "j.json", settings_at(qpath(file)));
        EXPECT_EQ(program.token(*window)->text(), QStringLiteral("segredo-no-arquivo"));
        // The note must also appear on a start that restores the ticked box, not only when the
        // user ticks it.
        EXPECT_TRUE(program.note(*window)->isVisibleTo(window.get()));
        program.remember(*window)->setChecked(false);
        // The note follows the box at once, before remember() stores the change.
        EXPECT_TRUE(program.note(*window)->isHidden());
        keeper_of(*window)->remember();
        // This window is still open, so the removal must have reached the disk by the time
        // remember() returns, not just when the window closes.
        EXPECT_EQ(read_file(file).find("segredo-no-arquivo"), std::string::npos);
    }
}

}  // namespace
}  // namespace velkaro::testing
