// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/failure.h"

#include <cerrno>
#include <system_error>

namespace velkaro {

FailureKind kind_of_error_number(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR:
            return FailureKind::file_missing;
        case EACCES:
        case EPERM:
        case EROFS:
            return FailureKind::no_permission;
        case ENOSPC:
        case EDQUOT:
            return FailureKind::local_disk_full;
        default:
            return FailureKind::other;
    }
}

// A Failure is asked first because it already carries the kind chosen where it was raised; this
// covers SystemFailure and Cancelled too.
FailureKind failure_kind(const std::exception& e) {
    if (const auto* failure = dynamic_cast<const Failure*>(&e)) return failure->kind();
    // std::filesystem and the standard streams report through std::system_error.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        // The value is an errno only in these two categories. A stream failure has a category of
        // its own, where io_errc::stream is 1, the number of EPERM on Linux, and would otherwise
        // pass for no_permission.
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category()) {
            return kind_of_error_number(system->code().value());
        }
    }
    return FailureKind::other;
}

}  // namespace velkaro
