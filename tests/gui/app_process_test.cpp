#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

// One of the programs run as a process in its own working folder, without a display.
class Program {
  public:
    Program(const std::string& binary, const fs::path& cwd) {
        const std::string out = (cwd / "stdout.txt").string();
        const std::string err = (cwd / "stderr.txt").string();
        const std::string dir = cwd.string();
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0)
                env_text.push_back(entry);
        }
        env_text.emplace_back("QT_QPA_PLATFORM=offscreen");
        // The programs remember their settings: in the test's folder, never the user's.
        env_text.push_back("XDG_CONFIG_HOME=" + (cwd / "config").string());
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Waits until the program handles SIGTERM itself, i.e. its window and event loop are set up.
    bool wait_until_ready() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("SigCgt:", 0) == 0) {
                    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                    if (caught & (1ull << (SIGTERM - 1))) return true;
                }
            }
            if (exited()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the end; the raw wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

  private:
    bool exited() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void expect_clean_exit(int status, const fs::path& cwd) {
    EXPECT_TRUE(WIFEXITED(status))
        << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
        << text_of(cwd / "stderr.txt");
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << text_of(cwd / "stderr.txt");
    }
    EXPECT_EQ(text_of(cwd / "stderr.txt").find("terminate called"), std::string::npos);
}

TEST(Programs, EndCleanlyOnTerminationAndWriteNothingAtStart) {
    for (const char* binary : {OSTRIVEL_BINARY, PELMORA_BINARY}) {
        SCOPED_TRACE(binary);
        TempDir cwd;
        Program program(binary, cwd.path());
        ASSERT_TRUE(program.wait_until_ready()) << text_of(cwd / "stderr.txt");
        program.signal(SIGTERM);
        expect_clean_exit(program.wait(), cwd.path());
        // No journal and no server folder until an upload is prepared or the server started
        // ("config" is where this test points the user's configuration folder).
        EXPECT_EQ(folder_names(cwd.path()),
                  (std::vector<std::string>{"config", "stderr.txt", "stdout.txt"}));
        // Ended by a signal, the program kept its settings, readable by its owner only.
        const std::string program_name = fs::path(binary).filename().string();
        const fs::path settings = cwd / "config" / "velkaro" / (program_name + ".ini");
        struct stat st {};
        ASSERT_EQ(::stat(settings.c_str(), &st), 0) << settings;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(Programs, OstrivelClosedDuringAnUploadExitsAtOnceWithoutACrash) {
    TempDir cwd;
    Program program(CLOSE_PROBE_BINARY, cwd.path());
    expect_clean_exit(program.wait(), cwd.path());
    // The window was closed while the run and the server were busy, and nothing was finished.
    EXPECT_NE(text_of(cwd / "stdout.txt").find("fechando durante o envio"), std::string::npos)
        << text_of(cwd / "stdout.txt") << text_of(cwd / "stderr.txt");
    const LocalDate d = local_date_today();
    EXPECT_FALSE(
        fs::exists(cwd / "ostrivel_data" / "final" / d.year / d.month / d.day / "grande.bin"));
    EXPECT_TRUE(fs::exists(cwd / "ostrivel_data" / "temp"));
}

}  // namespace
}  // namespace velkaro::testing
