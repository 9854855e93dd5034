#include "server/embedded_server.h"

#include <sys/stat.h>

#include "common/failure.h"
#include "server/destination/bucket_destination.h"
#include "server/http/http_server.h"
#include "server/http/tls_identity.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "server/store/upload_expiry.h"

namespace velkaro {

EmbeddedHttpServer::EmbeddedHttpServer(std::string host, int port, std::string base_dir,
                                       std::string token, TlsFiles tls)
    : EmbeddedHttpServer(SERVER_STATE, std::move(host), port, std::move(base_dir), std::move(token),
                         std::move(tls)) {}

EmbeddedHttpServer::EmbeddedHttpServer(ServerState& state, std::string host, int port,
                                       std::string base_dir, std::string token, TlsFiles tls)
    : state_(state),
      host_(std::move(host)),
      port_(port),
      base_dir_(std::move(base_dir)),
      token_(std::move(token)),
      tls_(std::move(tls)),
      app_(create_server_app(state)) {}

// Dropping a running server closes it quietly; only stop() logs.
EmbeddedHttpServer::~EmbeddedHttpServer() { expiry_.reset(); }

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
    // Whatever the server makes (folders, chunks, records, finished files) is its own user's;
    // the finished files and their folders are opened to the group one by one when asked.
    ::umask(077);
    // Configured before the bind: a failed bind still leaves the new folder and token in place.
    state_.configure(base_dir_, token_);
    // Before any request: the folder can be shared with other servers (its file system takes
    // locks), and what a server killed mid-work left, and no live one holds, is cleared or
    // finished first.
    // A destination that cannot be used (a bucket out of reach, wrong keys) stops the start
    // here, before the port is taken; what a killed server left in it is followed up next.
    app_->store.destination().check();
    app_->store.open();
    // Uploads abandoned long ago go before the first request, then once an hour.
    expire_abandoned_uploads(app_->store);
    options.host = host_;
    options.port = port_;
    server_ = std::make_unique<http::HttpServer>(app_->router, options);
    running_ = true;
    ServerApp& app = *app_;
    expiry_ = std::make_unique<PeriodicTask>(EXPIRY_SWEEP_PERIOD,
                                             [&app] { expire_abandoned_uploads(app.store); });
    state_.tell(server_events::Started{scheme(), host_, server_->port()});
    if (tls()) state_.tell(server_events::TlsPin{tls_pin_});
    state_.tell(server_events::BaseFolder{base_dir_});
    if (auto* bucket = dynamic_cast<BucketDestination*>(&app_->store.destination()))
        state_.tell(server_events::FilesGoTo{bucket->location().url()});
}

void EmbeddedHttpServer::set_destination(std::unique_ptr<Destination> destination) {
    app_->store.set_destination(std::move(destination));
}

void EmbeddedHttpServer::stop() {
    if (!server_ || !running_) return;
    expiry_.reset();
    server_->stop();
    running_ = false;
    state_.tell(server_events::Stopped{});
}

int EmbeddedHttpServer::bound_port() const { return server_ ? server_->port() : 0; }

}  // namespace velkaro
