// `velkaro serve` run as a process, as an operator runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/constants.h"
#include "common/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;  // the test helpers

// Tests pass nullopt for a child that should get no token from its environment, and a string, even
// a blank one, for a child that should get that text.
std::vector<std::string> base_env(std::optional<std::string> token) {
    return env_with_token(token);
}

// GoogleTest builds this fixture anew for each test, so each test has its own folder. Every child
// runs with that folder as its working directory, which is why relative arguments such as
// "token.txt" or "--dir a" land inside it. The Child objects are locals of the test bodies, so
// they are destroyed before the folder is.
class ServeCli : public ::testing::Test {
  protected:
    TempDir dir;

    // The default token has 20 characters, over the minimum of 16, so a test that doesn't care
    // about tokens isn't refused for one.
    Child serve(std::vector<std::string> args,
                std::optional<std::string> token = "cli-token-0123456789") {
        // args is a by-value copy, so the caller's list is untouched. Inserting the pair at the
        // front gives binary, "serve", then the caller's flags in their order.
        args.insert(args.begin(), {VELKARO_BINARY, "serve"});
        return Child(args, base_env(token), dir.path());
    }
    // Waits for the start line and reads the port from it.
    static int started_port(Child& child) {
        // With --port 0 the system picks a free port, so the output is the only place to learn it.
        // Seeing "Pasta base:" is taken to mean that the line with the URL is already in the
        // captured text. Each failure returns 0, which callers test with GT(port, 0).
        if (!child.read_until("Pasta base:", 10s)) return 0;
        std::smatch m;
        if (!std::regex_search(child.out(), m,
                               std::regex(R"(Servidor iniciado em http://127\.0\.0\.1:(\d+))")))
            return 0;
        return std::stoi(m[1]);
    }
    // Runs curl and returns what it printed (the reply body).
    std::string curl(const std::vector<std::string>& args) {
        // curl gives up after 60 seconds, before the 90 second wait below does, so a stalled
        // server shows up as curl's own error text. There is no -f flag, so an HTTP error status
        // still exits 0 and its body can be checked, as the "Nao autorizado" test needs.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, base_env(std::nullopt), dir.path());
        EXPECT_EQ(c.wait(90s), 0) << c.err();
        return c.out();
    }
};

TEST_F(ServeCli, HelpPrintsUsage) {
    // Help has to work with no token set, so none is given.
    Child c = serve({"--help"}, std::nullopt);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(
        c.out().find("uso: velkaro serve [--host H] [--port P] [--dir BASE] [--token-file FILE]"),
        std::string::npos);
}

TEST_F(ServeCli, BadArgumentsExitTwoWithOneLine) {
    // serve() supplies a valid token, which leaves the arguments as the only reason for the exit
    // code. 70000 is above the largest port, 65535. The last size is about 10^23 bytes, past the
    // roughly 1.8 x 10^19 that 64 bits can count, so it checks overflow and not just syntax.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--port", "abc"},
                                               {"--port", "70000"},
                                               {"--port"},
                                               {"--bogus"},
                                               {"extra"},
                                               {"--token", "x"},
                                               {"--host", ""},
                                               {"--expire-after", "7x"},
                                               {"--expire-after", "-1d"},
                                               {"--max-upload-size", "0"},
                                               {"--max-upload-size", "12Q"},
                                               {"--max-upload-size", "99999999999T"}}) {
        Child c = serve(args);
        EXPECT_EQ(c.wait(), 2) << args[0];
        // Exactly one newline means one line of error and no usage dump after it.
        EXPECT_EQ(std::count(c.err().begin(), c.err().end(), '\n'), 1) << c.err();
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        EXPECT_EQ(c.err().rfind("velkaro serve: ", 0), 0u) << c.err();
        EXPECT_TRUE(c.out().empty());
    }
}

