#include "server/embedded_server.h"

#include "server/http_server.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "server/storage_recovery.h"

namespace velkaro {

EmbeddedHttpServer::EmbeddedHttpServer(std::string host, int port, std::string base_dir, std::string token)
    : host_(std::move(host)),
      port_(port),
      base_dir_(std::move(base_dir)),
      token_(std::move(token)),
      app_(create_server_app()) {}

// Dropping a running server closes it quietly; only stop() logs.
EmbeddedHttpServer::~EmbeddedHttpServer() = default;

void EmbeddedHttpServer::start() {
    if (running_) return;
    // Configured before the bind: a failed bind still leaves the new folder and token in place.
    SERVER_STATE.configure(base_dir_, token_);
    // Before any request: what a process killed mid-work left is cleared or finished first.
    recover_storage(SERVER_STATE.base_dir(), SERVER_STATE.temp_dir());
    http::ServerOptions options;
    options.host = host_;
    options.port = port_;
    server_ = std::make_unique<http::HttpServer>(app_->router, options);
    running_ = true;
    SERVER_STATE.log("Servidor iniciado em http://" + host_ + ":" + std::to_string(server_->port()));
    SERVER_STATE.log("Pasta base: " + base_dir_);
}

void EmbeddedHttpServer::stop() {
    if (!server_ || !running_) return;
    server_->stop();
    running_ = false;
    SERVER_STATE.log("Servidor parado");
}

int EmbeddedHttpServer::bound_port() const { return server_ ? server_->port() : 0; }

}  // namespace velkaro
