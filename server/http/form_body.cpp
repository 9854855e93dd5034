// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/http/form_body.h"

namespace velkaro::http {

// Routes each piece the form parser delivers to the current part's sink or text field, starting a
// new part when needed; MHD_NO stops the parsing and the state keeps the reason for
// finish_request.
MHD_Result iterate_post(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char* content_type, const char*, const char* data, uint64_t off,
                        size_t size) {
    auto* state = static_cast<RequestState*>(cls);
    if (state->discarding) return MHD_NO;
    try {
        if (!state->same_part(key, filename, off)) state->begin_part(key, filename, content_type);
        // A refusal, from the limits or from a file-part opener.
        if (state->request.refusal()) {
            state->discarding = true;
            return MHD_NO;
        }
        // Returning before part_has_data is set lets the next piece at offset 0 with the same key
        // continue this part.
        if (size == 0) return MHD_YES;
        state->part_has_data = true;
        if (state->sink) {
            state->sink->write(data, size);
        } else if (!state->part_is_file) {
            // Counted even when the route keeps no such field; file bytes without a sink are
            // dropped uncounted.
            if (!state->count_text(size)) {
                state->discarding = true;
                return MHD_NO;
            }
            if (state->text) state->text->append(data, size);
        }
        return MHD_YES;
    } catch (...) {
        // An exception must not unwind through the C library, so it is stored for failure_reply.
        state->failed = true;
        state->failure = std::current_exception();
        state->discarding = true;
        return MHD_NO;
    }
}

}  // namespace velkaro::http
