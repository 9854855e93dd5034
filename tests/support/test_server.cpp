#include "tests/support/test_server.h"

#include "server/server_state.h"

namespace velkaro::testing {

TestServer::TestServer(std::string token, TlsFiles tls) : token_(std::move(token)) {
    SERVER_STATE.log_queue.take_all();
    server_ = std::make_unique<EmbeddedHttpServer>("127.0.0.1", 0, base_dir_.path().string(),
                                                   token_, std::move(tls));
    server_->start();
    port_ = server_->bound_port();
    scheme_ = server_->scheme();
    // The start lines are not part of what a test looks at.
    SERVER_STATE.log_queue.take_all();
}

TestServer::~TestServer() { stop(); }

std::vector<std::string> TestServer::take_log() { return SERVER_STATE.log_queue.take_all(); }

void TestServer::stop() {
    if (server_) server_->stop();
}

}  // namespace velkaro::testing
