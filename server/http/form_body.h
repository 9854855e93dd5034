// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading a request's form body: its parts as they arrive, text fields kept within the limits,
// file parts handed to the route's sinks. Used by the HTTP layer only.

#include <microhttpd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "server/http/http_server.h"

namespace velkaro::http {

// Everything one request carries between the calls of the access handler.
struct RequestState {
    const Route* route = nullptr;
    const Router* router = nullptr;
    Request request;
    MHD_PostProcessor* post = nullptr;
    std::optional<Reply> early;  // decided before the body: 404, 405, a refused token
    bool discarding = false;     // the rest of the body is read and dropped
    bool failed = false;         // an uncaught failure: 500 once the body is read
    std::exception_ptr failure;  // what it was
    bool body_invalid = false;   // the form parser gave up

    // The part being received.
    bool in_part = false;
    std::string part_key;
    bool part_is_file = false;
    bool part_has_data = false;
    FileSink* sink = nullptr;
    std::string* text = nullptr;
    size_t text_bytes = 0;
    size_t parts = 0;
    const ServerOptions* limits = nullptr;

    ~RequestState() {
        // The parser may still deliver pieces while it is destroyed; they are dropped.
        discarding = true;
        sink = nullptr;
        if (post) MHD_destroy_post_processor(post);
    }

    void end_part() {
        if (sink) sink->close();
        sink = nullptr;
        text = nullptr;
        in_part = false;
    }

    // Counts text against the request's limits; false (and the request refused) beyond them.
    bool count_text(size_t bytes) {
        text_bytes += bytes;
        if (text_bytes <= limits->max_text_bytes) return true;
        request.refuse(route_limit_reply("Campos de texto grandes demais"));
        return false;
    }
    Reply route_limit_reply(const char* message) const { return router->limit_reply(413, message); }

    bool begin_part(const char* key, const char* filename, const char* content_type) {
        end_part();
        in_part = true;
        part_key = key ? key : "";
        part_is_file = filename != nullptr;
        part_has_data = false;
        if (++parts > limits->max_parts) {
            request.refuse(route_limit_reply("Partes demais no formulario"));
            return false;
        }
        if (!count_text(limits->part_cost + part_key.size() +
                        (filename ? std::strlen(filename) : 0) +
                        (content_type ? std::strlen(content_type) : 0)))
            return false;
        if (part_is_file) {
            // Only the first file part of a name is kept; later ones are dropped.
            if (!route->open_file || request.files_.count(part_key)) return true;
            FilePartInfo info{part_key, filename, content_type ? content_type : ""};
            std::unique_ptr<FileSink> opened = route->open_file(request, info);
            if (!opened) return true;
            sink = opened.get();
            request.files_.emplace(part_key, std::move(opened));
        } else {
            // The first text field of a name wins, as a form reader's get() would give.
            const auto& wanted = route->text_fields;
            if (request.fields_.count(part_key) ||
                std::find(wanted.begin(), wanted.end(), part_key) == wanted.end())
                return true;
            text = &request.fields_[part_key];
        }
        return true;
    }

    bool same_part(const char* key, const char* filename, uint64_t off) const {
        if (!in_part) return false;
        if (off > 0) return true;
        // A part may be announced by an empty piece first; a new one starts at offset 0 again.
        return !part_has_data && part_key == (key ? key : "") &&
               part_is_file == (filename != nullptr);
    }
};

// The form parser's callback: one piece of a part (cls is the RequestState).
MHD_Result iterate_post(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                        const char* content_type, const char* transfer_encoding, const char* data,
                        uint64_t off, size_t size);

}  // namespace velkaro::http