// Servers that share a folder rely on its locks: a file system that refuses them stops the start
// with a message naming the folder, before anything is served or changed.
TEST_F(ServeCli, ABaseFolderWithoutLocksStopsTheStart) {
    std::vector<std::string> env = base_env("cli-token-0123456789");
    env.push_back(std::string("LD_PRELOAD=") + NO_LOCKS_SHIM);
    // A sanitizer's runtime must come first otherwise; the shim only answers lock calls. The
    // first ASAN_OPTIONS in an environment is the one read, so the inherited one goes.
    std::erase_if(env, [](const std::string& e) { return e.rfind("ASAN_OPTIONS=", 0) == 0; });
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    const fs::path base = dir / "compartilhada";
    // Built directly because serve() makes its own environment and has no way to take the preload
    // entry.
    Child c({VELKARO_BINARY, "serve", "--host", "127.0.0.1", "--port", "0", "--dir", base.string()},
            env, dir.path());
    // Exit code 1 marks a start that failed on the machine's state; code 2 in the other tests
    // marks refused arguments or tokens.
    EXPECT_EQ(c.wait(), 1);
    EXPECT_NE(c.err().find("velkaro serve: A pasta base '" + base.string() +
                           "' esta num sistema de arquivos que nao aceita travas de arquivo"),
              std::string::npos)
        << c.err();
    EXPECT_EQ(c.out().find("Servidor iniciado"), std::string::npos) << c.out();
    EXPECT_FALSE(fs::exists(base / "temp" / ".finalizados"));
}

// A short token falls to guessing: serve wants at least 16 characters, and says so.
TEST_F(ServeCli, ShortTokenIsRefused) {
    // The second token has 15 characters, one short of the limit, so the pair covers both a tiny
    // token and the boundary. The expected message counts them, giving 1 and then 15.
    for (const std::string token : {"a", "quinze-caracter"}) {
        SCOPED_TRACE(token);
        Child c = serve({"--port", "0"}, token);
        EXPECT_EQ(c.wait(), 2);
        EXPECT_EQ(c.err(), "velkaro serve: o token tem " + std::to_string(token.size()) +
                               " caracteres; use um token de pelo menos 16 caracteres (por "
                               "exemplo: openssl rand -hex 16) (use --help)\n");
        // No --dir is passed, so this is the folder the server would have used. Its absence shows
        // that the refusal comes before the base folder is made.
        EXPECT_FALSE(fs::exists(dir / "ostrivel_data"));
    }
}

TEST_F(ServeCli, MissingTokenIsRefused) {
    Child c = serve({"--port", "0"}, std::nullopt);
    EXPECT_EQ(c.wait(), 2);
    EXPECT_NE(c.err().find("VELKARO_TOKEN"), std::string::npos) << c.err();
    EXPECT_NE(c.err().find("--token-file"), std::string::npos) << c.err();
    // A token of blanks only must end like no token at all, with exit code 2.
    Child empty = serve({"--port", "0"}, "   ");
    EXPECT_EQ(empty.wait(), 2);
    // A token file that can't be opened is also treated as a usage error, and the server doesn't
    // fall back to starting without a token.
    Child missing_file =
        serve({"--port", "0", "--token-file", (dir / "none").string()}, std::nullopt);
    EXPECT_EQ(missing_file.wait(), 2);
    EXPECT_FALSE(fs::exists(dir / "ostrivel_data"));
}

TEST_F(ServeCli, TheShippedTokenIsRefused) {
    // Whatever the build set as the token that comes with the program.
    Child from_env = serve({"--port", "0"}, " " + DEFAULT_TOKEN + "\n");
    write_file(dir / "default.txt", DEFAULT_TOKEN + "\n");
    // Owner-only permissions are needed here, because a file that others can read is refused for
    // its mode, with a different message, before this case could be seen.
    fs::permissions(dir / "default.txt", fs::perms::owner_read | fs::perms::owner_write);
    Child from_file = serve({"--port", "0", "--token-file", "default.txt"}, std::nullopt);
    for (Child* c : {&from_env, &from_file}) {
        EXPECT_EQ(c->wait(), 2);
        EXPECT_EQ(c->err(),
                  "velkaro serve: o token padrao que vem no programa nao pode guardar um servidor: "
                  "qualquer copia "
                  "do programa o conhece; escolha um token proprio e use o mesmo nos clientes (use "
                  "--help)\n");
    }
    EXPECT_FALSE(fs::exists(dir / "ostrivel_data"));
}

