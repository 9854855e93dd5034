/*
 * Starts the client-only window program, handing over how to reach its client panel.
 */
#include "apps/pelmora/pelmora_app.h"
#include "gui/window_program.h"

int main(int argc, char* argv[]) {
    velkaro::run_upload_window<velkaro::PelmoraApp>(argc, argv, "pelmora",
                                                    &velkaro::PelmoraApp::client_panel);
}
