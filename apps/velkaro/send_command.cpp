// `velkaro send`: the client queue run without a window.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/velkaro/cli_common.h"
#include "apps/velkaro/commands.h"
#include "client/client_state.h"
#include "client/error_advice.h"
#include "client/parallel_count.h"
#include "client/run_outcome.h"
#include "client/tls_trust.h"
#include "client/transfer_events.h"
#include "client/transfer_rate.h"
#include "client/uploader.h"
#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/display_text.h"
#include "common/failure.h"

namespace velkaro::cli {

namespace {

constexpr const char* SEND_USAGE =
    "uso: velkaro send --url URL [--chunk-mb N] [--parallel N] [--token-file FILE]\n"
    "                  [--cacert FILE] [--pin sha256//BASE64] FILE...\n"
    "\n"
    "Envia os arquivos ao servidor em URL, um apos o outro (ou varios de cada vez, com\n"
    "--parallel), retomando cada um a partir dos chunks que o servidor ja tem. O diario\n"
    "client_upload_state.json fica na pasta atual.\n"
    "Uma conexao que cai, um tempo esgotado ou um servidor ocupado (HTTP 408, 429, 502, 503,\n"
    "504) repetem a requisicao apos 0.5, 1, 2, 4 e 8 s; depois disso o envio falha.\n"
    "\n"
    "  --url URL           endereco do servidor, por exemplo http://192.168.0.10:8000 ou,\n"
    "                      com criptografia, https://192.168.0.10:8000\n"
    "  --chunk-mb N        tamanho do chunk em MiB, inteiro maior que zero (padrao 2)\n"
    "  --parallel N        requisicoes em andamento ao mesmo tempo, de 1 a 16 (padrao 1):\n"
    "                      varios arquivos pequenos e varios chunks de um arquivo grande\n"
    "  --token-file FILE   le o token deste arquivo (espacos e fim de linha sao removidos), que "
    "so\n"
    "                      o dono pode ler e alterar (chmod 600 FILE)\n"
    "  --cacert FILE       HTTPS: confia neste certificado PEM, no lugar dos do sistema\n"
    "  --pin sha256//B64   HTTPS: aceita o servidor cuja chave publica tem este SHA-256 (o pin "
    "que\n"
    "                      velkaro serve mostra ao iniciar); sozinho, substitui a verificacao do\n"
    "                      certificado e do nome, como se faz com um servidor autoassinado\n"
    "  --help              mostra esta ajuda\n"
    "\n"
    "Com https://, o certificado do servidor e sempre verificado (pelos certificados do sistema,\n"
    "por --cacert ou por --pin); uma falha encerra o envio, nunca volta para HTTP. --cacert e\n"
    "--pin exigem uma URL https://.\n"
    "\n"
    "O token vem de --token-file ou da variavel de ambiente VELKARO_TOKEN; nunca da linha de\n"
    "comando, que outros usuarios da maquina podem ler.\n"
    "Saida: 0 sucesso, 1 falha, 2 argumentos invalidos, 130 cancelado com Ctrl+C (um segundo\n"
    "Ctrl+C encerra na hora).\n";

struct SendOptions {
    CommonOptions common;
    std::string url;
    long long chunk_mb = DEFAULT_CHUNK_MB;
    int parallel = 1;
    TlsTrust tls;
    std::vector<std::string> files;
};

// The same rule as the panel's chunk field, in the command line's words.
long long parse_chunk_mb(const std::string& raw) {
    const ChunkMbText chunk = read_chunk_mb(trim(raw));
    if (chunk.problem == ChunkMbText::Problem::not_positive) {
        throw UsageError("--chunk-mb '" + raw + "': " + CHUNK_NOT_POSITIVE_MESSAGE);
    }
    if (chunk.problem == ChunkMbText::Problem::too_large) {
        throw UsageError("--chunk-mb '" + raw + "': " + std::strerror(ERANGE));
    }
    return chunk.chunk_mb;
}

int parse_parallel(const std::string& raw) {
    const int value = read_parallel(trim(raw));
    if (value == 0) {
        throw UsageError("--parallel '" + raw + "': deve ser inteiro entre 1 e " +
                         std::to_string(MAX_PARALLEL));
    }
    return value;
}

SendOptions parse_send_arguments(int argc, char** argv) {
    SendOptions options;
    bool have_url = false;
    const auto option = [&](const std::string& name, const TakeValue& take_value) {
        if (name == "--url") {
            options.url = trim(take_value());
            have_url = true;
        } else if (name == "--chunk-mb") {
            options.chunk_mb = parse_chunk_mb(take_value());
        } else if (name == "--parallel") {
            options.parallel = parse_parallel(take_value());
        } else if (name == "--cacert") {
            options.tls.ca_file = take_value();
            if (options.tls.ca_file.empty()) throw UsageError("--cacert: arquivo vazio");
        } else if (name == "--pin") {
            options.tls.pin = trim(take_value());
            if (options.tls.pin.empty()) throw UsageError("--pin: pin vazio");
        } else {
            return false;
        }
        return true;
    };
    options.common = read_options(argc, argv, option,
                                  [&](const std::string& arg) { options.files.push_back(arg); });
    if (options.common.help) return options;
    if (!have_url || options.url.empty()) throw UsageError("informe --url URL");
    if (options.files.empty()) throw UsageError("informe um ou mais arquivos");
    if (!options.tls.empty() && !is_https_url(options.url))
        throw UsageError("--cacert e --pin valem so para uma URL https://");
    try {
        check_tls_trust(options.tls);
    } catch (const Failure& e) {
        throw UsageError(e.what());
    }
    return options;
}

// Stamped log lines on stdout, flushed one by one; a progress line on stderr when it is a
// terminal, cleared before each log line and drawn again after it. Every text is printed with
// its control characters escaped: replies and file names must not drive the terminal.
class Console {
  public:
    Console()
        : bar_enabled_(::isatty(STDERR_FILENO) == 1),
          fold_chunks_(bar_enabled_ && ::isatty(STDOUT_FILENO) == 1) {}

    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        // On a terminal the row below already counts the chunks: their lines would only scroll
        // everything else away. A pipe or a file keeps every line. A chunk's event comes just
        // before the lines made from it, on the same thread, its line the first of them.
        if (fold_chunks_ && chunk_line_next_ && chunk_thread_ == std::this_thread::get_id()) {
            chunk_line_next_ = false;
            draw_bar();
            return;
        }
        clear_bar();
        // Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) on "literal" + string&&.
        std::string out = "[";
        out += now_str();
        out += "] ";
        out += printable_text(text);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        draw_bar();
    }

