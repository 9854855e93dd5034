// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/json_file.h"

namespace velkaro {

// The journal file's text, kept equal to json_file_text(data) change by change: a change to one
// record rewrites only that record's place in it, so preparing an update costs little whatever
// the journal's size; only writing the file grows with it. Anything but a change in place, a
// record added at the end or one removed is rare and builds the text anew.
class JournalText {
  public:
    // Applies `apply` to the "uploads" object of `data` (made when missing), a change to the
    // record `upload_id` only, and brings the text along.
    void apply(Json& data, const std::string& upload_id,
               const std::function<void(Json& uploads)>& apply);
    // Builds the text anew from `data`.
    void rebuild(const Json& data);
    // The text no longer follows the data: the next rebuild makes it again.
    void invalidate() { ready_ = false; }
    bool ready() const { return ready_; }
    // Exactly json_file_text(data) while ready().
    const std::string& text() const { return text_; }

  private:
    // Where one record stands in the text.
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    std::string text_;
    // Where each record of "uploads" stands in `text_`, in the records' order; empty when there
    // is no record, and then every change builds the text anew.
    std::vector<Span> spans_;
    bool ready_ = false;
};

}  // namespace velkaro
