#include "gui/app_exit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace velkaro {

namespace {

int signal_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    // Only async-signal-safe work here: wake the event loop through the socket.
    const char byte = 1;
    const ssize_t written = ::write(signal_pipe[0], &byte, 1);
    (void)written;
}

}  // namespace

void quit_event_loop_on_termination_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
    auto* notifier =
        new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte;
        const ssize_t got = ::read(signal_pipe[1], &byte, 1);
        (void)got;
        // Leaves nested loops too (an open message box), as closing the window would.
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void leave_process(int code) {
    std::fflush(nullptr);
    std::quick_exit(code);
}

}  // namespace velkaro
