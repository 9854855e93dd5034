#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velkaro::testing {

// A self-signed EC certificate and its key, made by the openssl command line in `dir`.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
    // The pin of its public key, computed by openssl: "sha256//BASE64".
    std::string pin;
};

inline std::string run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen: " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// `name` is the name the certificate is issued to; 127.0.0.1 makes it valid for the test server's
// address (with a matching subjectAltName), anything else a certificate for another machine.
inline TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                             const std::string& name = "127.0.0.1") {
    std::filesystem::create_directories(dir);
    TestCertificate made{dir / (name + ".crt"), dir / (name + ".key"), ""};
    const bool address = name.find_first_not_of("0123456789.") == std::string::npos;
    run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'/CN=" +
        name + "' -addext 'subjectAltName=" + (address ? "IP:" : "DNS:") + name + "' -keyout '" +
        made.key.string() + "' -out '" + made.cert.string() + "' 2>/dev/null");
    made.pin = "sha256//" +
               run_command("openssl x509 -in '" + made.cert.string() +
                           "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                           "-sha256 -binary | openssl base64 -A");
    return made;
}

}  // namespace velkaro::testing
