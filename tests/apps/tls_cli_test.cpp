// `velkaro serve --tls-cert/--tls-key` and `velkaro send --pin/--cacert` as processes, as an
// operator runs them, with a certificate made here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::TestCertificate;

// A `velkaro` process with stdout and stderr going to files in `dir`.
class Velkaro {
  public:
    // Starts the process at once. Output goes to files and not pipes, so a chatty child can't
    // block on a full pipe and the text can be read again at any time, during the run or after it.
    Velkaro(const std::vector<std::string>& args, const fs::path& dir, const std::string& name)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        std::vector<std::string> all{VELKARO_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        const std::vector<std::string> env =
            testing::env_with_token(std::string("tls-cli-token-0123456789"));
        std::vector<char*> argv = testing::spawn_list(all);
        std::vector<char*> envp = testing::spawn_list(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC empties a file left by an earlier run with the same name, so the tests can reuse
        // a name without matching old output.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // File actions run in the order they were added. The folder change comes after the two
        // opens, so the output paths are resolved from the test's own working directory.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // posix_spawn reports failure through its return value and may leave the pid unset, so it
        // is put back to -1 and the destructor won't signal a stray process.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends a process that is still running, such as a server the test never stopped, and reaps it
    // so that no zombie remains. It runs before the fixture's folder goes, because these objects
    // are locals of the tests.
    ~Velkaro() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit code, or -1 when it had to be killed after `limit`.
    int wait(std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. On a timeout pid_ is left
        // set, so the kill itself is done later by the destructor.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        // Once reaped, the pid may be given to another process, so it is forgotten here to keep
        // the destructor from killing a stranger.
        pid_ = -1;
        // A process ended by a signal also gives -1, so it can't be mistaken for a normal exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits until stdout holds a match of `pattern`; returns its first group (or "").
    std::string wait_for(const std::string& pattern, std::chrono::seconds limit = 20s) {
        const std::regex re(pattern);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            // A named copy is needed because the match points into this string. The file is read
            // again on each pass, as the process may have written more.
            const std::string text = out();
            if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
            std::this_thread::sleep_for(20ms);
        }
        // An empty result means the time ran out; the caller turns it into a failure.
        return "";
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

  private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
};

// Counts the chunks the server has logged. Each search resumes one character after the last hit,
// so no hit is counted twice.
size_t chunk_lines(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find("Chunk recebido"); at != std::string::npos;
         at = log.find("Chunk recebido", at + 1))
        ++count;
    return count;
}

class TlsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        cert = testing::make_test_certificate(dir / "certs");
        // A second, unrelated pair: its pin and its key are each valid on their own but don't
        // belong to the server's certificate.
        other = testing::make_test_certificate(dir / "certs", "outra-maquina");
        source = dir / "fonte.bin";
        // 3 MiB and 7 bytes, sent with --chunk-mb 1, make four chunks: three full ones and one of
        // 7 bytes.
        testing::write_file(source, testing::pattern_bytes(3 * 1024 * 1024 + 7, 11));
    }
    std::vector<std::string> send_args(const std::string& url, std::vector<std::string> trust) {
        std::vector<std::string> args{"send", "--url", url, "--chunk-mb", "1"};
        args.insert(args.end(), trust.begin(), trust.end());
        args.push_back(source.string());
        return args;
    }
    // Lists the regular files at any depth, since uploads are filed in nested folders. The
    // existence check matters because the iterator throws on a missing folder, and the test below
    // removes that folder between runs.
    std::vector<fs::path> received(const fs::path& base) {
        std::vector<fs::path> out;
        if (fs::exists(base))
            for (const auto& e : fs::recursive_directory_iterator(base))
                if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    TempDir dir;
    TestCertificate cert;
    TestCertificate other;
    fs::path source;
};

TEST_F(TlsCommands, ServerPrintsItsPinAndSendersTrustItByPinOrCertificate) {
    Velkaro serve({"serve", "--host", "127.0.0.1", "--port", "0", "--dir", (dir / "base").string(),
                   "--tls-cert", cert.cert.string(), "--tls-key", cert.key.string()},
                  dir.path(), "serve");
    const std::string url = serve.wait_for(R"(Servidor iniciado em (https://127\.0\.0\.1:\d+))");
    ASSERT_FALSE(url.empty()) << serve.out() << serve.err();
    // The pin printed by the server is what the first sender uses, as an operator would copy it;
    // it must also equal the one computed with the certificate.
    const std::string pin = serve.wait_for(R"(Pin da chave publica do certificado: (sha256//\S+))");
    EXPECT_EQ(pin, cert.pin);

    struct Case {
        std::string name;
        std::vector<std::string> trust;
    };
    for (const Case& c : std::vector<Case>{{"pin", {"--pin", pin}},
                                           {"cacert", {"--cacert=" + cert.cert.string()}}}) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir / c.name);
        // Each sender works in its own folder, which keeps the "send" output files of the runs
        // apart.
        Velkaro send(send_args(url, c.trust), dir / c.name, "send");
        ASSERT_EQ(send.wait(), 0) << send.out() << send.err();
        const std::vector<fs::path> files = received(dir / "base" / "final");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(read_file(files[0]), read_file(source));
        // Removed so that the next run again has to leave exactly one file, and so that the
        // refused runs can be checked against an empty folder.
        fs::remove_all(dir / "base" / "final");
    }

    // Kept as the baseline: the refused senders below must leave this count unchanged.
    const size_t accepted_chunks = chunk_lines(serve.out());
    EXPECT_EQ(accepted_chunks, 8u);  // two runs of four chunks

    // Refused by the sender: nothing reaches the server.
    struct Refusal {
        std::string name;
        std::vector<std::string> trust;
        std::string line;  // the run's last line, unstamped
    };
    const std::vector<Refusal> refusals = {
        {"pin errado",
         {"--pin", other.pin},
         "ERRO: SSL: public key does not match pinned public key"},
        {"sem confianca", {}, "ERRO: SSL certificate problem: self-signed certificate"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        fs::create_directories(dir / r.name);
        Velkaro send(send_args(url, r.trust), dir / r.name, "send");
        EXPECT_EQ(send.wait(), 1) << send.out() << send.err();
        // The "] " closes the timestamp, so the error text must begin right after it and end the
        // line.
        EXPECT_NE(send.out().find("] " + r.line + "\n"), std::string::npos) << send.out();
    }
    EXPECT_TRUE(received(dir / "base" / "final").empty());
    EXPECT_EQ(chunk_lines(serve.out()), accepted_chunks) << serve.out();
}

