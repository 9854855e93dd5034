// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/journal_text.h"

#include "client/journal_members.h"

namespace velkaro {

namespace {

using journal::UPLOADS;
using journal::uploads_of;
// Indentation of a top-level member and of a record in the file's two-space layout.
constexpr std::size_t TOP_INDENT = 2;
constexpr std::size_t RECORD_INDENT = 4;

// Appends `"key": value` as the indented dump writes a member `indent` spaces deep. A nested
// value differs from its own dump only by the indentation after each line break, and no line
// break of a dump lies inside a string (they are escaped there).
void append_member(std::string& out, const std::string& key, const Json& value,
                   std::size_t indent) {
    const std::string value_text = json_file_text(value);
    out.append(indent, ' ');
    out += compact_json(Json(key));
    out += ": ";
    std::size_t from = 0;
    for (std::size_t br = value_text.find('\n'); br != std::string::npos;
         br = value_text.find('\n', from)) {
        out.append(value_text, from, br + 1 - from);
        out.append(indent, ' ');
        from = br + 1;
    }
    out.append(value_text, from, std::string::npos);
}

// Index of the record `upload_id`, or the record count when there is none. Updates mostly touch
// the newest records, so the search starts from the end.
std::size_t position_of(const Json::object_t& records, const std::string& upload_id) {
    for (std::size_t i = records.size(); i-- > 0;) {
        if ((records.begin() + static_cast<std::ptrdiff_t>(i))->first == upload_id) return i;
    }
    return records.size();
}

const Json& record_at(const Json::object_t& records, std::size_t i) {
    return (records.begin() + static_cast<std::ptrdiff_t>(i))->second;
}

}  // namespace

void JournalText::apply(Json& data, const std::string& upload_id,
                        const std::function<void(Json& uploads)>& apply) {
    Json& uploads = uploads_of(data);
    if (!ready_ || spans_.empty() || !uploads.is_object()) {
        apply(uploads);
        ready_ = false;
        return;
    }
    const Json::object_t& records = uploads.get_ref<const Json::object_t&>();
    const std::size_t count = records.size();
    const std::size_t before = position_of(records, upload_id);
    apply(uploads);
    const std::size_t now = records.size();
    const std::size_t after = position_of(records, upload_id);

    if (before < count && after == before && now == count) {
        // Changed in place.
        std::string record;
        append_member(record, upload_id, record_at(records, after), RECORD_INDENT);
        Span& span = spans_[before];
        text_.replace(span.offset, span.length, record);
        const std::ptrdiff_t moved =
            static_cast<std::ptrdiff_t>(record.size()) - static_cast<std::ptrdiff_t>(span.length);
        span.length = record.size();
        for (std::size_t i = before + 1; i < spans_.size(); ++i) {
            spans_[i].offset =
                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(spans_[i].offset) + moved);
        }
    } else if (before < count && after == now && now + 1 == count && now > 0) {
        // Removed, with the separator before it (or after it, for the first record).
        const Span gone = spans_[before];
        const std::size_t from = before == 0 ? gone.offset : gone.offset - 2;
        const std::size_t length = before == 0 ? spans_[1].offset - gone.offset : gone.length + 2;
        text_.erase(from, length);
        spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(before));
        for (std::size_t i = before; i < spans_.size(); ++i) spans_[i].offset -= length;
    } else if (before == count && after == count && now == count + 1) {
        // Added after the last record.
        std::string record = ",\n";
        append_member(record, upload_id, record_at(records, after), RECORD_INDENT);
        const std::size_t at = spans_.back().offset + spans_.back().length;
        text_.insert(at, record);
        spans_.push_back({at + 2, record.size() - 2});
    } else if (!(before == count && after == now && now == count)) {
        // Anything else (no record was there to remove) is rare: build the text anew.
        ready_ = false;
    }
}

void JournalText::rebuild(const Json& data) {
    text_.clear();
    spans_.clear();
    ready_ = true;
    if (!data.is_object() || data.empty()) {
        text_ = json_file_text(data);
        return;
    }
    text_ += "{\n";
    bool first = true;
    for (auto member = data.begin(); member != data.end(); ++member) {
        if (!first) text_ += ",\n";
        first = false;
        if (member.key() != UPLOADS || !member->is_object() || member->empty()) {
            append_member(text_, member.key(), *member, TOP_INDENT);
            continue;
        }
        text_.append(TOP_INDENT, ' ');
        text_ += compact_json(Json(UPLOADS));
        text_ += ": {\n";
        bool first_record = true;
        for (auto record = member->begin(); record != member->end(); ++record) {
            if (!first_record) text_ += ",\n";
            first_record = false;
            const std::size_t offset = text_.size();
            append_member(text_, record.key(), *record, RECORD_INDENT);
            spans_.push_back({offset, text_.size() - offset});
        }
        text_ += '\n';
        text_.append(TOP_INDENT, ' ');
        text_ += '}';
    }
    text_ += "\n}";
}

}  // namespace velkaro
