// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/replies.h"

#include "common/json_file.h"
#include "protocol/protocol.h"

namespace velkaro {

namespace p = protocol;

namespace {

// Builds the JSON failure reply, first cutting the base directory out of the message: with base
// "/srv/up", "open '/srv/up/a/b'" becomes "open 'a/b'".
std::string without_base_dir(std::string message, const std::filesystem::path& base_dir) {
    const std::string base = base_dir.string();
    // An empty or relative base is left alone, and so is "/", which would otherwise strip every
    // slash in the message.
    if (base.size() < 2 || base.front() != '/') return message;
    // The closing slash keeps a sibling such as "/srv/up2/x" from matching "/srv/up".
    const std::string prefix = base.back() == '/' ? base : base + "/";
    for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
        message.erase(at, prefix.size());
    return message;
}

}  // namespace

http::Reply fail(unsigned status, const std::string& message,
                 const std::filesystem::path& base_dir) {
    Json body = Json::object();
    body[p::MEMBER_OK] = false;
    body[p::MEMBER_ERROR] = without_base_dir(message, base_dir);
    return http::Reply::json(status, body);
}

http::Reply fail(const Refusal& refusal, const std::filesystem::path& base_dir) {
    return fail(refusal.status, refusal.message, base_dir);
}

}  // namespace velkaro
