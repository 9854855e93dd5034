#pragma once

// Small files that hold a secret or what the program trusts: a token, S3 keys, a TLS key or
// certificate.

#include <cstddef>
#include <string>

namespace velkaro {

struct FileReading {
    std::string what;        // begins every failure's text: "--token-file", "Chave TLS"
    std::size_t most_bytes;  // a larger file is refused
    std::string too_large;   // what follows "what: " then
    bool owner_only = true;  // refuse a file that others may read or change
    bool feminine = false;   // the Portuguese words for a "chave" rather than an "arquivo"
};

// The file's text. With `owner_only`, a file that other users may read or change is refused (they
// could use the secret, or put their own in its place) with the chmod that mends it. Failures
// are Failure, naming the path.
std::string read_small_file(const std::string& path, const FileReading& how);

}  // namespace velkaro
