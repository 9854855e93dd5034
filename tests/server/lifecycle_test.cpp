/*
 * Checks how the embedded server starts, fails to start and stops, and what each leaves behind in
 * SERVER_STATE, the process-wide object holding the base folder, the token and the log queue.
 * Servers mostly ask for port 0 and the tests read the real one from bound_port() after start(),
 * then talk to it over loopback. Since the state is shared, the fixture empties the log queue
 * before each test, which lets tests compare exact log lines or demand none. The last test uses a
 * queue of its own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/constants.h"
#include "common/failure.h"
#include "server/embedded_server.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "velkaro/build_settings.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::RawConnection;
using testing::TempDir;

// A listener on a loopback port that the test holds.
struct HeldPort {
    // Member initializers run before the constructor body, so the socket is already open when bind
    // needs it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    HeldPort() {
        // The port stays zero, so the system picks a free one and getsockname reads it back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // Bracket, ten characters of date, a space, eight of time, bracket and space make 22. A
    // shorter line would make substr throw.
    for (const auto& l : lines) out.push_back(l.substr(22));  // past "[dd/mm/YYYY HH:MM:SS] "
    return out;
}

class Lifecycle : public ::testing::Test {
  protected:
    // Lines left by an earlier test in the same process would break the checks for an empty queue.
    void SetUp() override { SERVER_STATE.log_queue.take_all(); }
    TempDir dir;
};

TEST_F(Lifecycle, FreshStateHoldsTheTokenOfTheBuild) {
    // A new object is needed here, because starting a server puts its own token in SERVER_STATE.
    EXPECT_EQ(ServerState().token(), VELKARO_DEFAULT_TOKEN);
    EXPECT_EQ(ServerState().token(), DEFAULT_TOKEN);
}

TEST_F(Lifecycle, StartLogsAndServesStopLogsAndFreesThePort) {
    const std::string base = (dir / "data").string();
    EmbeddedHttpServer server("127.0.0.1", 0, base, "tok");
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());  // constructing binds nothing
    server.start();
    ASSERT_TRUE(server.running());
    const int port = server.bound_port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(fs::is_directory(dir / "data" / "temp"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "final"));
    EXPECT_EQ(SERVER_STATE.base_dir(), fs::path(base));
    EXPECT_EQ(SERVER_STATE.token(), "tok");
    server.start();  // already running: nothing happens
    // take_all also empties the queue, so the later comparison sees only what stop logs. Two lines
    // exactly shows that the second start logged nothing.
    EXPECT_EQ(
        messages(SERVER_STATE.log_queue.take_all()),
        (std::vector<std::string>{"Servidor iniciado em http://127.0.0.1:" + std::to_string(port),
                                  "Pasta base: " + base}));

    HttpClient http("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(http.get("/health").status, 200);

    // A keep-alive connection held open by a client is closed by stop.
    RawConnection idle(port);
    idle.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    // read_some returns once the reply is complete, which leaves the connection open and idle for
    // the stop below.
    EXPECT_EQ(RawConnection::status_of(idle.read_some()), 200);

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    // An idle keep-alive client must not hold stop up until some longer timeout runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(idle.wait_closed(std::chrono::milliseconds(1000)));
    EXPECT_EQ(messages(SERVER_STATE.log_queue.take_all()),
              std::vector<std::string>{"Servidor parado"});
    server.stop();  // a second stop does nothing
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());

    // The same port binds again at once (connections of the old server sit in TIME_WAIT).
    EmbeddedHttpServer again("127.0.0.1", port, base, "tok2");
    again.start();
    EXPECT_EQ(again.bound_port(), port);
    EXPECT_EQ(HttpClient("http://127.0.0.1:" + std::to_string(port)).get("/health").status, 200);
    again.stop();
}

// The folder and token are stored, and the folders made, even though the bind then fails; the
// checks after the catch pin this down.
TEST_F(Lifecycle, TakenPortFailsWithTheSystemTextAndKeepsTheNewConfiguration) {
    HeldPort held;
    EmbeddedHttpServer server("127.0.0.1", held.port, (dir / "new").string(), "new-token");
    try {
        server.start();
        FAIL() << "bound a taken port";
    } catch (const Failure& e) {
        // The port is the one asked for, and the tail is the system's own text for EADDRINUSE.
        EXPECT_EQ(std::string(e.what()), "Failed to bind to port " + std::to_string(held.port) +
                                             ": Address already in use");
    }
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.bound_port(), 0);
    EXPECT_EQ(SERVER_STATE.base_dir(), dir / "new");
    EXPECT_EQ(SERVER_STATE.token(), "new-token");
    EXPECT_TRUE(fs::is_directory(dir / "new" / "temp"));
    // Stopping after a failed start must not log a stop line.
    server.stop();
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());
}

// On Linux, two listeners that both set SO_REUSEPORT can share a port; the second start would then
// succeed and this test would fail.
TEST_F(Lifecycle, TwoServersNeverShareAPort) {
    EmbeddedHttpServer first("127.0.0.1", 0, (dir / "a").string(), "t");
    first.start();
    // The first server must be running already, as its port is known only after start.
    EmbeddedHttpServer second("127.0.0.1", first.bound_port(), (dir / "b").string(), "t");
    EXPECT_THROW(second.start(), Failure);
    EXPECT_FALSE(second.running());
    // Nor on the wildcard address beside a loopback listener.
    EmbeddedHttpServer wildcard("0.0.0.0", first.bound_port(), (dir / "c").string(), "t");
    EXPECT_THROW(wildcard.start(), Failure);
    first.stop();
}

TEST_F(Lifecycle, WildcardHostAcceptsLoopbackAndNamesResolve) {
    for (const char* host : {"0.0.0.0", "localhost"}) {
        EmbeddedHttpServer server(host, 0, (dir / "w").string(), "t");
        server.start();
        EXPECT_EQ(HttpClient("http://127.0.0.1:" + std::to_string(server.bound_port()))
                      .get("/health")
                      .status,
                  200)
            << host;
        server.stop();
    }
    // IPv6 loopback where the machine has it.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    // No IPv6 support in the kernel: the IPv4 checks above still count, so the test ends as
    // passed.
    if (probe < 0) return;
    ::close(probe);
    EmbeddedHttpServer server("::1", 0, (dir / "v6").string(), "t");
    try {
        server.start();
    } catch (const Failure& e) {
        // An IPv6 socket can exist while ::1 is not configured, so a failure here skips the test
        // instead of failing it.
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(
        HttpClient("http://[::1]:" + std::to_string(server.bound_port())).get("/health").status,
        200);
    server.stop();
}

TEST_F(Lifecycle, BadHostAndPortAreClearFailures) {
    // The .invalid domain is reserved and never resolves, and 999 does not fit an IPv4 octet. The
    // ports lie on either side of the valid range, which ends at 65535.
    for (const auto& [host, port, words] : std::vector<std::tuple<std::string, int, std::string>>{
             {"no.such.host.invalid", 0, "Endereco invalido"},
             {"999.1.1.1", 0, "Endereco invalido"},
             {"127.0.0.1", 70000, "Porta invalida"},
             {"127.0.0.1", -1, "Porta invalida"}}) {
        EmbeddedHttpServer server(host, port, (dir / "x").string(), "t");
        try {
            server.start();
            // ADD_FAILURE records the error and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << host << ":" << port;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
        EXPECT_FALSE(server.running());
    }
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());
}

TEST_F(Lifecycle, FolderThatCannotBeMadeFailsBeforeTheBind) {
    // A regular file stands where a parent folder is needed, so creating "file/data" fails
    // whatever the user's rights are.
    testing::write_file(dir / "file", "x");
    const std::string base = (dir / "file" / "data").string();
    EmbeddedHttpServer server("127.0.0.1", 0, base, "folder-token");
    EXPECT_THROW(server.start(), Failure);
    EXPECT_FALSE(server.running());
    // The new configuration stays in place after this failure too.
    EXPECT_EQ(SERVER_STATE.base_dir(), fs::path(base));
    EXPECT_EQ(SERVER_STATE.token(), "folder-token");
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());
}

TEST_F(Lifecycle, NeverStartedStopDoesNothing) {
    EmbeddedHttpServer server("127.0.0.1", 0, (dir / "z").string(), "t");
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(SERVER_STATE.log_queue.empty());
}

TEST_F(Lifecycle, LogQueueWaitPop) {
    LogQueue queue;
    // Nothing was pushed, so the wait runs out and gives no value.
    EXPECT_FALSE(queue.wait_pop(std::chrono::milliseconds(10)).has_value());
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.push("line");
    });
    // The delay in the writer lets this call start waiting first. Five seconds is only a limit;
    // the push should end the wait much sooner.
    EXPECT_EQ(queue.wait_pop(std::chrono::seconds(5)), "line");
    writer.join();
    queue.push("a");
    queue.push("b");
    EXPECT_EQ(queue.try_pop(), "a");
    // Lines come out in the order they were pushed, and take_all returns just those try_pop has
    // not taken.
    EXPECT_EQ(queue.take_all(), std::vector<std::string>{"b"});
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace velkaro
