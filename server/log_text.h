// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>

#include "server/server_events.h"

namespace velkaro {

// The server log's line for an event, without its time stamp; nothing for events that have no
// line.
std::optional<std::string> log_text(const ServerEvent& event);

}  // namespace velkaro
