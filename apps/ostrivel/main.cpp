/*
 * Starts the two-tab window program, handing over how to reach its client panel.
 */
#include "apps/ostrivel/upload_app.h"
#include "gui/window_program.h"

int main(int argc, char* argv[]) {
    velkaro::run_upload_window<velkaro::UploadApp>(argc, argv, "ostrivel",
                                                   &velkaro::UploadApp::client_tab);
}
