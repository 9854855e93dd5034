#pragma once

// A file cut into chunks the way the sending client cuts it, the multipart parts of each chunk
// request, and a wait for what the server does after its reply.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "tests/server/http_test_client.h"

namespace velkaro::testing {

struct Upload {
    std::string id;
    std::string filename;
    std::string bytes;
    size_t chunk_size;

    // Hashed once: the parts of every chunk carry it.
    std::string sha() const {
        if (sha_.empty()) sha_ = sha256_hex(bytes);
        return sha_;
    }
    int total() const {
        return bytes.empty() ? 1 : static_cast<int>((bytes.size() + chunk_size - 1) / chunk_size);
    }
    std::string chunk(int i) const {
        const size_t from = static_cast<size_t>(i) * chunk_size;
        return from >= bytes.size() ? std::string() : bytes.substr(from, chunk_size);
    }
    // The fields in the client's order, then the file part.
    std::vector<Part> parts(int i) const {
        return {Part::field("upload_id", id),
                Part::field("filename", filename),
                Part::field("total_chunks", std::to_string(total())),
                Part::field("chunk_index", std::to_string(i)),
                Part::field("file_size", std::to_string(bytes.size())),
                Part::field("file_sha256", sha()),
                Part::file("chunk", chunk(i), filename + ".part" + std::to_string(i))};
    }

    mutable std::string sha_ = {};
};

inline std::vector<Part> with(std::vector<Part> parts, const std::string& name,
                              const std::string& value) {
    for (Part& p : parts)
        if (p.name == name) p.value = value;
    return parts;
}

inline std::vector<Part> without(std::vector<Part> parts, const std::string& name) {
    std::erase_if(parts, [&](const Part& p) { return p.name == name; });
    return parts;
}

// Waits for a condition that the server brings about on a thread of its own (up to 10 s).
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace velkaro::testing
