#include "server/replies.h"

#include "common/json_file.h"
#include "protocol/protocol.h"
#include "server/server_state.h"

namespace velkaro {

namespace p = protocol;

namespace {

constexpr const char* ERR_UPLOAD_BUSY = "Upload ocupado por outra requisicao; tente novamente";

std::string without_base_dir(std::string message) {
    const std::string base = SERVER_STATE.base_dir().string();
    if (base.size() < 2 || base.front() != '/') return message;
    const std::string prefix = base.back() == '/' ? base : base + "/";
    for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
        message.erase(at, prefix.size());
    return message;
}

}  // namespace

http::Reply fail(unsigned status, const std::string& message) {
    Json body = Json::object();
    body[p::MEMBER_OK] = false;
    body[p::MEMBER_ERROR] = without_base_dir(message);
    return http::Reply::json(status, body);
}

http::Reply upload_busy() { return fail(503, ERR_UPLOAD_BUSY); }

}  // namespace velkaro
