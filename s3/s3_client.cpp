// SPDX-License-Identifier: GPL-3.0-or-later
#include "s3/s3_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/display_text.h"
#include "net/http_core.h"
#include "s3/xml_reply.h"

namespace velkaro::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// The store's replies we read are small (errors, upload IDs, a page of at most 1,000 uploads).
constexpr size_t REPLY_LIMIT = 1 << 20;
// How much of a store's code or message a failure quotes.
constexpr size_t STORE_TEXT_LIMIT = 512;
// Metadata header that carries the upload tag: create_multipart_upload sends it and head_object
// reads it back from the finished object. It is kept in lower case because on_header gets names in
// that form.
constexpr const char* TAG_HEADER = "x-amz-meta-velkaro-upload";

// The characters that a URI may carry unescaped; encode turns every other byte into a percent
// escape.
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. "a b/c" gives "a%20b/c"
// with keep_slash and "a%20b%2Fc" without. The hex digits are upper case because the signature is
// computed over the encoded text and its canonical form wants them so.
std::string encode(const std::string& text, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Bucket names as S3 allows them: 3-63 lower-case letters, digits, "." and "-", starting and
// ending with a letter or digit.
bool valid_bucket(const std::string& name) {
    // Checked first, which also guarantees that front() and back() below have a character to look
    // at.
    if (name.size() < 3 || name.size() > 63) return false;
    for (const char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            return false;
    const auto edge = [](char c) {
        return std::islower(static_cast<unsigned char>(c)) ||
               std::isdigit(static_cast<unsigned char>(c));
    };
    return edge(name.front()) && edge(name.back());
}

std::string store_text(const std::string& text) { return quoted_excerpt(text, STORE_TEXT_LIMIT); }

}  // namespace

// Slashes stay, since they separate the folders of a key within the URL path.
std::string encode_key(const std::string& key) { return encode(key, true); }
// Slashes are escaped too, as the canonical query string of the signature requires.
std::string encode_query_value(const std::string& value) { return encode(value, false); }

// An empty prefix adds no slash, so keys at the top of the bucket do not begin with "/".
std::string Location::key(const std::string& rest) const {
    return prefix.empty() ? rest : prefix + "/" + rest;
}

std::string Location::url() const {
    return "s3://" + bucket + (prefix.empty() ? "" : "/" + prefix);
}

Location parse_location(const std::string& text) {
    const std::string scheme = "s3://";
    if (text.rfind(scheme, 0) != 0)
        throw Failure("destino invalido: '" + text + "' (use s3://BUCKET ou s3://BUCKET/PREFIXO)");
    const std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    Location location;
    // Without a slash the count is npos, and substr then takes the whole rest as the bucket.
    location.bucket = rest.substr(0, slash);
    if (!valid_bucket(location.bucket))
        throw Failure("nome de bucket invalido: '" + location.bucket +
                      "' (3 a 63 letras minusculas, digitos, '.' ou '-')");
    if (slash != std::string::npos) {
        std::string prefix = rest.substr(slash + 1);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        for (size_t at = 0; !prefix.empty() && at <= prefix.size();) {
            const size_t end = std::min(prefix.find('/', at), prefix.size());
            const std::string part = prefix.substr(at, end - at);
            if (part.empty() || part == "." || part == "..")
                throw Failure("prefixo invalido em '" + text +
                              "': partes vazias, '.' e '..' nao sao aceitas");
            at = end + 1;
        }
        // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from looking negative and
        // being taken for control characters.
        for (const char c : prefix)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw Failure("prefixo invalido em '" + text + "': caracteres de controle");
        location.prefix = prefix;
    }
    return location;
}

namespace {

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
std::string bucket_path(const std::string& bucket) {
    std::string path = "/";
    path += encode_key(bucket);
    return path;
}

// The bucket goes into the path and not into the host name, so one endpoint serves every bucket.
std::string object_path(const std::string& bucket, const std::string& key) {
    return bucket_path(bucket) + "/" + encode_key(key);
}

// A deletion whose target is already gone has done what was asked.
const std::vector<long> GONE_OR_ABSENT = {200, 204, 404};

}  // namespace

// What one operation hands to _perform. The body and reader pointers own nothing: what they point
// to has to live until _perform returns, which holds because each operation calls it before its
// own locals or its caller's arguments go away.
struct Client::Request {
    Request(std::string method_, std::string what_, std::string path_)
        : method(std::move(method_)), what(std::move(what_)), path(std::move(path_)) {}

    std::string method;
    std::string what;   // for people: "HEAD do bucket 'b'"
    std::string path;   // encoded, from the leading "/"
    std::string query;  // canonical: sorted, encoded, "k=v" joined by "&"
    std::vector<std::string> headers;
    const std::string* body = nullptr;   // POST/PUT from memory
    const BodyReader* reader = nullptr;  // PUT streamed
    std::uint64_t length = 0;            // of the streamed body
    size_t reply_limit = REPLY_LIMIT;
    // Any status outside this list makes _perform throw, so an operation that gives a meaning to
    // 404 or 412 has to add it here and then look at the status itself.
    std::vector<long> accepted = {200};  // statuses that are no failure
};

// Filled from two sides: the header callback stores the ETag, length and tag while the reply
// arrives, and the status and body are moved in once the request has ended.
struct Client::Response {
    long status = 0;
    std::string body;
    std::string etag;
    std::optional<std::uint64_t> content_length;
    std::string upload_tag;
};

// Each path starts with "/", so trailing slashes of the endpoint are removed; otherwise the URL,
// and with it the signed path, would begin with "//".
Client::Client(Settings settings)
    : settings_(std::move(settings)), connection_(std::make_unique<net::Connection>()) {
    while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/')
        settings_.endpoint.pop_back();
}

// Defined here, where net::Connection is a complete type, as destroying the pointer to it
// requires.
Client::~Client() = default;

// The single way to the store for all operations: it builds the signed request, sends it over this
// client's connection and sorts the outcome. A request without a usable reply throws a StoreError
// with status 0, and a status that was not accepted throws one with that status and the store's
// own code; a normal return therefore means an accepted status.
Client::Response Client::_perform(const Request& request) {
    Response response;
    net::Request r;
    r.method = request.method;
    r.url = settings_.endpoint + request.path + (request.query.empty() ? "" : "?" + request.query);
    // libcurl 7.88 signs the hash of an empty payload unless told otherwise, while the gateway
    // takes a request without this header as unsigned: both agree on UNSIGNED-PAYLOAD.
    r.headers.push_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    for (const std::string& h : request.headers) r.headers.push_back(h);
    r.body = request.body;
    if (request.reader) r.reader = *request.reader;
    r.length = request.length;
    r.limits =
        net::Limits{settings_.connect_timeout, settings_.idle_timeout, settings_.request_timeout};
    r.reply_cap = request.reply_limit;
    // The lambda copies the pointer and not the flag, so raising the flag later stops a request
    // already under way. The flag has to outlive the request.
    if (stop_) r.cancelled = [stop = stop_] { return stop->load(); };
    // The store's own headers stay here; a new status line starts them over.
    r.on_header = [&response](const std::string& name, const std::string& value) {
        if (name.empty()) {
            response.etag.clear();
            response.content_length.reset();
            response.upload_tag.clear();
        } else if (name == "etag") {
            response.etag = value;
        } else if (name == "content-length") {
            // Taken only when the whole value is a number; with anything after the digits the
            // length stays unset, which head_object reports as a failure instead of trusting part
            // of a number.
            char* end = nullptr;
            const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
            if (!value.empty() && end && *end == '\0') response.content_length = v;
        } else if (name == TAG_HEADER) {
            response.upload_tag = value;
        }
    };
    // The form libcurl expects is provider, second provider, region and service, for example
    // "aws:amz:us-east-1:s3". The region is part of what is signed, so it has to match the one the
    // store checks against.
    const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";
    // Capturing by reference is fine because the callback is used only during perform() below,
    // while sigv4 and the settings are still alive.
    r.configure = [&](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
        // With SigV4 switched on, libcurl takes the access key from the user name and the secret
        // from the password to compute the signature.
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.access_key.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.secret_key.c_str());
        // When no file is given, libcurl's default trust store stays in force.
        if (!settings_.cacert.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.cacert.c_str());
    };

    net::Result result = connection_->perform(r);
    if (!result.ok()) {
        using Stop = net::Result::Stop;
        // A stop caused by the core itself is worded here with the limit that was hit; for the
        // rest libcurl's own text is used.
        std::string why;
        if (result.stop == Stop::cancelled)
            why = "interrompido";
        else if (result.stop == Stop::stalled)
            why = "o armazenamento de objetos nao respondeu em " +
                  std::to_string(settings_.idle_timeout.count()) + " s";
        else if (result.stop == Stop::past_deadline)
            why = "a requisicao nao terminou em " +
                  std::to_string(settings_.request_timeout.count()) + " s";
        else if (result.stop == Stop::too_large)
            why = "resposta maior que " + std::to_string(request.reply_limit) + " bytes";
        else
            why = result.error;
        // Status 0 tells callers that no reply was accepted from the store, and the kind tells
        // them what sort of trouble it was.
        throw StoreError(request.what + ": " + why, 0, "", "", net::failure_kind(result));
    }
    response.status = result.reply.status;
    response.body = std::move(result.reply.body);
    if (std::find(request.accepted.begin(), request.accepted.end(), response.status) ==
        request.accepted.end()) {
        // Missing elements, or a body that is not the expected XML, become empty strings, so the
        // failure still carries at least the HTTP status.
        std::string store_code = xml_text(response.body, "Code").value_or("");
        std::string store_message = xml_text(response.body, "Message").value_or("");
        if (store_code.empty()) {
            // HEAD replies carry no body: the status says it.
            if (response.status == 404) store_code = "NotFound";
            if (response.status == 403) store_code = "Forbidden";
        }
        std::string text = request.what + ": HTTP " + std::to_string(response.status);
        if (!store_code.empty()) text += " " + store_text(store_code);
        if (!store_message.empty()) text += ": " + store_text(store_message);
        // The text quotes shortened excerpts, while the code and message go along in full for
        // callers that compare them.
        throw StoreError(text, response.status, store_code, store_message);
    }
    return response;
}

