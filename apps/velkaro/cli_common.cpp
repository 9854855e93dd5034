#include "apps/velkaro/cli_common.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velkaro::cli {

namespace {

constexpr const char* ENV_TOKEN = "VELKARO_TOKEN";

bool is_operand(const std::string& arg) { return arg.empty() || arg[0] != '-' || arg == "-"; }

}  // namespace

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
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
            if (arg.rfind("-", 0) == 0) throw UsageError("opcao desconhecida: " + arg);
            throw UsageError("argumento inesperado: " + arg);
        }
        if (arg == "--" && operand) {
            only_operands = true;
            continue;
        }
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

std::string read_token(const CommonOptions& options) {
    if (options.token_file) {
        std::ifstream in(*options.token_file, std::ios::binary);
        if (!in) {
            throw UsageError("--token-file: " + std::string(std::strerror(errno)) + ": '" +
                             *options.token_file + "'");
        }
        std::ostringstream text;
        text << in.rdbuf();
        const std::string token = trim(text.str());
        if (token.empty()) throw UsageError("--token-file: o arquivo nao contem um token");
        return token;
    }
    if (const char* env = std::getenv(ENV_TOKEN)) {
        const std::string token = trim(env);
        if (token.empty()) throw UsageError(std::string(ENV_TOKEN) + " esta vazia");
        return token;
    }
    throw UsageError(
        "informe o token pela variavel de ambiente VELKARO_TOKEN ou por "
        "--token-file FILE (nunca pela linha de comando)");
}

std::optional<int> read_command_line(const char* command, const char* usage, const char* hint,
                                     const std::function<CommonOptions()>& parse,
                                     std::string& token) {
    try {
        const CommonOptions options = parse();
        if (options.help) {
            std::fputs(usage, stdout);
            return 0;
        }
        token = read_token(options);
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return UniqueFd(::signalfd(-1, &set, flags));
}

}  // namespace velkaro::cli