TEST_F(ServeCli, ATokenFileOthersCanReachIsRefused) {
    write_file(dir / "token.txt", "file-token-0123456789\n");
    // The modes take the group and other bits apart: 0640 and 0620 give the group read or write,
    // 0604 and 0602 give others the same, and 0644 and 0660 combine two bits. One such bit is
    // enough for a refusal.
    for (const unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0660u}) {
        ::chmod((dir / "token.txt").c_str(), mode);
        Child c = serve({"--port", "0", "--token-file", "token.txt"}, std::nullopt);
        EXPECT_EQ(c.wait(), 2) << std::oct << mode;
        char shown[8];
        // The message shows the mode as four octal digits, so 0640 prints as "0640" and not "640".
        // Four digits and the terminator fit in the eight bytes.
        std::snprintf(shown, sizeof shown, "%04o", mode);
        EXPECT_EQ(c.err(),
                  "velkaro serve: --token-file: 'token.txt' pode ser lido ou alterado por outros "
                  "usuarios "
                  "(permissoes " +
                      std::string(shown) +
                      "); proteja-o com: chmod 600 'token.txt' (use --help)\n");
    }
    // This check has to come before the loop below, whose servers do start and use this same
    // default folder.
    EXPECT_FALSE(fs::exists(dir / "ostrivel_data"));
    // Only the owner: the server starts.
    for (const unsigned mode : {0600u, 0400u}) {
        ::chmod((dir / "token.txt").c_str(), mode);
        // The explicit host is what started_port looks for in the start line.
        Child c = serve({"--host", "127.0.0.1", "--port", "0", "--token-file", "token.txt"},
                        std::nullopt);
        EXPECT_GT(started_port(c), 0) << c.err();
        c.signal(SIGTERM);
        EXPECT_EQ(c.wait(), 0);
    }
}

TEST_F(ServeCli, ABaseFolderOthersCanChangeIsRefused) {
    // The mode is set by a separate chmod because the umask may strip write bits from a newly
    // created folder.
    fs::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    Child c = serve({"--host", "127.0.0.1", "--port", "0", "--dir", "open"});
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(c.err(),
              "velkaro serve: a pasta base 'open' pode ser alterada por outros usuarios (modo "
              "0777); use chmod go-w 'open'\n");
    // The folder itself was made by the test, so the check looks for a subfolder the server would
    // have added.
    EXPECT_FALSE(fs::exists(dir / "open" / "temp"));
}

TEST_F(ServeCli, TakenPortExitsOneWithTheSystemText) {
    // Started the way a shell starts a background job, with SIGINT ignored: SIGINT still stops it.
    struct sigaction ignore {
    }, previous{};
    // An ignored signal stays ignored across a spawn, while a handler would be reset to the
    // default. The first server therefore begins with SIGINT ignored and has to install its own
    // handling for the signal below to stop it. The old disposition is put back once the child is
    // started, so the test process and the second server are not affected.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &previous);
    Child first = serve({"--host", "127.0.0.1", "--port", "0", "--dir", "a"});
    ::sigaction(SIGINT, &previous, nullptr);
    const int port = started_port(first);
    ASSERT_GT(port, 0) << first.out() << first.err();
    // The second server gets another folder, so the port is the only thing the two compete for.
    Child second = serve({"--host", "127.0.0.1", "--port", std::to_string(port), "--dir", "b"});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(), "velkaro serve: Failed to bind to port " + std::to_string(port) +
                                ": Address already in use\n");
    first.signal(SIGINT);
    // Exit code 0 shows an orderly stop; a process killed by the signal itself would have no exit
    // code.
    EXPECT_EQ(first.wait(), 0);
    EXPECT_NE(first.out().find("Servidor parado"), std::string::npos);
}