// Returns only on 200; a missing bucket and a refused one both throw, told apart by the status in
// the StoreError.
void Client::head_bucket(const std::string& bucket) {
    Request r("HEAD", "HEAD do bucket '" + bucket + "'", bucket_path(bucket));
    _perform(r);
}

void Client::create_bucket(const std::string& bucket) {
    Request r("PUT", "criacao do bucket '" + bucket + "'", bucket_path(bucket));
    // The PUT needs a body, even one of zero bytes; the string is a named local so that the
    // pointer stays valid during the call.
    const std::string empty;
    r.body = &empty;
    _perform(r);
}

void Client::delete_bucket(const std::string& bucket) {
    Request r("DELETE", "remocao do bucket '" + bucket + "'", bucket_path(bucket));
    r.accepted = GONE_OR_ABSENT;
    _perform(r);
}

// Only a 404 means that the object is absent. A 403 or a broken connection throws, so reserve_name
// cannot mistake a failed check for a free name.
std::optional<ObjectInfo> Client::head_object(const std::string& bucket, const std::string& key) {
    Request r("HEAD", "HEAD do objeto '" + key + "'", object_path(bucket, key));
    r.accepted = {200, 404};
    const Response response = _perform(r);
    if (response.status == 404) return std::nullopt;
    // Fails instead of reporting a size of 0, which could not be told from an empty object.
    if (!response.content_length)
        throw StoreError(r.what + ": resposta sem Content-Length", response.status, "", "");
    return ObjectInfo{*response.content_length, response.etag, response.upload_tag};
}

