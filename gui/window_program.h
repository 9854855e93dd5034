#pragma once

// The main of a program that is one upload window.

#include <QApplication>
#include <QString>
#include <QTimer>

#include "common/constants.h"
#include "gui/app_exit.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/dialogs.h"
#include "gui/settings_file.h"

namespace velkaro {

// Shows a `Window` built on the journal and the program's settings file, offers back the uploads
// an earlier session left unfinished once it is up, and runs until the window or a termination
// signal ends the program. `panel` is the window's member that gives its upload panel.
template <class Window>
[[noreturn]] void run_upload_window(int& argc, char** argv, const char* program,
                                    ClientPanel* (Window::*panel)() const) {
    QApplication app(argc, argv);
    set_up_application(app);
    QtDialogs dialogs;
    Window window(dialogs, CLIENT_STATE_FILE, program_settings(QString::fromLatin1(program)));
    window.show();
    QTimer::singleShot(0, &window,
                       [&window, panel] { (window.*panel)()->offer_interrupted_uploads(); });
    quit_event_loop_on_termination_signals();
    leave_process(app.exec());
}

}  // namespace velkaro
