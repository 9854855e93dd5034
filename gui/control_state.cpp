// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/control_state.h"

namespace velkaro {

ClientControls client_controls(ClientRun run, bool testing) {
    ClientControls c;
    // One test at a time; a test may run beside a queue.
    c.test = !testing;
    c.start = run == ClientRun::idle;
    // Once asked, cancelling again changes nothing.
    c.cancel = run == ClientRun::running;
    // A run took its settings and its files when it started: changing them now would only
    // mislead, since the run would not follow.
    c.settings = run == ClientRun::idle;
    c.queue = run == ClientRun::idle;
    return c;
}

ServerControls server_controls(ServerRun run) {
    ServerControls c;
    c.start = run == ServerRun::stopped;
    c.stop = run == ServerRun::running;
    // The running server keeps the settings it started with.
    c.settings = run == ServerRun::stopped;
    return c;
}

}  // namespace velkaro