// Returns true when this call created the object and false when the store answered 412 because the
// key is taken. Every other outcome throws, so false cannot hide an error; reserve_name moves on
// to its next candidate on false.
bool Client::put_if_absent(const std::string& bucket, const std::string& key,
                           const std::string& body) {
    Request r("PUT", "criacao do objeto '" + key + "'", object_path(bucket, key));
    r.headers = {"If-None-Match: *"};
    r.body = &body;
    r.accepted = {200, 412};
    return _perform(r).status == 200;
}

// Without the If-None-Match header of put_if_absent, this replaces whatever the key holds.
void Client::put_object(const std::string& bucket, const std::string& key,
                        const std::string& body) {
    Request r("PUT", "gravacao do objeto '" + key + "'", object_path(bucket, key));
    r.body = &body;
    _perform(r);
}

std::string Client::get_object(const std::string& bucket, const std::string& key, size_t limit) {
    Request r("GET", "leitura do objeto '" + key + "'", object_path(bucket, key));
    // A longer object fails the request; it is not cut to the limit.
    r.reply_limit = limit;
    return _perform(r).body;
}

void Client::delete_object(const std::string& bucket, const std::string& key) {
    Request r("DELETE", "remocao do objeto '" + key + "'", object_path(bucket, key));
    // Makes a repeated deletion harmless, which release_name depends on when a reservation is gone
    // already.
    r.accepted = GONE_OR_ABSENT;
    _perform(r);
}