TEST_F(TlsCommands, BadTlsArgumentsAreRefusedClearly) {
    const std::string base = (dir / "base").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // part of stderr
    };
    const std::string crt = cert.cert.string(), key = cert.key.string();
    const std::string missing = (dir / "nao-existe.pem").string();
    // Code 2 marks arguments that are refused, and code 1 a server that can't load what it was
    // given. For send, a missing certificate is refused with code 2 as well. The send cases expect
    // these argument errors and not a connection error, so nothing has to listen on port 1.
    const std::vector<Case> cases = {
        {{"serve", "--port", "0", "--dir", base, "--tls-cert", crt},
         2,
         "--tls-cert e --tls-key vao juntos"},
        {{"serve", "--port", "0", "--dir", base, "--tls-key", key},
         2,
         "--tls-cert e --tls-key vao juntos"},
        {{"serve", "--port", "0", "--dir", base, "--tls-cert", missing, "--tls-key", key},
         1,
         "velkaro serve: Certificado TLS: No such file or directory: '" + missing + "'"},
        {{"serve", "--port", "0", "--dir", base, "--tls-cert", crt, "--tls-key",
          other.key.string()},
         1,
         "The certificate and the given key do not match."},
        {{"send", "--url", "https://127.0.0.1:1", "--pin", "sha256//curto=", source.string()},
         2,
         "Pin invalido"},
        {{"send", "--url", "http://127.0.0.1:1", "--pin", cert.pin, source.string()},
         2,
         "--cacert e --pin valem so para uma URL https://"},
        {{"send", "--url", "https://127.0.0.1:1", "--cacert", missing, source.string()},
         2,
         "Certificado confiavel: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.message);
        // All cases share the name "run"; since the files are emptied at each start, a message
        // from an earlier case can't satisfy a later one.
        Velkaro run(c.args, dir.path(), "run");
        EXPECT_EQ(run.wait(), c.code);
        EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("Servidor iniciado"), std::string::npos) << run.out();
    }
}

}  // namespace
}  // namespace velkaro
