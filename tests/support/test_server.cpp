/*
 * Runs an embedded HTTP server for a test; both constructors and restart() go through start(),
 * which works on whichever state state_ points to.
 */
#include "tests/support/test_server.h"

namespace velkaro::testing {

TestServer::TestServer(std::string token, TlsFiles tls) : token_(std::move(token)) {
    own_dir_.emplace();
    base_dir_ = own_dir_->path();
    start(std::move(tls));
}

TestServer::TestServer(const std::filesystem::path& base_dir, std::string token)
    : base_dir_(base_dir), token_(std::move(token)), own_state_(std::make_unique<ServerState>()) {
    // Must precede start(), which would otherwise use SERVER_STATE.
    state_ = own_state_.get();
    start({});
}

void TestServer::start(TlsFiles tls) {
    state_->log_queue.take_all();
    server_ = std::make_unique<EmbeddedHttpServer>(*state_, "127.0.0.1", port_, base_dir_.string(),
                                                   token_, std::move(tls));
    server_->start();
    // port_ is 0 only until this first runs, so restart() asks for the same port again.
    port_ = server_->bound_port();
    scheme_ = server_->scheme();
    // The start lines are not part of what a test looks at.
    state_->log_queue.take_all();
}

TestServer::~TestServer() { stop(); }

std::vector<std::string> TestServer::take_log() { return state_->log_queue.take_all(); }

void TestServer::stop() {
    // Null when constructing the replacement threw during restart().
    if (server_) server_->stop();
}

void TestServer::restart() {
    stop();
    // Without this, the assignment in start() would destroy the old server only after constructing
    // the new one.
    server_.reset();
    start({});
}

}  // namespace velkaro::testing
