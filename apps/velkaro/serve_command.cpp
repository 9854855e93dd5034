// `velkaro serve`: the receiving server without a window.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/velkaro/cli_common.h"
#include "apps/velkaro/commands.h"
#include "common/constants.h"
#include "common/failure.h"
#include "s3/credentials.h"
#include "server/destination/bucket_destination.h"
#include "server/embedded_server.h"
#include "server/names.h"
#include "server/port_rule.h"
#include "server/server_state.h"

namespace velkaro::cli {

namespace {

constexpr const char* SERVE_USAGE =
    "uso: velkaro serve [--host H] [--port P] [--dir BASE] [--token-file FILE]\n"
    "                   [--tls-cert FILE --tls-key FILE] [--group-read]\n"
    "                   [--expire-after T] [--max-upload-size N]\n"
    "                   [--store s3://BUCKET[/PREFIXO] --s3-endpoint URL [--s3-region REGIAO]\n"
    "                    [--s3-cacert FILE] [--s3-credentials FILE]] [--unicode-names]\n"
    "\n"
    "Recebe uploads como a aba \"Servidor\", sem janela, e mostra cada linha do log do servidor.\n"
    "Os arquivos prontos ficam em BASE/final/AAAA/MM/DD/, os incompletos em BASE/temp/.\n"
    "\n"
    "  --host H            endereco em que escutar (padrao 0.0.0.0, todas as interfaces)\n"
    "  --port P            porta, de 0 a 65535 (padrao 8000; 0 escolhe uma porta livre)\n"
    "  --dir BASE          pasta base (padrao ./ostrivel_data)\n"
    "  --token-file FILE   le o token deste arquivo (espacos e fim de linha sao removidos), que "
    "so\n"
    "                      o dono pode ler e alterar (chmod 600 FILE)\n"
    "  --tls-cert FILE     certificado PEM; com --tls-key, serve HTTPS em vez de HTTP\n"
    "  --tls-key FILE      chave privada PEM do certificado, sem senha\n"
    "  --store s3://BUCKET[/PREFIXO]\n"
    "                      guarda os arquivos prontos como objetos PREFIXO/AAAA/MM/DD/NOME\n"
    "                      num bucket S3 em vez de BASE/final/ (os chunks ficam em BASE/temp/)\n"
    "  --s3-endpoint URL   endereco do armazenamento S3 (http:// ou https://), obrigatorio\n"
    "                      com --store; pedidos no estilo de caminho (URL/BUCKET/CHAVE)\n"
    "  --s3-region REGIAO  regiao das assinaturas (padrao us-east-1)\n"
    "  --s3-cacert FILE    certificado confiavel para um endpoint https (padrao: os do sistema)\n"
    "  --s3-credentials FILE\n"
    "                      le AWS_ACCESS_KEY_ID=... e AWS_SECRET_ACCESS_KEY=... deste arquivo,\n"
    "                      que so o dono pode ler (chmod 600 FILE); sem ele, das variaveis de\n"
    "                      ambiente de mesmo nome\n"
    "  --group-read        o grupo do servidor pode ler os arquivos prontos (pastas 0750,\n"
    "                      arquivos 0640); sem ela, tudo o que o servidor cria e so do seu\n"
    "                      usuario (pastas 0700, arquivos 0600)\n"
    "  --expire-after T    remove um upload incompleto sem chunk novo ha T (padrao 7d; use\n"
    "                      s, m, h ou d, por exemplo 36h; 0 nunca remove), ao iniciar e a\n"
    "                      cada hora\n"
    "  --max-upload-size N recusa (413) uploads maiores que N bytes (aceita K, M, G e T,\n"
    "                      em potencias de 1024; padrao: sem limite)\n"
    "  --unicode-names     mantem acentos nos nomes: letras, digitos e marcas de qualquer\n"
    "                      escrita ficam (em NFC); sem esta opcao, so letras e digitos ASCII\n"
    "  --help              mostra esta ajuda\n"
    "\n"
    "HTTPS: crie um certificado autoassinado para o endereco da maquina, por exemplo\n"
    "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \\\n"
    "    -subj /CN=receptor -addext subjectAltName=IP:192.168.0.10 \\\n"
    "    -keyout chave.pem -out cert.pem\n"
    "e inicie com --tls-cert cert.pem --tls-key chave.pem. Ao iniciar, o servidor mostra o pin\n"
    "da sua chave publica (sha256//...); quem envia confia nele com\n"
    "velkaro send --pin sha256//... (ou com --cacert cert.pem).\n"
    "\n"
    "O token vem de --token-file ou da variavel de ambiente VELKARO_TOKEN; nunca da linha de\n"
    "comando, que outros usuarios da maquina podem ler. O token padrao do programa, que qualquer\n"
    "copia conhece, nao e aceito.\n"
    "Para com Ctrl+C ou SIGTERM. Saida: 0 parado normalmente, 1 falha ao iniciar, 2 argumentos\n"
    "invalidos.\n";

// Compared with the token's size in bytes, so an accented letter in UTF-8 counts as two. The
// suggested `openssl rand -hex 16` gives 32 characters, twice the minimum.
constexpr size_t MIN_SERVE_TOKEN_CHARS = 16;

// An empty string in the TLS, store and S3 members means "not given". The parser refuses an
// explicit empty value for them, so the two cases cannot be confused later.
struct ServeOptions {
    CommonOptions common;
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
    std::string base_dir = (APP_DIR / "ostrivel_data").string();
    std::string tls_cert;
    std::string tls_key;
    std::string store;
    std::string s3_endpoint;
    std::string s3_region = "us-east-1";
    std::string s3_cacert;
    // Without a value, the credentials come from the environment variables instead of a file. An
    // empty path is refused while parsing.
    std::optional<std::string> s3_credentials;
    bool group_read = false;
    std::chrono::seconds expire_after = ServerState::DEFAULT_EXPIRE_AFTER;
    // Zero stands for no limit. parse_size refuses 0, so a typed value cannot switch the limit off
    // by accident.
    std::int64_t max_upload_size = 0;
    bool unicode_names = false;
};

// "36h", "7d", "90m", "45s" or plain seconds.
std::chrono::seconds parse_age(const std::string& text) {
    static const std::pair<char, std::int64_t> units[] = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::string digits = text;
    std::int64_t unit = 1;
    // At most one suffix is taken off. Without the break, "5ms" would lose its s and then its m,
    // and pass as five minutes.
    for (const auto& [suffix, seconds] : units) {
        if (!digits.empty() && digits.back() == suffix) {
            digits.pop_back();
            unit = seconds;
            break;
        }
    }
    // Signs are refused here, before parse_decimal sees the text, so "+5" and "-0" both fail. The
    // empty test covers an empty argument as well as a lone "h", which has nothing left once its
    // suffix is gone.
    const auto value = digits.empty() || digits[0] == '+' || digits[0] == '-'
                           ? std::nullopt
                           : parse_decimal(digits);
    // The extra division by 1000 leaves room to express the age in milliseconds without overflow.
    // With d the largest count accepted is 106751991167. Zero passes, since it asks for uploads
    // never to be removed.
    if (!value || *value < 0 || *value > INT64_MAX / unit / 1000)
        throw UsageError("--expire-after: tempo invalido: '" + text +
                         "' (use por exemplo 7d, 36h, 90m ou 0)");
    // "36h" arrives here as 36 and 3600, giving 129600 seconds. A number without a suffix keeps
    // unit 1.
    return std::chrono::seconds(*value * unit);
}

// Bytes, with an optional K, M, G or T (powers of 1024).
std::int64_t parse_size(const std::string& text) {
    // The second member is a count of bits to shift, not a factor: each step of 1024 is 10 bits.
    static const std::pair<char, int> units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    std::string digits = text;
    int shift = 0;
    for (const auto& [suffix, bits] : units) {
        // In ASCII a lower-case letter is its capital plus 32, so 'k' (107) matches 'K' (75) and
        // "500m" means the same as "500M".
        if (!digits.empty() && (digits.back() == suffix || digits.back() == suffix + 32)) {
            digits.pop_back();
            shift = bits;
            break;
        }
    }
    const auto value = digits.empty() || digits[0] == '+' || digits[0] == '-'
                           ? std::nullopt
                           : parse_decimal(digits);
    // INT64_MAX >> shift is the largest number that can be shifted back without overflow, for
    // example 8388607 with T. Zero is refused because the stored value 0 already means no limit.
    if (!value || *value <= 0 || *value > (INT64_MAX >> shift))
        throw UsageError("--max-upload-size: tamanho invalido: '" + text +
                         "' (use por exemplo 500M ou 20G)");
    // "20G" becomes 20 << 30, which is 21474836480 bytes.
    return *value << shift;
}

// The range is checked on the number as parsed, before the cast to int, so a huge value is
// reported instead of being narrowed into some other port.
int parse_port(const std::string& text) {
    const auto value = parse_decimal(text);
    if (!value || !is_port_or_any(*value))
        throw UsageError("--port: porta invalida: '" + text + "' (use um numero de 0 a 65535)");
    return static_cast<int>(*value);
}

// Works in two passes: read_options hands over the options one by one and each value is checked
// alone, then the rules between options are checked once all are known. This way the order on the
// command line does not matter.
ServeOptions parse_serve_arguments(int argc, char** argv) {
    ServeOptions options;
    // Returning false says that the name is not one of this command's own. take_value is called
    // only in the branches of options that have a value; calling it for a plain switch such as
    // --group-read would ask for a value the switch does not have.
    const auto option = [&](const std::string& name, const TakeValue& take_value) {
        if (name == "--host") {
            options.host = take_value();
            if (options.host.empty()) throw UsageError("--host: endereco vazio");
        } else if (name == "--unicode-names") {
            options.unicode_names = true;
        } else if (name == "--port") {
            options.port = parse_port(take_value());
        } else if (name == "--dir") {
            options.base_dir = take_value();
            if (options.base_dir.empty()) throw UsageError("--dir: pasta vazia");
        } else if (name == "--tls-cert") {
            options.tls_cert = take_value();
            if (options.tls_cert.empty()) throw UsageError("--tls-cert: arquivo vazio");
        } else if (name == "--tls-key") {
            options.tls_key = take_value();
            if (options.tls_key.empty()) throw UsageError("--tls-key: arquivo vazio");
        } else if (name == "--store") {
            options.store = take_value();
            if (options.store.empty()) throw UsageError("--store: destino vazio");
        } else if (name == "--s3-endpoint") {
            options.s3_endpoint = take_value();
            // rfind with position 0 tests only the start of the text. The comparison is
            // case-sensitive, and an empty value fails it too, so no separate check for empty is
            // needed.
            if (options.s3_endpoint.rfind("http://", 0) != 0 &&
                options.s3_endpoint.rfind("https://", 0) != 0)
                throw UsageError("--s3-endpoint: use um endereco http:// ou https://: '" +
                                 options.s3_endpoint + "'");
        } else if (name == "--s3-region") {
            options.s3_region = take_value();
            if (options.s3_region.empty()) throw UsageError("--s3-region: regiao vazia");
        } else if (name == "--s3-cacert") {
            options.s3_cacert = take_value();
            if (options.s3_cacert.empty()) throw UsageError("--s3-cacert: arquivo vazio");
        } else if (name == "--group-read") {
            options.group_read = true;
        } else if (name == "--expire-after") {
            options.expire_after = parse_age(take_value());
        } else if (name == "--max-upload-size") {
            options.max_upload_size = parse_size(take_value());
        } else if (name == "--s3-credentials") {
            options.s3_credentials = take_value();
            if (options.s3_credentials->empty())
                throw UsageError("--s3-credentials: arquivo vazio");
        } else {
            return false;
        }
        return true;
    };
    options.common = read_options(argc, argv, option);
    // The two emptiness tests differ exactly when one of the pair was given without the other.
    // With --help the rules between options are skipped, so help can be shown for an incomplete
    // command line.
    if (!options.common.help && options.tls_cert.empty() != options.tls_key.empty())
        throw UsageError("--tls-cert e --tls-key vao juntos (sem os dois, o servidor usa HTTP)");
    if (!options.common.help) {
        // The region has a default instead of an empty state, so it counts as given only when it
        // differs from us-east-1.
        const bool s3_options = !options.s3_endpoint.empty() || !options.s3_cacert.empty() ||
                                options.s3_credentials || options.s3_region != "us-east-1";
        if (options.store.empty() && s3_options)
            throw UsageError("as opcoes --s3-* valem so com --store s3://BUCKET");
        if (!options.store.empty() && options.s3_endpoint.empty())
            throw UsageError("--store precisa de --s3-endpoint URL");
        // Depends on the checks above: a certificate given without --store has already been
        // refused, and with --store the endpoint is known to be present.
        if (!options.s3_cacert.empty() && options.s3_endpoint.rfind("https://", 0) != 0)
            throw UsageError("--s3-cacert vale so com um --s3-endpoint https://");
    }
    return options;
}

// Flushed after every line because stdout is usually buffered in blocks when it goes to a pipe or
// a file, and because stop_within may end the process with _Exit, which need not write out what is
// still buffered.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Takes what is queued now and returns at the first empty pop, without waiting for more.
void print_queued() {
    while (auto line = SERVER_STATE.log_queue.try_pop()) print_line(*line);
}

// How long a stop waits for requests in progress (the whole stop stays within a second).
constexpr std::chrono::milliseconds STOP_LIMIT{800};

// Stops the server, waiting at most `limit` for the requests in progress; a finalisation still
// running then is cut off where it stands, as by a kill: it never leaves a half-made file, and
// the next start finishes or undoes it.
void stop_within(EmbeddedHttpServer& server, std::chrono::milliseconds limit) {
    // The helper thread uses these locals by reference, so this function must not return while it
    // runs. Either it is joined below or the whole process ends.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::thread stopper([&] {
        // Called without holding the mutex; otherwise the waiting side could not take the lock
        // back when its time runs out, and the limit would have no effect.
        server.stop();
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so a stop that finished before this wait began
        // is noticed even though its notification has already passed.
        if (!changed.wait_for(lock, limit, [&] { return stopped; })) {
            print_queued();
            // The cut-off stop is announced from here because server.stop() has not returned. The
            // queue is emptied before and after, so earlier lines come out first.
            SERVER_STATE.tell(server_events::Stopped{});
            print_queued();
            // Ends the process without running static destructors or exit handlers, which could
            // destroy state that the server's threads still use. The status is 0, the same as for
            // a stop that finished in time.
            std::_Exit(0);
        }
    }
    stopper.join();
    print_queued();
}

}  // namespace

