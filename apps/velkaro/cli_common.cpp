/*
 * Turns a command line into options and a token, and any usage mistake into exit code 2.
 * read_command_line runs the command's parser, which is expected to use read_options, and then
 * read_token; both report mistakes by throwing UsageError, caught in that one place. The signal
 * helper is separate and must run before a command starts its threads.
 */
#include "apps/velkaro/cli_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/constants.h"
#include "common/failure.h"
#include "common/private_file.h"

namespace velkaro::cli {

namespace {

constexpr const char* ENV_TOKEN = "VELKARO_TOKEN";

// An empty argument and a lone "-" count as operands, not options.
bool is_operand(const std::string& arg) { return arg.empty() || arg[0] != '-' || arg == "-"; }

}  // namespace

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // For "  ab \n" the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters
    // remain: "ab".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

CommonOptions read_options(int argc, char** argv, const OptionReader& option,
                           const OperandReader& operand) {
    CommonOptions options;
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (only_operands || is_operand(arg)) {
            if (operand) {
                operand(arg);
                continue;
            }
            // Without an operand reader, only_operands stays false, so the one dashed text that
            // gets here is "-" itself.
            if (arg.rfind("-", 0) == 0) throw UsageError("opcao desconhecida: " + arg);
            throw UsageError("argumento inesperado: " + arg);
        }
        if (arg == "--" && operand) {
            only_operands = true;
            continue;
        }
        // Later arguments are not read, so help works without the required options; a mistake
        // before it still throws.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        // "--name value" or "--name=value".
        std::string name = arg;
        std::optional<std::string> value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Moves the loop's own index past a separate value, so a reader must call it at most once
        // per option. The next argument is taken even if it starts with a dash.
        const TakeValue take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= argc) throw UsageError(name + " precisa de um valor");
            return argv[++i];
        };
        if (name == "--token-file") {
            options.token_file = take_value();
        } else if (name == "--token") {
            throw UsageError(
                "--token nao e aceito: outros usuarios podem ler a linha de comando; use a "
                "variavel VELKARO_TOKEN ou --token-file FILE");
        } else if (!option(name, take_value)) {
            throw UsageError("opcao desconhecida: " + arg);
        }
    }
    return options;
}

namespace {

// The token file's text. A file that other users may read or change is refused: they could
// use the token, or replace it with their own.
std::string read_token_file(const std::string& path) {
    // Rethrown as a usage error so that read_command_line prints it and returns 2.
    try {
        return read_small_file(
            path, {"--token-file", 64 * 1024, "o arquivo e grande demais para um token"});
    } catch (const Failure& e) {
        throw UsageError(e.what());
    }
}

}  // namespace

std::string read_token(const CommonOptions& options, TokenRule rule) {
    std::string token;
    // The file wins over the variable, and a blank file is an error, not a reason to fall back to
    // the variable.
    if (options.token_file) {
        token = trim(read_token_file(*options.token_file));
        if (token.empty()) throw UsageError("--token-file: o arquivo nao contem um token");
    } else if (const char* env = std::getenv(ENV_TOKEN)) {
        token = trim(env);
        if (token.empty()) throw UsageError(std::string(ENV_TOKEN) + " esta vazia");
    } else {
        throw UsageError(
            "informe o token pela variavel de ambiente VELKARO_TOKEN ou por "
            "--token-file FILE (nunca pela linha de comando)");
    }
    if (rule == TokenRule::not_the_default && token == DEFAULT_TOKEN) {
        throw UsageError(
            "o token padrao que vem no programa nao pode guardar um servidor: qualquer copia do "
            "programa o "
            "conhece; escolha um token proprio e use o mesmo nos clientes");
    }
    return token;
}

// `token` is assigned only when the result is empty; exceptions other than UsageError pass through
// to the caller.
std::optional<int> read_command_line(const char* command, const char* usage, const char* hint,
                                     const std::function<CommonOptions()>& parse,
                                     std::string& token, TokenRule rule) {
    try {
        const CommonOptions options = parse();
        if (options.help) {
            std::fputs(usage, stdout);
            return 0;
        }
        token = read_token(options, rule);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velkaro %s: %s%s\n", command, e.what(), hint);
        return 2;
    }
    return std::nullopt;
}

UniqueFd block_into_descriptor(std::initializer_list<int> signals, int flags) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    // A signal must be blocked to be read from the descriptor; otherwise its normal action, such
    // as ending the process on SIGINT, would still happen.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return UniqueFd(::signalfd(-1, &set, flags));
}

}  // namespace velkaro::cli
