#pragma once

namespace velkaro::cli {

// Each returns the process exit code: 0 success, 1 failure, 2 bad arguments, 130 interrupted.
int run_serve(int argc, char** argv);
int run_send(int argc, char** argv);

}  // namespace velkaro::cli
