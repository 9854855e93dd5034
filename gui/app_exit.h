#pragma once

namespace velkaro {

// Makes SIGTERM, SIGINT and SIGHUP end the event loop like closing the window does. Call once,
// on the window's thread, after the QApplication exists.
void quit_event_loop_on_termination_signals();

// Ends the process right after the event loop, without destroying static objects or waiting for
// threads: workers and the server may still be running and must not find their state torn down.
[[noreturn]] void leave_process(int code);

}  // namespace velkaro
