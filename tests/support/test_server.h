#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/embedded_server.h"
#include "server/server_state.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {

// A running receiving server for tests: 127.0.0.1 on a free port, the given token, and the log it
// writes. By default it uses a fresh base folder that is removed afterwards and configures the
// process-wide SERVER_STATE, so one process runs one such server at a time. Given a base folder,
// it has a state of its own instead: several of them, sharing one folder, run side by side in one
// process, as several receiving machines behind a load balancer would. Lines logged before the
// start are dropped.
class TestServer {
  public:
    // With `tls` files it serves HTTPS.
    explicit TestServer(std::string token = "test-token", TlsFiles tls = {});
    // On `base_dir` (kept afterwards), with a state of its own.
    TestServer(const std::filesystem::path& base_dir, std::string token);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::string& token() const { return token_; }
    ServerState& state() const { return *state_; }
    EmbeddedHttpServer& server() const { return *server_; }

    // The server log lines queued since the last call (or since the start).
    std::vector<std::string> take_log();
    // Stops early (the destructor does it otherwise); "Servidor parado" is logged.
    void stop();
    // A new server on the same folder and port, as after a restart of the program (it recovers
    // what was left before it serves).
    void restart();

  private:
    void start(TlsFiles tls);

    std::optional<TempDir> own_dir_;
    std::filesystem::path base_dir_;
    std::string token_;
    std::unique_ptr<ServerState> own_state_;
    ServerState* state_ = &SERVER_STATE;
    std::unique_ptr<EmbeddedHttpServer> server_;
    int port_ = 0;
    std::string scheme_ = "http";
};

}  // namespace velkaro::testing
