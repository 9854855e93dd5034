// `velkaro send` as a separate process against a real server on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/error_advice.h"
#include "client/http_session.h"
#include "client/protocol_client.h"
#include "common/chunk_size.h"
#include "common/json_file.h"
#include "common/sha256.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// A running `velkaro send`: stdout is read line by line through a pipe, stderr goes to a file.
class SendProcess {
  public:
    // Starts the program at once in `cwd`, where relative file arguments and its journal are
    // looked up. `token_env` is the token to pass in the environment, or nothing to run without
    // one.
    SendProcess(const std::vector<std::string>& args, const fs::path& cwd,
                const std::optional<std::string>& token_env)
        : stderr_file_(cwd / "stderr.txt") {
        std::vector<std::string> argv_text = {VELKARO_BINARY, "send"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const std::vector<std::string> env_text = testing::env_with_token(token_env);
        // The text vectors stay in scope until after the spawn, for the char* lists built from
        // them.
        std::vector<char*> argv = testing::spawn_list(argv_text);
        std::vector<char*> envp = testing::spawn_list(env_text);

        int out[2];
        // With O_CLOEXEC neither pipe end stays open in a started program. The copy made onto
        // stdout below does not carry the flag and so survives the exec.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // A file needs no reader, so a long stderr cannot block the program while just stdout is
        // being read. The actions run in the order added, so this path is opened before the change
        // of directory.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The write end has just been closed here, which leaves the child as its holder: read()
        // then reports the end of stdout once the child is gone.
        out_fd_ = out[0];
        // posix_spawn returns the error number instead of setting errno, so the text is made from
        // rc.
        if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    }

    ~SendProcess() {
        // finish() sets pid_ to -1 once the child is reaped. The test is essential, since kill()
        // with -1 signals every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_fd_);
    }

    // The next stdout line, or nothing at its end.
    std::optional<std::string> next_line() {
        size_t nl;
        // One read may bring part of a line or several lines, so reading goes on just until the
        // buffer holds a newline. What follows it is kept for the next call.
        while ((nl = buffer_.find('\n')) == std::string::npos) {
            char buf[4096];
            const ssize_t n = ::read(out_fd_, buf, sizeof buf);
            // The end of stdout and a read error are treated alike. Text left without a newline is
            // handed out once as a last line, and the next call returns nothing.
            if (n <= 0) {
                if (buffer_.empty()) return std::nullopt;
                std::string rest = std::move(buffer_);
                // A moved-from string has no guaranteed content, so it is cleared for the next
                // call to find it empty.
                buffer_.clear();
                lines_.push_back(rest);
                return rest;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Every line handed out is also kept, so lines() and texts() include what a test read or
        // skipped before finish().
        lines_.push_back(line);
        return line;
    }

    // Reads on until a line ends with `text`; false if stdout ended first.
    bool wait_for_line(const std::string& text) {
        while (auto line = next_line()) {
            // Compares the end of the line because its start is a time stamp that differs from run
            // to run. The size test keeps the subtraction from wrapping on shorter lines.
            if (line->size() >= text.size() &&
                line->compare(line->size() - text.size(), text.size(), text) == 0) {
                return true;
            }
        }
        return false;
    }

    // Call this and kill_now() before finish(): after it pid_ is -1, which kill() takes as a
    // broadcast.
    void interrupt() { ::kill(pid_, SIGINT); }
    void kill_now() { ::kill(pid_, SIGKILL); }

    // Reads stdout to its end and returns the exit code.
    int finish() {
        // Reading to the end has to come before the wait, since a child blocked on a full pipe
        // would not exit and waitpid would not return.
        while (next_line()) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A death by signal is given as a shell gives it, 128 plus the signal number: 137 for
        // SIGKILL, which is 9.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::vector<std::string>& lines() const { return lines_; }
    std::string err() const { return read_file(stderr_file_); }

    // stdout lines without their "[dd/mm/YYYY HH:MM:SS] " stamp; every line must carry one.
    std::vector<std::string> texts() const {
        // A 0 stands for any digit, and the other characters must match as they are. The stamp is
        // 22 characters long, so a shorter line counts as unstamped.
        const std::string pattern = "[00/00/0000 00:00:00] ";
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            bool stamped = line.size() >= pattern.size();
            for (size_t i = 0; stamped && i < pattern.size(); ++i) {
                stamped = pattern[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i]))
                                            : line[i] == pattern[i];
            }
            // The prefix makes a line without a stamp differ from the text a test expects, and
            // shows the reason in the failure message.
            out.push_back(stamped ? line.substr(pattern.size()) : "UNSTAMPED: " + line);
        }
        return out;
    }

  private:
    fs::path stderr_file_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// Compares whole lines, so with texts() the time stamp is already gone and no part of a longer
// line counts as a match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test has its own folder and server, so neither a journal nor an uploaded file carries over
// from one test to the next.
class SendCommandTest : public ::testing::Test {
  protected:
    // The seed is fixed, so two files of the same size made here have the same content.
    fs::path make_file(const std::string& name, size_t size) {
        const fs::path path = work_ / name;
        write_file(path, testing::pattern_bytes(size, 5));
        return path;
    }

    Json journal() { return load_json_file(work_ / "client_upload_state.json", nullptr); }

    // Finds the record by computing the upload ID again from the path and the content, so the file
    // must still be there unchanged. A missing record comes back as null, which fails the
    // comparisons instead of throwing.
    Json record_of(const fs::path& path) {
        return journal()["uploads"][stable_upload_id(path, compute_sha256(path))];
    }

    TempDir work_;
    TestServer server_;
};

TEST_F(SendCommandTest, UploadsAndExitsZeroWithTokenFromEnvironmentOrFile) {
    // The line break after the token is deliberate: the upload succeeds only if it is not sent as
    // part of the token.
    write_file(work_ / "token.txt", server_.token() + "\n");
    fs::permissions(work_ / "token.txt", fs::perms::owner_read | fs::perms::owner_write);
    // One file per case: a file already on the server would not be sent again.
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> extra;
        std::optional<std::string> env;
    };
    const std::vector<Case> cases = {
        {"environment", "a.bin", {}, server_.token()},
        {"token file", "b.bin", {"--token-file", (work_ / "token.txt").string()}, std::nullopt},
        {"four transfers at once", "c.bin", {"--parallel", "4"}, server_.token()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 MiB + 7 bytes at 1 MiB per chunk makes three chunks, the last of 7 bytes. That is
        // where the 3/3 below comes from.
        const fs::path a = make_file(c.file, 2 * MIB + 7);
        std::vector<std::string> args = {"--url", server_.url(), "--chunk-mb", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(c.file);  // relative to the working directory
        SendProcess send(args, work_.path(), c.env);
        EXPECT_EQ(send.finish(), 0) << send.err();
        const auto texts = send.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "Iniciando fila com 1 arquivo(s).");
        EXPECT_TRUE(contains(texts, std::string(c.file) + ": chunk 3/3 enviado"));
        EXPECT_EQ(texts.back(), "Fila concluida com sucesso.");
        EXPECT_EQ(send.err(), "");  // no progress bar when stderr is no terminal

        // The program was given a relative name and the record is looked up by the full path, so
        // both have to lead to the same upload ID.
        const Json rec = record_of(a);
        EXPECT_EQ(rec["status"], "concluido");
        // The server runs on this machine, so the path it reported can be opened and compared byte
        // for byte.
        EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(a));
    }
}

// On a terminal the per-chunk lines are folded into the progress row, which shows speed and
// time left; every other line is still printed.
TEST_F(SendCommandTest, OnATerminalChunkLinesFoldIntoTheProgressRow) {
    make_file("a.bin", 3 * MIB);
    // A pseudo-terminal is used because a pipe or a file would not count as a terminal. The test
    // reads at the master end what the program writes to the slave end.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The slave end has to be granted and unlocked before anything can open it, so both calls come
    // ahead of the spawn.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
    const std::string slave_name = ::ptsname(master);
    winsize wide{};
    // Wide enough for the row with its name, count, speed and time left to be searched for as
    // whole texts. The size is set before the spawn, so the program never sees another one.
    wide.ws_col = 220;
    wide.ws_row = 40;
    ::ioctl(master, TIOCSWINSZ, &wide);

    std::vector<std::string> argv_text = {VELKARO_BINARY, "send", "--url", server_.url(),
                                          "--chunk-mb",   "1",    "a.bin"};
    const std::vector<std::string> env_text = testing::env_with_token(server_.token());
    std::vector<char*> argv = testing::spawn_list(argv_text);
    std::vector<char*> envp = testing::spawn_list(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, slave_name.c_str(), O_RDWR, 0);
    // stderr goes to the same terminal, so printed lines and the progress row arrive mixed in
    // `screen`, as an operator would see them.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, work_.path().c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    // Kept open here so the terminal outlives the program and its last bytes can be read.
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int status = 0;
    std::string screen;
    // The terminal has to be emptied while the program runs, or a full buffer would block it. The
    // exit is looked at only after 200 ms without output, so what was written last is read before
    // the loop ends.
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ::close(slave);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // The wording tells the two apart: "chunk 3/3 enviado" belongs to the printed line, "enviado
    // 3/3" to the progress row looked for below.
    EXPECT_EQ(screen.find("chunk 1/3 enviado"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("chunk 3/3 enviado"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Upload concluido: a.bin"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Fila concluida com sucesso."), std::string::npos) << screen;
    EXPECT_NE(screen.find("a.bin: enviado 3/3"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Velocidade: "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" | Restante: "), std::string::npos) << screen;
}

TEST_F(SendCommandTest, BadArgumentsExitTwoWithOneLine) {
    // The file exists, so the cases that name it fail because of their options and not for want of
    // a file.
    const fs::path a = make_file("a.bin", 10);
    const std::string url = server_.url();
    // Both sides of the limits are tried: 0 and 17 transfers, chunk sizes of zero, below zero,
    // with a fraction, and one of twenty digits that no 64-bit integer holds.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.bin"},
        {"--url"},
        {"--url", url},
        {"--url", "  ", "a.bin"},
        {"--url", url, "--chunk-mb", "0", "a.bin"},
        {"--url", url, "--chunk-mb", "-1", "a.bin"},
        {"--url", url, "--chunk-mb", "1.5", "a.bin"},
        {"--url", url, "--chunk-mb", "abc", "a.bin"},
        {"--url", url, "--chunk-mb", "99999999999999999999", "a.bin"},
        {"--url", url, "--parallel", "0", "a.bin"},
        {"--url", url, "--parallel", "17", "a.bin"},
        {"--url", url, "--parallel", "dois", "a.bin"},
        {"--url", url, "--parallel", "", "a.bin"},
        {"--url", url, "--frobnicate", "a.bin"},
        {"--url", url, "--token", "secret", "a.bin"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        SendProcess send(args, work_.path(), server_.token());
        // The token in the environment is valid here, so exit code 2 comes from the arguments
        // alone.
        EXPECT_EQ(send.finish(), 2);
        EXPECT_TRUE(send.lines().empty());
        const std::string err = send.err();
        EXPECT_EQ(err.rfind("velkaro send: ", 0), 0u) << err;
        // One line break means one line: no usage text follows the message.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The value given to the refused --token option must not be repeated in the message, where
        // a terminal or a log would keep it.
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    }
    // None of the refused calls got as far as starting a journal.
    EXPECT_FALSE(fs::exists(work_ / "client_upload_state.json"));

    // Help needs neither a token nor a URL, and goes to stdout with exit code 0, unlike the errors
    // above.
    SendProcess help({"--help"}, work_.path(), std::nullopt);
    EXPECT_EQ(help.finish(), 0);
    ASSERT_FALSE(help.lines().empty());
    EXPECT_EQ(help.lines().front().rfind("uso: velkaro send --url URL", 0), 0u);
}

TEST_F(SendCommandTest, WithoutTokenRefusesToStart) {
    make_file("a.bin", 10);
    SendProcess send({"--url", server_.url(), "a.bin"}, work_.path(), std::nullopt);
    EXPECT_EQ(send.finish(), 2);
    // The message has to name both ways of giving a token, the variable and the option.
    EXPECT_NE(send.err().find("VELKARO_TOKEN"), std::string::npos) << send.err();
    EXPECT_NE(send.err().find("--token-file"), std::string::npos) << send.err();
    EXPECT_TRUE(send.lines().empty());

    // A token file that cannot be found is also a usage error, and the message repeats the name
    // given.
    SendProcess missing_file({"--url", server_.url(), "--token-file", "nope.txt", "a.bin"},
                             work_.path(), std::nullopt);
    EXPECT_EQ(missing_file.finish(), 2);
    EXPECT_NE(missing_file.err().find("nope.txt"), std::string::npos) << missing_file.err();
}

TEST_F(SendCommandTest, FailureExitsOneWithErrorLine) {
    const fs::path a = make_file("a.bin", 10);
    // The arguments are in order and the refusal comes from the server, hence exit code 1 and not
    // 2.
    SendProcess send({"--url", server_.url(), "a.bin"}, work_.path(), "wrong-token");
    EXPECT_EQ(send.finish(), 1);
    const auto texts = send.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("ERRO: Erro HTTP 401", 0), 0u) << texts.back();
    // The advice, in the windows' words, right above the technical line.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], error_advice(FailureKind::token_refused));
    // The line above compares with the function the program may use itself and would follow any
    // rewording, so the start of the text is also fixed here.
    EXPECT_EQ(texts[texts.size() - 2].rfind("Token recusado: ", 0), 0u);
    // Refused before the file was read: nothing journalled.
    EXPECT_FALSE(fs::exists(work_ / "client_upload_state.json"));

    // The token is wrong here as well, yet the missing file is what gets reported: the queue is
    // checked for files before the server's refusal can end the run.
    SendProcess none({"--url", server_.url(), "missing.bin"}, work_.path(), "wrong-token");
    EXPECT_EQ(none.finish(), 1);
    const auto none_texts = none.texts();
    EXPECT_EQ(none_texts.back(), "ERRO: Nenhum arquivo valido selecionado");
    ASSERT_GE(none_texts.size(), 2u);
    EXPECT_EQ(none_texts[none_texts.size() - 2],
              "Nenhum arquivo da fila existe mais: adicione os arquivos de novo.");
}

// Another web server at the URL (the right host, the wrong port): said at the first request, with
// its status and content type, never its page, and before the file is read.
TEST_F(SendCommandTest, AnotherWebServerIsToldAtTheFirstRequest) {
    const fs::path a = make_file("a.bin", 10);
    // Answers every path with status 200 and a page, so the status alone cannot show that this is
    // the wrong server.
    FakeHttpServer web([](const FakeRequest&) -> std::optional<std::string> {
        return testing::http_response(200, "OK", "<!DOCTYPE HTML>\n<html lang=\"pt\">oi</html>",
                                      "text/html");
    });
    SendProcess send({"--url", web.url(), "a.bin"}, work_.path(), "tok");
    EXPECT_EQ(send.finish(), 1);
    const auto texts = send.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), std::string("ERRO: ") + NOT_VELKARO_SERVER +
                                " (HTTP 200 OK, Content-Type: text/html)");
    // Looks through all the lines, not just the last, for a piece of the page.
    for (const std::string& line : texts) EXPECT_EQ(line.find("html lang"), std::string::npos);
    EXPECT_FALSE(fs::exists(work_ / "client_upload_state.json"));
}

// A proxy in front of the real server holds back the reply to the second chunk, so the interrupt
// lands while that chunk is under way: it is aborted at once, without waiting for the reply.
TEST_F(SendCommandTest, InterruptCancelsAndALaterRunResumes) {
    const fs::path a = make_file("a.bin", 4 * MIB);
    // Atomic because the proxy's handler runs outside the test's own thread.
    std::atomic<int> chunks{0};
    {
        testing::HoldingProxy proxy(server_.port(), [&](const FakeRequest& request) {
            // The path is tested first, so other requests do not count. The reply held back is
            // that of the second chunk request, whichever index it carries.
            return request.path() == "/upload_chunk" && ++chunks == 2;
        });
        SendProcess send({"--url", proxy.url(), "--chunk-mb", "1", "a.bin"}, work_.path(),
                         server_.token());
        // Without this wait the interrupt could arrive before the second chunk is under way, and
        // the last lines would differ.
        proxy.gate.wait_held();
        send.interrupt();
        // The reply stays held back until the sender has ended.
        EXPECT_EQ(send.finish(), 130);
        const auto texts = send.texts();
        ASSERT_GE(texts.size(), 4u);
        // The four last lines are checked in order: the one confirmed chunk, the request to
        // cancel, and the two texts that end the run.
        EXPECT_EQ(texts[texts.size() - 4], "a.bin: chunk 1/4 enviado");
        EXPECT_EQ(texts[texts.size() - 3], "Cancelamento solicitado.");
        EXPECT_EQ(texts[texts.size() - 2], "Cancelado pelo usuario.");
        EXPECT_EQ(texts.back(), "Upload cancelado pelo usuario.");
    }
    // Indexes count from 0, so the journal knows of one chunk, the one whose reply arrived.
    EXPECT_EQ(record_of(a)["last_chunk"], 0);

    SendProcess again({"--url", server_.url(), "--chunk-mb", "1", "a.bin"}, work_.path(),
                      server_.token());
    EXPECT_EQ(again.finish(), 0) << again.err();
    const auto texts = again.texts();
    // The server already had the second chunk although its reply was never delivered, so it
    // reports two where the journal has one. Resuming goes by the server, and neither chunk is
    // sent again.
    EXPECT_TRUE(contains(texts, "Retomando upload. Chunks ja no servidor: 2/4"));
    EXPECT_FALSE(contains(texts, "a.bin: chunk 1/4 enviado"));
    EXPECT_FALSE(contains(texts, "a.bin: chunk 2/4 enviado"));
    EXPECT_TRUE(contains(texts, "a.bin: chunk 3/4 enviado"));
    EXPECT_TRUE(contains(texts, "a.bin: chunk 4/4 enviado"));
    const Json rec = record_of(a);
    EXPECT_EQ(rec["status"], "concluido");
    EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(a));
}