    void file_progress(const Progress& progress) {
        std::lock_guard<std::mutex> guard(mutex_);
        file_pct_ = clamp(progress.pct);
        file_text_ = printable_text(progress_text(progress));
        draw_bar();
    }

    // Before a chunk's bars and line: the speed over the last seconds, the time left, and the
    // line about to come, which the row already shows.
    void chunk_sent(const event::ChunkSent& sent) {
        std::lock_guard<std::mutex> guard(mutex_);
        rate_.add(sent.bytes, sent.seconds);
        if (const std::optional<double> speed = rate_.bytes_per_second()) {
            speed_text_ = rate_text(*speed, sent.queue_bytes_left);
        }
        chunk_line_next_ = true;
        chunk_thread_ = std::this_thread::get_id();
        draw_bar();
    }

    void overall_progress(const Progress& progress) {
        std::lock_guard<std::mutex> guard(mutex_);
        overall_pct_ = clamp(progress.pct);
        overall_text_ = printable_text(progress_text(progress));
        draw_bar();
    }

    void finish() {
        std::lock_guard<std::mutex> guard(mutex_);
        clear_bar();
        bar_enabled_ = false;
    }

    bool bar_enabled() const { return bar_enabled_; }

  private:
    static double clamp(double pct) { return std::clamp(pct, 0.0, 100.0); }

    static size_t terminal_width() {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        return 80;
    }

    static std::string meter(double pct) {
        constexpr int WIDTH = 10;
        const int filled = static_cast<int>(pct / 100.0 * WIDTH);
        char number[16];
        std::snprintf(number, sizeof number, "] %6.2f%%", pct);
        std::string out = "[";
        out.append(static_cast<size_t>(filled), '#');
        out.append(static_cast<size_t>(WIDTH - filled), '.');
        return out + number;
    }

    void clear_bar() {
        if (!bar_enabled_ || drawn_.empty()) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_.clear();
    }

