#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/failure.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw Failure("SHA-256 indisponivel");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.hex_digest();
}

std::string compute_sha256(const fs::path& file_path, const HashProgress& progress_cb,
                           const CancelTest& cancel_cb) {
    const std::uint64_t total = fs::file_size(file_path);
    Fd file{::open(file_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw system_failure(errno, file_path.string());
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 digest;
    std::unique_ptr<unsigned char[]> block(new unsigned char[SHA256_BLOCK_SIZE]);
    std::uint64_t read_so_far = 0;
    for (;;) {
        if (cancel_cb && cancel_cb()) throw Failure(CANCEL_MESSAGE);
        // Fill a whole block so progress is reported once per 512 KiB, as callers expect.
        size_t got = 0;
        while (got < SHA256_BLOCK_SIZE) {
            const ssize_t n = ::read(file.fd, block.get() + got, SHA256_BLOCK_SIZE - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw system_failure(errno, file_path.string());
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == 0) break;
        digest.update(block.get(), got);
        read_so_far += got;
        if (progress_cb && total > 0) progress_cb(read_so_far, total);
    }
    return digest.hex_digest();
}

std::string stable_upload_id(const fs::path& file_path, const std::string& file_hash) {
    const std::string name = file_path.filename().string();
    const std::uint64_t size = fs::file_size(file_path);
    return sha256_hex(name + "|" + std::to_string(size) + "|" + file_hash).substr(0, 40);
}

}  // namespace velkaro
