#pragma once

#include <memory>
#include <string>

namespace velkaro {

namespace http {
class HttpServer;
}
class ServerApp;
class Destination;
class ServerState;
class PeriodicTask;

// The certificate and key files of an HTTPS server; both empty serves plain HTTP.
struct TlsFiles {
    std::string cert_file;
    std::string key_file;
    bool enabled() const { return !cert_file.empty() || !key_file.empty(); }
};

// The receiving server inside a program: configures SERVER_STATE, binds host:port and serves on
// background threads until stop(). Both calls are made on one (the window's) thread.
class EmbeddedHttpServer {
  public:
    EmbeddedHttpServer(std::string host, int port, std::string base_dir, std::string token,
                       TlsFiles tls = {});
    // The same on another state than SERVER_STATE (which it configures, and into whose log it
    // writes): several servers in one process, each with its own.
    EmbeddedHttpServer(ServerState& state, std::string host, int port, std::string base_dir,
                       std::string token, TlsFiles tls = {});
    ~EmbeddedHttpServer();
    EmbeddedHttpServer(const EmbeddedHttpServer&) = delete;
    EmbeddedHttpServer& operator=(const EmbeddedHttpServer&) = delete;

    // Fails with a Failure carrying the system's text (folder creation, bind) or the TLS
    // library's (certificate, key); running stays false.
    void start();
    // Closes the listening socket and open connections; the port is free when it returns.
    void stop();

    // Finished files go there instead of final/ (set before start). start() checks it before it
    // binds (Destination::check).
    void set_destination(std::unique_ptr<Destination> destination);

    bool running() const { return running_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& base_dir() const { return base_dir_; }
    bool tls() const { return tls_.enabled(); }
    // "https" or "http".
    const char* scheme() const { return tls() ? "https" : "http"; }
    // The certificate's public key pin ("sha256//..."), known after a successful TLS start.
    const std::string& tls_pin() const { return tls_pin_; }
    // The port actually bound (port 0 binds a free ephemeral one); 0 before a successful start.
    int bound_port() const;
    ServerState& state() const { return state_; }
    ServerApp& app() const { return *app_; }

  private:
    ServerState& state_;
    std::string host_;
    int port_;
    std::string base_dir_;
    std::string token_;
    TlsFiles tls_;
    std::string tls_pin_;
    std::unique_ptr<ServerApp> app_;
    std::unique_ptr<http::HttpServer> server_;
    std::unique_ptr<PeriodicTask> expiry_;  // looks for abandoned uploads while serving
    bool running_ = false;
};

}  // namespace velkaro