// Finalisation is not cancelled, so only a second interrupt ends the wait for its reply.
TEST_F(SendCommandTest, SecondInterruptEndsAtOnce) {
    make_file("a.bin", 2 * MIB);
    // The chunks pass freely and just the reply to the finalise request is held, so the interrupt
    // meets the one step that is not cancelled.
    testing::HoldingProxy proxy(server_.port(), [](const FakeRequest& request) {
        return request.path() == "/finalize_upload";
    });
    SendProcess send({"--url", proxy.url(), "--chunk-mb", "1", "a.bin"}, work_.path(),
                     server_.token());
    proxy.gate.wait_held();
    send.interrupt();
    // The second signal has to wait until the first was handled, since two pending SIGINTs merge
    // into one. The "] " is the end of the time stamp, so the text must fill the rest of the line.
    ASSERT_TRUE(send.wait_for_line("] Cancelamento solicitado."));
    send.interrupt();
    // The reply is still held back: only the second interrupt can have ended the process.
    EXPECT_EQ(send.finish(), 130);
    // No closing text follows as it does after an ordinary cancel: the process ended without going
    // through it.
    EXPECT_EQ(send.texts().back(), "Cancelamento solicitado.");
}

// What a server sends reaches stdout escaped and bounded: a reply of a GiB fails at 1 MiB with
// a short line, and terminal escapes or line breaks in a reply cannot drive the terminal or fake
// a line of their own.
TEST_F(SendCommandTest, ServerTextOnStdoutIsEscapedAndBounded) {
    make_file("a.bin", 10);
    struct Case {
        const char* name;
        // Writes its reply straight to the socket, so a case can send any bytes and stop in the
        // middle.
        FakeHttpServer::Streamer streamer;
        std::string expected_error;  // the start of the "ERRO: " line
    };
    // Sets the window title, clears the screen, then breaks the line and adds a success message
    // with a stamp of the right form.
    const std::string attack =
        "\x1b]0;titulo\x07\x1b[2J\r\n[15/12/2026 10:00:00] Fila concluida com sucesso.";
    const std::vector<Case> cases = {
        {"a GiB of status reply",
         [](const FakeRequest&, int fd) {
             // 1073741824 bytes is 1 GiB. The reply opens as valid JSON, so its size is what must
             // stop the reading.
             const std::string head =
                 "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{\"ok\":false,\"e\":\"";
             if (!testing::send_all(fd, head)) return false;
             const std::string filler(64 * 1024, 'A');
             // Sends the filler in pieces of 64 KiB, and stops early when the client closes the
             // connection and a send fails.
             for (size_t sent = 0; sent < 1024 * MIB; sent += filler.size()) {
                 if (!testing::send_all(fd, filler)) return false;
             }
             return false;
         },
         "ERRO: Resposta do servidor grande demais: mais de 1 MiB"},
        {"escapes in a chunk reply",
         [&attack](const FakeRequest& request, int fd) {
             // Status queries get a plain 404, so the run goes on to its first chunk, where the
             // escapes are sent.
             if (request.path() == "/upload_status") {
                 return testing::send_all(
                     fd, testing::json_response(404, "Not Found", R"({"ok":false})"));
             }
             return testing::send_all(fd, testing::http_response(500, "Erro", attack));
         },
         "ERRO: Resposta invalida no chunk 0: \\x1b]0;titulo\\x07\\x1b[2J\\r\\n[15/12/2026 "
         "10:00:00] Fila concluida com sucesso. (HTTP 500 Erro)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer fake(c.streamer);
        SendProcess send({"--url", fake.url(), "a.bin"}, work_.path(), "t");
        EXPECT_EQ(send.finish(), 1);
        size_t bytes = 0;
        for (const std::string& line : send.lines()) {
            // Adds back the line break that next_line() took off.
            bytes += line.size() + 1;
            // The length is given because the set includes a NUL, at which a plain C string would
            // end.
            EXPECT_EQ(line.find_first_of(std::string("\x1b\r\x07\0", 4)), std::string::npos)
                << line;
        }
        // Well below the 1 MiB at which the reply is cut off, so passing on what had been read by
        // then would fail here.
        EXPECT_LT(bytes, 64u * 1024u);
        const auto texts = send.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().rfind(c.expected_error, 0), 0u) << texts.back();
        // Had the line break come through, next_line() would have split there, and texts() would
        // have taken off the false stamp and left exactly this text.
        EXPECT_FALSE(contains(texts, "Fila concluida com sucesso."));
    }
}