// Returns 2 for a bad command line, token or store setting, 1 when the signals or the server
// cannot be set up, and 0 after a requested stop. Everything that can be refused with 2 is checked
// before the server object exists.
int run_serve(int argc, char** argv) {
    ServeOptions options;
    std::string token;
    // Fills `options` as a side effect and returns only the common part, which is what
    // read_command_line works with.
    const auto parse = [&] {
        options = parse_serve_arguments(argc, argv);
        return options.common;
    };
    // A server guarded by the token every copy of the program knows is open to anyone.
    if (const auto done = read_command_line("serve", SERVE_USAGE, " (use --help)", parse, token,
                                            TokenRule::not_the_default))
        return *done;
    // A short token falls to guessing, held back or not.
    if (token.size() < MIN_SERVE_TOKEN_CHARS) {
        std::fprintf(stderr,
                     "velkaro serve: o token tem %zu caracteres; use um token de pelo menos %zu "
                     "caracteres (por exemplo: openssl rand -hex 16) (use --help)\n",
                     token.size(), MIN_SERVE_TOKEN_CHARS);
        return 2;
    }

    // Blocked before the server's threads exist, so they inherit the mask and the signals are
    // read here, on this thread, as readable events. A shell starts background jobs with SIGINT
    // ignored, and a system may discard an ignored signal even while it is blocked: with the
    // default disposition it always stays pending for the read.
    UniqueFd signals = block_into_descriptor({SIGINT, SIGTERM}, SFD_CLOEXEC | SFD_NONBLOCK);
    // Saved at once, because the signal calls below may overwrite errno before it is reported.
    const int signal_error = errno;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    if (!signals) {
        std::fprintf(stderr, "velkaro serve: %s\n", std::strerror(signal_error));
        return 1;
    }

    // Stays null without --store, and set_destination is then not called.
    std::unique_ptr<BucketDestination> bucket;
    if (!options.store.empty()) {
        try {
            BucketConfig config;
            config.location = s3::parse_location(options.store);
            const s3::Credentials credentials = s3::read_credentials(options.s3_credentials);
            config.settings.endpoint = options.s3_endpoint;
            config.settings.region = options.s3_region;
            config.settings.cacert = options.s3_cacert;
            config.settings.access_key = credentials.access_key;
            config.settings.secret_key = credentials.secret_key;
            bucket = std::make_unique<BucketDestination>(std::move(config));
        } catch (const Failure& e) {
            std::fprintf(stderr, "velkaro serve: %s (use --help)\n", e.what());
            return 2;
        }
    }

    // These settings live in the shared SERVER_STATE, not in the server object. They are set
    // before start(), so the server's first work, including the removal of old uploads, already
    // follows them.
    SERVER_STATE.set_group_read(options.group_read);
    SERVER_STATE.set_expire_after(options.expire_after);
    SERVER_STATE.set_max_upload_size(options.max_upload_size);
    SERVER_STATE.set_name_rule(options.unicode_names ? NameRule::unicode : NameRule::ascii);
    EmbeddedHttpServer server(options.host, options.port, options.base_dir, token,
                              TlsFiles{options.tls_cert, options.tls_key});
    if (bucket) server.set_destination(std::move(bucket));
    try {
        server.start();
    } catch (const std::exception& e) {
        // Lines logged before the failure are printed first, since the loop that normally prints
        // them is never reached.
        print_queued();
        std::fprintf(stderr, "velkaro serve: %s\n", e.what());
        return 1;
    }

    // The signal is looked for after every line as well: under steady traffic the log is never
    // quiet for long.
    for (;;) {
        // The 50 ms wait sets how late a signal can be noticed while the log is quiet. A line that
        // arrives sooner ends the wait early.
        if (auto line = SERVER_STATE.log_queue.wait_pop(std::chrono::milliseconds(50)))
            print_line(*line);
        // A zero timeout only looks. The signal is left unread and both signals stay blocked, so a
        // second Ctrl+C does not interrupt the stop that follows.
        pollfd pfd{signals.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) break;
    }
    // In a quiet log, up to 50 ms to notice the signal plus the 800 ms limit gives about 850 ms,
    // which is how the stop keeps within a second. Raising either wait uses up that margin.
    stop_within(server, STOP_LIMIT);
    return 0;
}

}  // namespace velkaro::cli
