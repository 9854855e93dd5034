// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QCloseEvent;
class QMainWindow;
class QSettings;
class QSystemTrayIcon;

namespace velkaro {

class Dialogs;

// What a main window does for people who keep it open: remembers its settings and geometry,
// asks before closing while transfers run (wait, cancel, or go on in the background), keeps a
// tray icon where the desktop has a tray, and tells the end of a queue in a desktop notification.
// Without transfers running, closing ends the process at once, as it always did.
class WindowKeeper : public QObject {
  public:
    // `settings` may be null: nothing is remembered (tests, or no configuration folder).
    WindowKeeper(QMainWindow* window, Dialogs& dialogs, std::shared_ptr<QSettings> settings);

    // Filled by the window.
    std::function<bool()> client_busy;     // a queue is running
    std::function<bool()> server_busy;     // senders are sending to this window's server
    std::function<bool()> server_running;  // this window's server is running
    std::function<int()> client_unsent;    // files queued and not sent, while no queue runs
    std::function<void()> cancel_transfers;
    std::function<void(QSettings&)> save_panels;

    // Restores the window's geometry; call before the window is shown.
    void restore();
    // Writes the panels' settings and the geometry to the private file.
    void remember();
    // From the window's closeEvent: accepts or ignores the event.
    void handle_close(QCloseEvent* event);
    // The window's queue ended: a notification, and, when the window went to the background
    // without a tray for the queue alone, the end of the process.
    void queue_ended(bool ok, const QString& text);
    // Asked before stopping a server that is receiving: true to stop all the same.
    bool confirm_stop_server();

    QSystemTrayIcon* tray() const { return tray_; }
    bool in_background() const { return in_background_; }

    // Before closing with nothing moving: files queued and not sent, or this window's server
    // running. True to close.
    bool confirm_idle_close();

    // The close question's answers, in the order offered.
    static QString wait_answer();
    static QString cancel_answer();
    static QString background_answer();
    // The answers of the question asked with nothing moving.
    static QString stay_answer();
    static QString leave_answer();

  private:
    void show_window();
    void notify(const QString& title, const QString& text);

    QMainWindow* window_;
    Dialogs& dialogs_;
    std::shared_ptr<QSettings> settings_;
    QSystemTrayIcon* tray_ = nullptr;
    bool in_background_ = false;
};

}  // namespace velkaro