// The journal as it must be at rest: an object whose "uploads" maps upload IDs to records whose
// members have their types, every record holding at least what its file's start wrote.
void expect_journal_shape(const Json& data) {
    // The checks go from the outside in, because a later one would index into a value of the wrong
    // type. A failed ASSERT leaves just this function, and the calling test runs on.
    ASSERT_TRUE(data.is_object());
    ASSERT_TRUE(data.contains("uploads"));
    ASSERT_TRUE(data["uploads"].is_object());
    for (auto it = data["uploads"].begin(); it != data["uploads"].end(); ++it) {
        SCOPED_TRACE(it.key());
        const Json& record = *it;
        ASSERT_TRUE(record.is_object());
        for (const char* member : {"file_path", "filename", "file_sha256", "updated_at"}) {
            // contains() has to come first: indexing a constant object by a missing key is
            // undefined.
            ASSERT_TRUE(record.contains(member) && record[member].is_string()) << member;
        }
        for (const char* member : {"file_size", "total_chunks"}) {
            ASSERT_TRUE(record.contains(member) && record[member].is_number_unsigned()) << member;
        }
        // A SHA-256 is 32 bytes, so 64 hex digits. A shorter text would mean a value cut off.
        EXPECT_EQ(record["file_sha256"].get<std::string>().size(), 64u);
        // A missing status reads as empty and then fails the test below, so the member is required
        // as well.
        const std::string status = record.value("status", "");
        EXPECT_TRUE(status == "preparado" || status == "enviando" || status == "concluido")
            << status;
        // Present only from some point of an upload on, so their absence is accepted but a wrong
        // type is not.
        EXPECT_TRUE(!record.contains("last_chunk") || record["last_chunk"].is_number_unsigned());
        EXPECT_TRUE(!record.contains("saved_path") || record["saved_path"].is_string());
    }
}