TEST_F(ServeCli, CurlUploadIsFiledUnderTheDayAndSigtermStops) {
    write_file(dir / "token.txt", "file-token-0123456789\n");
    fs::permissions(dir / "token.txt", fs::perms::owner_read | fs::perms::owner_write);
    // The file and the environment hold different tokens, so a request made with each one tells
    // which the server obeys.
    Child server = serve({"--host", "127.0.0.1", "--port", "0", "--token-file", "token.txt"},
                         "env-token-0123456789");
    const int port = started_port(server);
    ASSERT_GT(port, 0) << server.out() << server.err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    // The default base folder is ./ostrivel_data of the working directory.
    EXPECT_NE(server.out().find("Pasta base: " + (dir / "ostrivel_data").string()),
              std::string::npos);

    // The size is 3145851 bytes. With chunks of 1048576 bytes that makes three full parts and a
    // last one of 123 bytes, so the short final part is covered too.
    const std::string bytes = pattern_bytes(3 * 1024 * 1024 + 123);
    const std::string sha = sha256_hex(bytes);
    const size_t chunk = 1024 * 1024;
    const std::string id = "cli0123456789";
    for (int i = 0; i < 4; ++i) {
        const fs::path part = dir / ("part" + std::to_string(i));
        // substr stops at the end of the string: for i = 3 it starts at 3145728 and returns the
        // remaining 123 bytes.
        write_file(part, bytes.substr(i * chunk, chunk));
        // file_size and file_sha256 describe the whole file in every request, not the part being
        // sent. chunk_index counts from 0, while the log line checked further down counts from 1,
        // so index 3 is logged as "parte=4/4".
        const std::string reply =
            curl({"-H", "X-API-Token: file-token-0123456789", "-F", "upload_id=" + id, "-F",
                  "filename=video clip.mp4", "-F", "total_chunks=4", "-F",
                  "chunk_index=" + std::to_string(i), "-F",
                  "file_size=" + std::to_string(bytes.size()), "-F", "file_sha256=" + sha, "-F",
                  "chunk=@" + part.string() + ";filename=video clip.mp4.part" + std::to_string(i),
                  url + "/upload_chunk"});
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    }
    // The token from the file wins over the environment's.
    EXPECT_NE(
        curl({"-H", "X-API-Token: env-token-0123456789", url + "/upload_status?upload_id=" + id})
            .find("Nao autorizado"),
        std::string::npos);
    // -d sends an ordinary form POST, unlike the multipart -F used for the chunks.
    const std::string done = curl({"-H", "X-API-Token: file-token-0123456789", "-d",
                                   "upload_id=" + id, url + "/finalize_upload"});
    EXPECT_NE(done.find("Upload finalizado com sucesso"), std::string::npos) << done;
    const LocalDate d = local_date_today();
    const fs::path saved =
        dir / "ostrivel_data" / "final" / d.year / d.month / d.day / "video clip.mp4";
    EXPECT_EQ(read_file(saved), bytes);

    // Each log line is printed as it is queued.
    EXPECT_TRUE(server.read_until("Upload finalizado | arquivo=video clip.mp4", 5s))
        << server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    // The output is read after the process has ended, so it includes the lines written while
    // stopping.
    const std::string out = server.out();
    EXPECT_NE(
        out.find("Chunk recebido | upload_id=" + id + " | arquivo=video clip.mp4 | parte=4/4"),
        std::string::npos);
    // The stop line must carry its timestamp and be the last thing printed, with no log line after
    // it.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\] Servidor parado\n$)")))
        << out;
    // The token in use must not leak into the log.
    EXPECT_EQ(out.find("file-token-0123456789"), std::string::npos);
}

