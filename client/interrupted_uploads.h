// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include "common/json_file.h"

namespace velkaro {

class ClientStateManager;

// The local paths of the uploads a journal holds as begun but not finished ("status" other than
// "concluido") whose file is still there with the size it had, each once, in the journal's
// order. These are the files worth queueing again: the server resumes them from the chunks it
// holds.
std::vector<std::string> interrupted_uploads(const Json& journal);
std::vector<std::string> interrupted_uploads(ClientStateManager& journal);

}  // namespace velkaro
