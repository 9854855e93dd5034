#include <QApplication>

#include "apps/pelmora/pelmora_app.h"
#include "gui/app_exit.h"
#include "gui/app_setup.h"
#include "gui/dialogs.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    velkaro::set_up_application(app);
    velkaro::QtDialogs dialogs;
    velkaro::PelmoraApp window(dialogs);
    window.show();
    velkaro::quit_event_loop_on_termination_signals();
    velkaro::leave_process(app.exec());
}