std::string Client::create_multipart_upload(const std::string& bucket, const std::string& key,
                                            const std::string& upload_tag) {
    Request r("POST", "inicio do envio em partes de '" + key + "'", object_path(bucket, key));
    // "uploads=" and not "uploads": libcurl 7.88 signs the query as written, and this is its
    // canonical form.
    r.query = "uploads=";
    if (!upload_tag.empty()) r.headers.push_back(std::string(TAG_HEADER) + ": " + upload_tag);
    const Response response = _perform(r);
    // Without an ID the upload could be neither filled nor aborted, so a 200 lacking one is
    // treated as a failure and quotes the start of the reply.
    const std::string id = xml_text(response.body, "UploadId").value_or("");
    if (id.empty())
        throw StoreError(r.what + ": resposta sem UploadId: " + quoted_excerpt(response.body, 300),
                         response.status, "", "");
    return id;
}

// Parts count from 1. The reader supplies the length bytes of the body, and the returned ETag must
// be kept, because complete_multipart_upload has to name it for this part.
std::string Client::upload_part(const std::string& bucket, const std::string& key,
                                const std::string& upload_id, int part_number, std::uint64_t length,
                                const BodyReader& reader) {
    Request r("PUT", "envio da parte " + std::to_string(part_number) + " de '" + key + "'",
              object_path(bucket, key));
    // The names are already in the sorted order that the signature needs: "partNumber" comes
    // before "uploadId".
    r.query =
        "partNumber=" + std::to_string(part_number) + "&uploadId=" + encode_query_value(upload_id);
    r.reader = &reader;
    r.length = length;
    const Response response = _perform(r);
    if (response.etag.empty())
        throw StoreError(r.what + ": resposta sem ETag", response.status, "", "");
    return response.etag;
}

// Element i of etags belongs to part i + 1, so the vector has to be complete and in part order
// whatever order the parts arrived in. Two tags give part 1 and part 2 in the list, and the store
// joins the parts by those numbers.
void Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<std::string>& etags) {
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                xml_escape(etags[i]) + "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    Request r("POST", "conclusao do envio em partes de '" + key + "'", object_path(bucket, key));
    r.query = "uploadId=" + encode_query_value(upload_id);
    r.headers = {"Content-Type: application/xml"};
    r.body = &body;
    const Response response = _perform(r);
    // A store may answer 200 and still fail the completion, telling so in the body.
    if (xml_text(response.body, "Error")) {
        const std::string code = xml_text(response.body, "Code").value_or("");
        const std::string message = xml_text(response.body, "Message").value_or("");
        throw StoreError(r.what + ": HTTP 200 " + store_text(code) + ": " + store_text(message),
                         response.status, code, message);
    }
}

