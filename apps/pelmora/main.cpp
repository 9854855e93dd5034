#include <QApplication>
#include <QTimer>

#include "apps/pelmora/pelmora_app.h"
#include "gui/app_exit.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/dialogs.h"
#include "gui/settings_file.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    velkaro::set_up_application(app);
    velkaro::QtDialogs dialogs;
    velkaro::PelmoraApp window(dialogs, velkaro::CLIENT_STATE_FILE,
                               velkaro::program_settings(QStringLiteral("pelmora")));
    window.show();
    // Once the window is up: uploads an earlier session left unfinished go back to the queue if
    // the operator wants them.
    QTimer::singleShot(0, &window,
                       [&window] { window.client_panel()->offer_interrupted_uploads(); });
    velkaro::quit_event_loop_on_termination_signals();
    velkaro::leave_process(app.exec());
}
