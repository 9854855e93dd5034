#include "server/embedded_server.h"

#include "common/failure.h"
#include "server/bucket_destination.h"
#include "server/finalization.h"
#include "server/http_server.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "server/storage_recovery.h"
#include "server/tls_identity.h"

namespace velkaro {

EmbeddedHttpServer::EmbeddedHttpServer(std::string host, int port, std::string base_dir,
                                       std::string token, TlsFiles tls)
    : host_(std::move(host)),
      port_(port),
      base_dir_(std::move(base_dir)),
      token_(std::move(token)),
      tls_(std::move(tls)),
      app_(create_server_app()) {}

// Dropping a running server closes it quietly; only stop() logs.
EmbeddedHttpServer::~EmbeddedHttpServer() = default;

void EmbeddedHttpServer::start() {
    if (running_) return;
    http::ServerOptions options;
    if (tls_.enabled()) {
        // A half-given pair is refused rather than served as plain HTTP.
        if (tls_.cert_file.empty())
            throw Failure("Informe tambem o certificado TLS (ou nenhum dos dois para HTTP)");
        if (tls_.key_file.empty())
            throw Failure("Informe tambem a chave TLS (ou nenhum dos dois para HTTP)");
        // Checked before anything changes: a bad pair leaves the previous settings in place.
        TlsIdentity identity = load_tls_identity(tls_.cert_file, tls_.key_file);
        options.tls_cert_pem = std::move(identity.cert_pem);
        options.tls_key_pem = std::move(identity.key_pem);
        tls_pin_ = std::move(identity.pin);
    }
    // Configured before the bind: a failed bind still leaves the new folder and token in place.
    SERVER_STATE.configure(base_dir_, token_);
    // Before any request: what a process killed mid-work left is cleared or finished first.
    recover_storage(SERVER_STATE.base_dir(), SERVER_STATE.temp_dir());
    if (app_->bucket) {
        // A wrong endpoint, bucket or key stops the start here, before the port is taken.
        try {
            app_->bucket->check_bucket();
        } catch (const std::exception& e) {
            throw Failure(ERR_OBJECT_STORE_PREFIX + std::string(e.what()));
        }
        recover_bucket_publications(*app_, SERVER_STATE.base_dir(), SERVER_STATE.temp_dir());
    }
    options.host = host_;
    options.port = port_;
    server_ = std::make_unique<http::HttpServer>(app_->router, options);
    running_ = true;
    SERVER_STATE.log(std::string("Servidor iniciado em ") + scheme() + "://" + host_ + ":" +
                     std::to_string(server_->port()));
    if (tls()) SERVER_STATE.log("Pin da chave publica do certificado: " + tls_pin_);
    SERVER_STATE.log("Pasta base: " + base_dir_);
    if (app_->bucket) SERVER_STATE.log("Arquivos prontos em: " + app_->bucket->location().url());
}

void EmbeddedHttpServer::set_bucket(std::shared_ptr<BucketDestination> bucket) {
    app_->bucket = std::move(bucket);
}

void EmbeddedHttpServer::stop() {
    if (!server_ || !running_) return;
    server_->stop();
    running_ = false;
    SERVER_STATE.log("Servidor parado");
}

int EmbeddedHttpServer::bound_port() const { return server_ ? server_->port() : 0; }

}  // namespace velkaro
