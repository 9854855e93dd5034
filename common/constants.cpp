/*
 * Sets the process-wide defaults, the token and server address from build settings and the paths
 * from the working directory, and builds the text of system-call failures.
 */
#include "common/constants.h"

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "velkaro/build_settings.h"

namespace velkaro {

const std::string DEFAULT_TOKEN = VELKARO_DEFAULT_TOKEN;
const std::string DEFAULT_SERVER_URL =
    std::string("http://") + VELKARO_SERVER_ADDRESS + ":" + std::to_string(DEFAULT_PORT);

const std::filesystem::path& app_dir() {
    // Read once, on the first call, so a later chdir does not move the paths built on it.
    static const std::filesystem::path dir = std::filesystem::current_path();
    return dir;
}

const std::filesystem::path APP_DIR = app_dir();
const std::filesystem::path CLIENT_STATE_FILE = app_dir() / "client_upload_state.json";

SystemFailure system_failure(int error_number, const std::string& path) {
    return SystemFailure(error_number,
                         std::string(std::strerror(error_number)) + ": '" + path + "'");
}

}  // namespace velkaro
