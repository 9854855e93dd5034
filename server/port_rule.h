// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace velkaro {

// The one rule for the port a server is given: a TCP port, 1 to 65535; or 0, which binds a free
// port the server then reports, where the caller can show it (the command line, tests). The panel
// shows the port it was given in the client's URL, so it takes only a real one.
inline constexpr std::int64_t HIGHEST_PORT = 65535;
inline constexpr bool is_tcp_port(std::int64_t port) { return port >= 1 && port <= HIGHEST_PORT; }
inline constexpr bool is_port_or_any(std::int64_t port) { return port == 0 || is_tcp_port(port); }

}  // namespace velkaro
