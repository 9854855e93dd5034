#pragma once

// What a failure of the server's own storage was, to answer it with the right status.

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace velkaro {

// A full disk, or the user's quota used up.
bool is_disk_full(int error_number);

// The system's number and text of a storage failure; nothing for other failures.
std::optional<std::pair<int, std::string>> storage_error(std::exception_ptr failure);

}  // namespace velkaro