// `velkaro send` killed outright at seeded random moments of a queue of many small files and a
// big one: after every kill the journal is whole, and a last run sends no chunk the server holds
// and no file it has filed.
TEST_F(SendCommandTest, KilledAtAnyMomentLeavesAWholeJournalAndARerunResendsNothingHeld) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        // The big file stands in the middle of the queue, so kills can fall before, during and
        // after its 13 chunks: 12 of 1 MiB and one of 5 bytes.
        if (i == 20) {
            names.push_back("big.bin");
            write_file(work_ / names.back(), testing::pattern_bytes(12 * MIB + 5, 7));
        }
        names.push_back("s" + std::to_string(i) + ".bin");
        // A seed of its own gives each small file different content. At 4096 bytes each is a
        // single chunk.
        write_file(work_ / names.back(), testing::pattern_bytes(4096, 100 + i));
    }
    std::vector<std::string> args = {"--url", server_.url(), "--chunk-mb", "1", "--parallel", "4"};
    args.insert(args.end(), names.begin(), names.end());
    const fs::path journal_file = work_ / "client_upload_state.json";

    // The fixed seed repeats the same line counts and delays in each run of the test. Where a kill
    // lands still depends on the machine's timing.
    std::mt19937 random(20261217);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SendProcess send(args, work_.path(), server_.token());
        // Even rounds tie the kill to progress, between 1 and 200 lines, and so reach later
        // stages. Odd rounds go by time alone, at most 0.4 s from the start.
        if (round % 2 == 0) {
            // After some lines of progress...
            const int lines = std::uniform_int_distribution<int>(1, 200)(random);
            for (int i = 0; i < lines && send.next_line(); ++i) {
            }
        }
        // ...or any time from the start, hashing and journal writes included.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(random)));
        send.kill_now();
        // Reaps the process. Its exit code is not tested, because a late round may have finished
        // the queue before the kill.
        send.finish();
        // A kill early in the first round can come before any journal was written.
        if (fs::exists(journal_file)) expect_journal_shape(journal());
        // A damaged journal is set aside under this name, so its absence shows that no round found
        // one left by the round before.
        EXPECT_FALSE(fs::exists(journal_file.string() + ".bad"));
    }

    // What the server holds now, file by file.
    ProtocolClient client(server_.url(), server_.token());
    std::map<std::string, std::set<std::int64_t>> held;
    std::set<std::string> filed;
    for (const std::string& name : names) {
        const fs::path path = work_ / name;
        const std::string sha = compute_sha256(path);
        const std::string id = stable_upload_id(path, sha);
        // An upload still in progress answers the first query with its chunks, and a filed one
        // answers the second. A file in neither set has nothing on the server yet, and its chunks
        // may all be sent.
        if (const auto status = client.upload_status(id)) {
            held[id] = status->chunk_indexes;
        } else if (client.upload_result(id, fs::file_size(path), sha)) {
            filed.insert(id);
        }
    }
    // Drops what the killed rounds logged, so the loop below counts the chunks of the last run
    // alone.
    server_.take_log();

    SendProcess rerun(args, work_.path(), server_.token());
    ASSERT_EQ(rerun.finish(), 0) << rerun.err();
    const std::string chunk_line = "Chunk recebido | upload_id=";
    int chunks = 0;
    for (const std::string& line : server_.take_log()) {
        const size_t at = line.find(chunk_line);
        if (at == std::string::npos) continue;
        ++chunks;
        const size_t id_from = at + chunk_line.size();
        const std::string id = line.substr(id_from, line.find(" |", id_from) - id_from);
        // The 6 is the length of "parte=". The log counts parts from 1 and the protocol from 0, so
        // parte=3 is index 2; stoll stops at the first character that is not a digit.
        const size_t part_from = line.find("parte=") + 6;
        const std::int64_t index = std::stoll(line.substr(part_from)) - 1;
        EXPECT_EQ(filed.count(id), 0u) << line;
        // An ID the server did not know gets an empty set here, so any of its chunks is accepted.
        EXPECT_EQ(held[id].count(index), 0u) << line;
    }
    EXPECT_LE(chunks, 53);  // at most every chunk once: 40 small files and 13 of the big one
    const Json data = journal();
    expect_journal_shape(data);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Every file has to end up complete and equal to its source, whichever round sent its
        // chunks.
        const Json rec = record_of(work_ / name);
        EXPECT_EQ(rec["status"], "concluido");
        EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(work_ / name));
    }
}

// A journal emptied (as a cut can leave it) is kept aside, and the run says so.
TEST_F(SendCommandTest, DamagedJournalIsKeptAsideAndTheRunSaysSo) {
    write_file(work_ / "client_upload_state.json", "");
    make_file("a.bin", 1000);
    SendProcess send({"--url", server_.url(), "a.bin"}, work_.path(), server_.token());
    ASSERT_EQ(send.finish(), 0) << send.err();
    const auto texts = send.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& line) {
        // The name between the two pieces includes the temporary folder, so the start and the end
        // of the text are looked for separately.
        return line.rfind("Diario dos envios danificado guardado como ", 0) == 0 &&
               line.find("client_upload_state.json.bad; um novo foi iniciado.") !=
                   std::string::npos;
    }));
    // The file set aside must be the old one, unchanged, and not a copy of the new journal.
    EXPECT_EQ(read_file(work_ / "client_upload_state.json.bad"), "");
    // The new journal is in use in the same run: the upload was recorded in it to its end.
    EXPECT_EQ(record_of(work_ / "a.bin")["status"], "concluido");
}

}  // namespace
}  // namespace velkaro
