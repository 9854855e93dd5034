#include <QApplication>

#include "apps/ostrivel/upload_app.h"
#include "gui/app_exit.h"
#include "gui/app_setup.h"
#include "gui/dialogs.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    velkaro::set_up_application(app);
    velkaro::QtDialogs dialogs;
    velkaro::UploadApp window(dialogs);
    window.show();
    velkaro::quit_event_loop_on_termination_signals();
    velkaro::leave_process(app.exec());
}
