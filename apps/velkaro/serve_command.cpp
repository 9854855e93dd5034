// `velkaro serve`: the receiving server without a window.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "apps/velkaro/commands.h"
#include "common/constants.h"
#include "common/failure.h"
#include "server/embedded_server.h"
#include "server/names.h"
#include "server/server_state.h"

namespace velkaro::cli {

namespace {

constexpr const char* SERVE_USAGE =
    "uso: velkaro serve [--host H] [--port P] [--dir BASE] [--token-file FILE]\n"
    "\n"
    "Recebe uploads como a aba \"Servidor\", sem janela, e mostra cada linha do log do servidor.\n"
    "Os arquivos prontos ficam em BASE/final/AAAA/MM/DD/, os incompletos em BASE/temp/.\n"
    "\n"
    "  --host H            endereco em que escutar (padrao 0.0.0.0, todas as interfaces)\n"
    "  --port P            porta, de 0 a 65535 (padrao 8000; 0 escolhe uma porta livre)\n"
    "  --dir BASE          pasta base (padrao ./ostrivel_data)\n"
    "  --token-file FILE   le o token deste arquivo (espacos e fim de linha sao removidos)\n"
    "  --help              mostra esta ajuda\n"
    "\n"
    "O token vem de --token-file ou da variavel de ambiente VELKARO_TOKEN; nunca da linha de\n"
    "comando, que outros usuarios da maquina podem ler.\n"
    "Para com Ctrl+C ou SIGTERM. Saida: 0 parado normalmente, 1 falha ao iniciar, 2 argumentos\n"
    "invalidos.\n";

constexpr const char* ENV_TOKEN = "VELKARO_TOKEN";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ServeOptions {
    bool help = false;
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
    std::string base_dir = (APP_DIR / "ostrivel_data").string();
    std::optional<std::string> token_file;
};

int parse_port(const std::string& text) {
    const auto value = parse_decimal(text);
    if (!value || *value < 0 || *value > 65535)
        throw UsageError("--port: porta invalida: '" + text + "' (use um numero de 0 a 65535)");
    return static_cast<int>(*value);
}

ServeOptions parse_arguments(int argc, char** argv) {
    ServeOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= argc) throw UsageError(name + " precisa de um valor");
            return argv[++i];
        };
        if (name == "--host") {
            options.host = take_value();
            if (options.host.empty()) throw UsageError("--host: endereco vazio");
        } else if (name == "--port") {
            options.port = parse_port(take_value());
        } else if (name == "--dir") {
            options.base_dir = take_value();
            if (options.base_dir.empty()) throw UsageError("--dir: pasta vazia");
        } else if (name == "--token-file") {
            options.token_file = take_value();
        } else if (name == "--token") {
            throw UsageError(
                "--token nao e aceito: outros usuarios podem ler a linha de comando; use a "
                "variavel VELKARO_TOKEN ou --token-file FILE");
        } else if (arg.rfind("-", 0) == 0) {
            throw UsageError("opcao desconhecida: " + arg);
        } else {
            throw UsageError("argumento inesperado: " + arg);
        }
    }
    return options;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string read_token(const ServeOptions& options) {
    if (options.token_file) {
        std::ifstream in(*options.token_file, std::ios::binary);
        if (!in) {
            throw UsageError("--token-file: " + std::string(std::strerror(errno)) + ": '" + *options.token_file +
                             "'");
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
        "informe o token pela variavel de ambiente VELKARO_TOKEN ou por --token-file FILE (nunca pela "
        "linha de comando)");
}

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_queued() {
    while (auto line = SERVER_STATE.log_queue.try_pop()) print_line(*line);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int run_serve(int argc, char** argv) {
    ServeOptions options;
    std::string token;
    try {
        options = parse_arguments(argc, argv);
        if (options.help) {
            std::fputs(SERVE_USAGE, stdout);
            return 0;
        }
        token = read_token(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velkaro serve: %s (use --help)\n", e.what());
        return 2;
    }

    // Blocked before the server's threads exist, so they inherit the mask and the signals are
    // read here, on this thread, as readable events. A shell starts background jobs with SIGINT
    // ignored, and a system may discard an ignored signal even while it is blocked: with the
    // default disposition it always stays pending for the read.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    Fd signals{::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK)};
    if (signals.fd < 0) {
        std::fprintf(stderr, "velkaro serve: %s\n", std::strerror(errno));
        return 1;
    }

    EmbeddedHttpServer server(options.host, options.port, options.base_dir, token);
    try {
        server.start();
    } catch (const std::exception& e) {
        print_queued();
        std::fprintf(stderr, "velkaro serve: %s\n", e.what());
        return 1;
    }

    for (;;) {
        if (auto line = SERVER_STATE.log_queue.wait_pop(std::chrono::milliseconds(100))) {
            print_line(*line);
            continue;
        }
        pollfd pfd{signals.fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) break;
    }
    server.stop();
    print_queued();
    return 0;
}

}  // namespace velkaro::cli