    void draw_bar() {
        if (!bar_enabled_ || (file_text_.empty() && overall_text_.empty())) return;
        // Both bars of the panel on one row: the current file, then the whole queue.
        std::string bar =
            meter(file_pct_) + " " + file_text_ + " | " + meter(overall_pct_) + " " + overall_text_;
        if (!speed_text_.empty()) bar += " | " + speed_text_;
        // One terminal row at most, cut on a character boundary, so "\r" can redraw it.
        const size_t width = terminal_width() - 1;
        size_t columns = 0;
        size_t cut = 0;
        for (; cut < bar.size(); ++cut) {
            const auto byte = static_cast<unsigned char>(bar[cut]);
            if ((byte & 0xC0) == 0x80) continue;
            if (columns == width) break;
            ++columns;
        }
        bar.resize(cut);
        if (bar == drawn_) return;
        std::fputs(("\r\033[K" + bar).c_str(), stderr);
        std::fflush(stderr);
        drawn_ = bar;
    }

    std::mutex mutex_;
    bool bar_enabled_;
    double file_pct_ = 0;
    double overall_pct_ = 0;
    std::string file_text_;
    std::string overall_text_;
    std::string drawn_;
    bool fold_chunks_;
    bool chunk_line_next_ = false;
    std::thread::id chunk_thread_;  // the run's thread that told the chunk, and so its line
    TransferRate rate_;
    std::string speed_text_;
};

}  // namespace

int run_send(int argc, char** argv) {
    SendOptions options;
    std::string token;
    const auto parse = [&] {
        options = parse_send_arguments(argc, argv);
        return options.common;
    };
    if (const auto done = read_command_line("send", SEND_USAGE, "", parse, token)) return *done;

    // SIGINT is taken as a readable event on this thread; the worker never sees it.
    const UniqueFd signals = block_into_descriptor({SIGINT}, SFD_CLOEXEC);
    const UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !done) {
        std::fprintf(stderr, "velkaro send: %s\n", std::strerror(errno));
        return 1;
    }

    Console console;
    ClientStateManager journal(CLIENT_STATE_FILE);
    console.line("Iniciando fila com " + std::to_string(options.files.size()) + " arquivo(s).");

    std::optional<MultiFileUploader> uploader;
    std::optional<RunOutcome> outcome;
    try {
        uploader.emplace(
            options.url, token, options.chunk_mb, journal,
            [&console](const std::string& msg) { console.line(msg); },
            [&console](const Progress& p) { console.file_progress(p); },
            [&console](const Progress& p) { console.overall_progress(p); });
        uploader->set_tls_trust(options.tls);
        uploader->set_parallel(options.parallel);
        uploader->set_event_callback([&console](const TransferEvent& e) {
            if (const auto* sent = std::get_if<event::ChunkSent>(&e)) console.chunk_sent(*sent);
        });
    } catch (const std::exception& e) {
        outcome = RunOutcome{RunOutcome::Kind::failed, e.what(), failure_kind(e)};
    }

    if (!outcome) {
        std::thread worker([&] {
            outcome = run_queue(*uploader, options.files);
            const std::uint64_t one = 1;
            while (::write(done.get(), &one, sizeof one) < 0 && errno == EINTR) {
            }
        });

        int interrupts = 0;
        for (;;) {
            pollfd fds[2] = {{done.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;  // cannot wait for signals any more; just wait for the worker
            }
            if (fds[0].revents & POLLIN) break;
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
                if (++interrupts == 1) {
                    uploader->cancel();
                    console.line("Cancelamento solicitado.");
                } else {
                    if (console.bar_enabled()) {
                        const char clear[] = "\r\033[K";
                        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, clear, 4);
                    }
                    std::fflush(stdout);
                    std::_Exit(130);
                }
            }
        }
        worker.join();
    }
    // SIGINT stays blocked: the run is over, and a late one must not turn a result into a kill.

    if (outcome->kind == RunOutcome::Kind::failed) {
        // What to do about it first, in the same words as the windows; the technical text last.
        const std::string advice = error_advice(outcome->failure);
        if (!advice.empty()) console.line(advice);
    }
    if (outcome->kind != RunOutcome::Kind::success) console.line(outcome->closing_line());
    console.finish();
    switch (outcome->kind) {
        case RunOutcome::Kind::success:
            return 0;
        case RunOutcome::Kind::cancelled:
        case RunOutcome::Kind::paused:  // the command line never pauses; stopped all the same
            return 130;
        case RunOutcome::Kind::failed:
            break;
    }
    return 1;
}

}  // namespace velkaro::cli
