#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/embedded_server.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {

// A running receiving server for tests: 127.0.0.1 on a free port, a fresh base folder that is
// removed afterwards, and the given token. It configures the process-wide SERVER_STATE, so one
// process runs one TestServer at a time. Lines logged before the start are dropped.
class TestServer {
  public:
    // With `tls` files it serves HTTPS.
    explicit TestServer(std::string token = "test-token", TlsFiles tls = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& base_dir() const { return base_dir_.path(); }
    const std::string& token() const { return token_; }

    // The server log lines queued since the last call (or since the start).
    std::vector<std::string> take_log();
    // Stops early (the destructor does it otherwise); "Servidor parado" is logged.
    void stop();

  private:
    TempDir base_dir_;
    std::string token_;
    std::unique_ptr<EmbeddedHttpServer> server_;
    int port_ = 0;
    std::string scheme_ = "http";
};

}  // namespace velkaro::testing
