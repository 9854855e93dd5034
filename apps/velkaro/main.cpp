/*
 * Picks a subcommand from the first argument and returns its exit code. Help goes to stdout with
 * 0; a missing or unknown command prints the usage to stderr with 2.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/velkaro/commands.h"

namespace {

constexpr const char* USAGE =
    "uso: velkaro serve [--host H] [--port P] [--dir BASE] [--token-file FILE]\n"
    "                   [--tls-cert FILE --tls-key FILE]\n"
    "     velkaro send --url URL [--chunk-mb N] [--token-file FILE] [--cacert FILE]\n"
    "                  [--pin sha256//BASE64] FILE...\n"
    "O token vem de VELKARO_TOKEN ou de --token-file; use --help em cada comando.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = argv[1];
    // The command's name takes the program's place at index 0: "velkaro send --url U f" passes 4
    // arguments, options starting at 1.
    if (command == "serve") return velkaro::cli::run_serve(argc - 1, argv + 1);
    if (command == "send") return velkaro::cli::run_send(argc - 1, argv + 1);
    if (command == "--help" || command == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    std::fprintf(stderr, "velkaro: comando desconhecido: %s\n%s", command.c_str(), USAGE);
    return 2;
}
