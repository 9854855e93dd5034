// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The S3 gateway of the test cluster (tests/ceph): its settings from $VELKARO_CEPH_DIR/s3.env.
// Without them a test skips, unless it runs as root, where the cluster must be there (CI).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace velkaro::testing {

struct S3Env {
    std::string endpoint;
    std::string access_key;
    std::string secret_key;
};

inline std::optional<S3Env> load_s3_env() {
    const char* dir = std::getenv("VELKARO_CEPH_DIR");
    if (!dir || !*dir) return std::nullopt;
    std::ifstream in(std::filesystem::path(dir) / "s3.env");
    if (!in) return std::nullopt;
    S3Env env;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (name == "S3_ENDPOINT") env.endpoint = value;
        if (name == "S3_ACCESS_KEY") env.access_key = value;
        if (name == "S3_SECRET_KEY") env.secret_key = value;
    }
    if (env.endpoint.empty() || env.access_key.empty() || env.secret_key.empty())
        return std::nullopt;
    return env;
}

// A bucket name no other test uses.
inline std::string fresh_bucket_name(const std::string& stem) {
    std::random_device rd;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

}  // namespace velkaro::testing

// In a test body: the gateway's settings in `env`, or the test skips (fails as root).
#define VELKARO_REQUIRE_S3(env)                                                             \
    const auto env##_found = ::velkaro::testing::load_s3_env();                             \
    if (!env##_found) {                                                                     \
        if (::geteuid() == 0) FAIL() << "S3 gateway of the test cluster missing (as root)"; \
        GTEST_SKIP() << "no S3 gateway (tests/ceph needs root)";                            \
    }                                                                                       \
    const ::velkaro::testing::S3Env& env = *env##_found
