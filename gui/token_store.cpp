// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/token_store.h"

#include <qt6keychain/keychain.h>

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "gui/settings_file.h"

namespace velkaro {

namespace {

using namespace std::chrono_literals;

constexpr const char* SERVICE = "velkaro";
constexpr const char* SECRET_SERVICE_NAME = "org.freedesktop.secrets";
// The keyring's jobs are asynchronous and the window waits for them only here: once at start (the
// token must be in its field before the window is used) and when settings are written. A Secret
// Service answers in milliseconds; one still silent after this is locked behind a prompt nobody
// sees, or gone, and the file takes over.
constexpr auto KEYRING_WAIT = 3s;

struct State {
    bool asked = false;
    bool keyring = false;
    // What the keyring holds under each full key, as far as this process knows, so that writing
    // the settings again (the window does at each run and at exit) asks nothing new.
    std::map<QString, std::optional<QString>> held;
};

State& state() {
    static State s;
    return s;
}

// Only a Secret Service already running counts: one merely installed would be started by the bus
// with its keyring locked, and its unlock prompt would stall every job.
bool secret_service_runs() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    const QDBusReply<bool> reply =
        bus.interface()->isServiceRegistered(QString::fromLatin1(SECRET_SERVICE_NAME));
    return reply.isValid() && reply.value();
}

bool keyring_in_use() {
    State& s = state();
    if (!s.asked) {
        s.asked = true;
        s.keyring = secret_service_runs();
    }
    return s.keyring;
}

// From now on this process keeps its tokens in the file.
void give_up_keyring() { state().keyring = false; }

QString keyring_key(const QSettings& settings, const QString& key) {
    return QFileInfo(settings.fileName()).completeBaseName() + QLatin1Char('/') + key;
}

struct JobResult {
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs the job and waits for it at most KEYRING_WAIT, without taking user input meanwhile. A job
// that does not answer in time is left to end on its own (it deletes itself); its answer is
// dropped with the loop it would have reached.
JobResult run(QKeychain::Job* job) {
    auto result = std::make_shared<JobResult>();
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [result, &loop](QKeychain::Job* j) {
        result->answered = true;
        result->error = j->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
            result->text = read->textData();
        loop.quit();
    });
    QTimer::singleShot(KEYRING_WAIT, &loop, &QEventLoop::quit);
    job->start();
    if (!result->answered) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return *result;
}

bool keyring_write(const QString& full_key, const QString& token) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(SERVICE));
    job->setInsecureFallback(false);
    job->setKey(full_key);
    job->setTextData(token);
    const JobResult r = run(job);
    if (!r.answered || r.error != QKeychain::NoError) return false;
    state().held[full_key] = token;
    return true;
}

// Moves a token found in the file to the keyring; the file keeps it if the keyring refuses.
void move_to_keyring(QSettings& settings, const QString& key, const QString& full_key) {
    if (!keyring_write(full_key, settings.value(key).toString())) {
        give_up_keyring();
        return;
    }
    settings.remove(key);
    write_private(settings);
}

}  // namespace

TokenPlace token_place() { return keyring_in_use() ? TokenPlace::keyring : TokenPlace::file; }

std::optional<QString> load_token(QSettings& settings, const QString& key) {
    const std::optional<QString> in_file =
        settings.contains(key) ? std::optional<QString>(settings.value(key).toString())
                               : std::nullopt;
    if (!keyring_in_use()) return in_file;
    const QString full_key = keyring_key(settings, key);
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(SERVICE));
    job->setInsecureFallback(false);
    job->setKey(full_key);
    const JobResult r = run(job);
    if (r.answered && r.error == QKeychain::NoError) {
        state().held[full_key] = r.text;
        if (in_file) {
            // Left by a version that kept it there: the keyring's copy is the one saved last.
            settings.remove(key);
            write_private(settings);
        }
        return r.text;
    }
    if (r.answered && r.error == QKeychain::EntryNotFound) {
        state().held[full_key] = std::nullopt;
        if (in_file) move_to_keyring(settings, key, full_key);
        return in_file;
    }
    give_up_keyring();
    return in_file;
}

void save_token(QSettings& settings, const QString& key, const QString& token) {
    if (keyring_in_use()) {
        const QString full_key = keyring_key(settings, key);
        const auto held = state().held.find(full_key);
        const bool same = held != state().held.end() && held->second == token;
        if (same || keyring_write(full_key, token)) {
            settings.remove(key);
            return;
        }
        give_up_keyring();
    }
    settings.setValue(key, token);
}

void forget_token(QSettings& settings, const QString& key) {
    settings.remove(key);
    if (!keyring_in_use()) return;
    const QString full_key = keyring_key(settings, key);
    const auto held = state().held.find(full_key);
    if (held != state().held.end() && !held->second) return;
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(SERVICE));
    job->setInsecureFallback(false);
    job->setKey(full_key);
    const JobResult r = run(job);
    if (r.answered && (r.error == QKeychain::NoError || r.error == QKeychain::EntryNotFound)) {
        state().held[full_key] = std::nullopt;
    } else {
        give_up_keyring();
    }
}

QString token_file_note() {
    return QStringLiteral("Token guardado em arquivo que so este usuario le");
}

void show_token_place(QCheckBox* remember, QLabel* note) {
    const bool keyring = token_place() == TokenPlace::keyring;
    remember->setToolTip(keyring ? QStringLiteral("Guardar o token no chaveiro da sessao")
                                 : QStringLiteral("Guardar o token neste computador, num arquivo "
                                                  "que so o seu usuario le"));
    note->setText(token_file_note());
    note->setVisible(remember->isChecked() && !keyring);
}

}  // namespace velkaro