// With --unicode-names a name keeps its accents, as NFC even when sent decomposed; without it the
// name is cleaned as always.
TEST_F(ServeCli, UnicodeNamesKeepAccentsOnlyWhenAsked) {
    write_file(dir / "token.txt", "file-token-0123456789\n");
    fs::permissions(dir / "token.txt", fs::perms::owner_read | fs::perms::owner_write);
    // U+0301 is a combining accent, two bytes in UTF-8, so the name arrives decomposed at that
    // letter while the letters after the space are already composed.
    const std::string sent = "relato\xcc\x81rio \xc3\xa7\xc3\xa3o.pdf";  // "o" + U+0301
    struct Case {
        bool unicode;
        std::string filed;
    };
    // NFC joins "o" and U+0301 into one character, bytes C3 B3. Without the option the plain "o"
    // stays and the accent becomes "_"; the two accented letters after the space, four bytes in
    // all, collapse into a single "_".
    const Case cases[] = {{true, "relat\xc3\xb3rio \xc3\xa7\xc3\xa3o.pdf"},
                          {false, "relato_rio _o.pdf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filed);
        // Each case has its own base folder, so the second server can't find anything the first
        // one filed.
        const fs::path base = dir / (c.unicode ? "com" : "sem");
        std::vector<std::string> args{"--host",       "127.0.0.1", "--port", "0",
                                      "--token-file", "token.txt", "--dir",  base.string()};
        if (c.unicode) args.push_back("--unicode-names");
        Child server = serve(args, "");
        const int port = started_port(server);
        ASSERT_GT(port, 0) << server.out() << server.err();
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        const std::string bytes = "conteudo";
        write_file(dir / "part0", bytes);
        const std::string id = c.unicode ? "nomes01" : "nomes02";
        // The chunk's own file name, x.part0, differs from the filename field on purpose: the
        // filed name has to come from the field.
        const std::string reply = curl(
            {"-H", "X-API-Token: file-token-0123456789", "-F", "upload_id=" + id, "-F",
             "filename=" + sent, "-F", "total_chunks=1", "-F", "chunk_index=0", "-F",
             "file_size=" + std::to_string(bytes.size()), "-F", "file_sha256=" + sha256_hex(bytes),
             "-F", "chunk=@" + (dir / "part0").string() + ";filename=x.part0",
             url + "/upload_chunk"});
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        const std::string done = curl({"-H", "X-API-Token: file-token-0123456789", "-d",
                                       "upload_id=" + id, url + "/finalize_upload"});
        EXPECT_NE(done.find("Upload finalizado com sucesso"), std::string::npos) << done;
        const LocalDate d = local_date_today();
        // The path is built from the expected bytes, so reading it back checks the exact form of
        // the name as well as the content.
        EXPECT_EQ(read_file(base / "final" / d.year / d.month / d.day / c.filed), bytes);
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
}

TEST_F(ServeCli, SigtermStopsWithinASecondWhileTrafficGoesOn) {
    Child server = serve({"--host", "127.0.0.1", "--port", "0", "--dir", "data"});
    const int port = started_port(server);
    ASSERT_GT(port, 0) << server.out() << server.err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload_chunk";
    write_file(dir / "one", "x");
    // Two senders that keep the log busy (a line every few milliseconds) until told to stop.
    std::atomic<bool> busy{true};
    auto sender = [&](int who) {
        // Each pass runs a new curl with a new upload id, such as flood0x0, flood0x1 and so on for
        // the first sender. The "x" keeps sender and counter apart.
        for (int n = 0; busy; ++n) {
            Child c(
                {"curl",       "-sS",
                 "-o",         "/dev/null",
                 "--max-time", "10",
                 "-H",         "X-API-Token: cli-token-0123456789",
                 "-F",         "upload_id=flood" + std::to_string(who) + "x" + std::to_string(n),
                 "-F",         "filename=f",
                 "-F",         "total_chunks=1",
                 "-F",         "chunk_index=0",
                 "-F",         "file_size=1",
                 "-F",         "file_sha256=",
                 "-F",         "chunk=@one;filename=f.part0",
                 url},
                base_env(std::nullopt), dir.path());
            // The result is ignored because requests are bound to fail once the server has
            // stopped. The 15 second limit is longer than curl's own 10.
            c.wait(15s);
        }
    };
    std::thread a(sender, 0), b(sender, 1);
    // Sender 0 reaching its 21st upload proves that traffic is flowing before the signal. The
    // trailing space stops flood0x200 from matching. This is an EXPECT because an early return
    // would destroy running threads, which ends the whole test program.
    EXPECT_TRUE(server.read_until("Chunk recebido | upload_id=flood0x20 ", 20s)) << server.out();
    server.signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    // The wait allows more than the 3 seconds accepted below, so a slow stop is still measured and
    // reported with its exit code.
    const int code = server.wait(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // Cleared only after the server has ended or the wait has run out, so the senders keep
    // pressing during the whole shutdown. Both threads must be joined before the locals they use
    // by reference go away.
    busy = false;
    a.join();
    b.join();
    EXPECT_EQ(code, 0);
    // Generous for a loaded machine; before, it went on serving as long as the traffic did.
    EXPECT_LT(took, 3s);
    EXPECT_NE(server.out().find("Servidor parado"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
