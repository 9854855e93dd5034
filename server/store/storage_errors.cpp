/*
 * Recovers the error number and text from a captured exception by rethrowing it and matching its
 * type, and tells which numbers mean that no space is left.
 */
#include "server/store/storage_errors.h"

#include <cerrno>
#include <system_error>

#include "common/failure.h"

namespace velkaro {

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

std::optional<std::pair<int, std::string>> storage_error(std::exception_ptr failure) {
    try {
        // The pointer must not be null: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const SystemFailure& e) {
        return std::make_pair(e.error_number(), std::string(e.what()));
    } catch (const std::system_error& e) {
        return std::make_pair(e.code().value(), std::string(e.what()));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velkaro