// An upload that is already gone counts as aborted, so the call can be repeated for the same ID.
void Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) {
    Request r("DELETE", "cancelamento do envio em partes de '" + key + "'",
              object_path(bucket, key));
    r.query = "uploadId=" + encode_query_value(upload_id);
    r.accepted = GONE_OR_ABSENT;
    _perform(r);
}

// Gathers the keys of all pages in one vector, asking for each next page with the token of the
// previous reply. The page bound keeps a store that hands out ever new tokens from holding the
// loop forever.
std::vector<std::string> Client::list_objects(const std::string& bucket,
                                              const std::string& prefix) {
    std::vector<std::string> keys;
    std::string token;
    for (int page = 0; page < 100000; ++page) {
        Request r("GET", "lista de objetos de '" + bucket + "'", bucket_path(bucket));
        // Sorted by name, as the signature's canonical query is.
        if (!token.empty()) r.query += "continuation-token=" + encode_query_value(token) + "&";
        r.query += "list-type=2";
        if (!prefix.empty()) r.query += "&prefix=" + encode_query_value(prefix);
        const Response response = _perform(r);
        for (const std::string_view block : xml_blocks(response.body, "Contents"))
            if (auto key = xml_text(block, "Key"); key && !key->empty()) keys.push_back(*key);
        // A reply without this element counts as the last page.
        if (xml_text(response.body, "IsTruncated").value_or("false") != "true") break;
        const std::string next = xml_text(response.body, "NextContinuationToken").value_or("");
        // An empty or repeated token would fetch the same page again, so the listing ends with
        // what it has.
        if (next.empty() || next == token) break;
        token = next;
    }
    return keys;
}

// Pages through unfinished uploads with a pair of markers, since one key can have several uploads
// and a page may end between two of them.
std::vector<MultipartUpload> Client::list_multipart_uploads(const std::string& bucket,
                                                            const std::string& prefix) {
    std::vector<MultipartUpload> uploads;
    std::string key_marker;
    std::string id_marker;
    for (int page = 0; page < 10000; ++page) {
        Request r("GET", "lista de envios em partes de '" + bucket + "'", bucket_path(bucket));
        // Sorted by name, as the signature's canonical query is.
        if (!key_marker.empty()) r.query += "key-marker=" + encode_query_value(key_marker) + "&";
        if (!prefix.empty()) r.query += "prefix=" + encode_query_value(prefix) + "&";
        if (!id_marker.empty())
            r.query += "upload-id-marker=" + encode_query_value(id_marker) + "&";
        // Comes last because "-" sorts before "s", which puts "upload-id-marker" ahead of
        // "uploads".
        r.query += "uploads=";
        const Response response = _perform(r);
        for (const std::string_view block : xml_blocks(response.body, "Upload")) {
            MultipartUpload upload;
            upload.key = xml_text(block, "Key").value_or("");
            upload.upload_id = xml_text(block, "UploadId").value_or("");
            // An entry lacking its key or its ID is left out, because aborting an upload takes
            // both.
            if (!upload.key.empty() && !upload.upload_id.empty()) uploads.push_back(upload);
        }
        if (xml_text(response.body, "IsTruncated").value_or("false") != "true") break;
        const std::string next_key = xml_text(response.body, "NextKeyMarker").value_or("");
        const std::string next_id = xml_text(response.body, "NextUploadIdMarker").value_or("");
        // The same key with a new upload ID is still progress, so the listing ends only when both
        // markers repeat or no key is given.
        if (next_key.empty() || (next_key == key_marker && next_id == id_marker)) break;
        key_marker = next_key;
        id_marker = next_id;
    }
    return uploads;
}

}  // namespace velkaro::s3
