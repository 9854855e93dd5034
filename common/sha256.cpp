/*
 * Computes SHA-256 through OpenSSL's EVP interface. Sha256 owns one digest context: the
 * constructor prepares it, update feeds it, and hex_digest finishes a copy. compute_sha256 feeds
 * it a file block by block, sha256_hex feeds it one text, and stable_upload_id hashes a short key
 * through sha256_hex.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: 0x3f gives "3f".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw Failure("SHA-256 indisponivel");
    }
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) {
        throw Failure("SHA-256 indisponivel");
    }
}

Sha256& Sha256::operator=(const Sha256& other) {
    // The copy is made before anything is replaced, so if it throws, this digest keeps its state.
    if (this != &other) *this = Sha256(other);
    return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw Failure("SHA-256 falhou");
}

std::string Sha256::hex_digest() const {
    // EVP_DigestFinal_ex ends a context, which then takes no more updates, so a copy is spent
    // instead of ctx_.
    Sha256 last(*this);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(last.ctx_.get(), md, &len) != 1) throw Failure("SHA-256 falhou");
    return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.update(data.data(), data.size());
    return digest.hex_digest();
}

std::string compute_sha256(const fs::path& file_path, const HashProgress& progress_cb,
                           const CancelTest& cancel_cb) {
    // Used only as the progress total; the digest covers whatever read returns until the end of
    // the file.
    const std::uint64_t total = fs::file_size(file_path);
    const UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw system_failure(errno, file_path.string());
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 digest;
    std::unique_ptr<unsigned char[]> block(new unsigned char[SHA256_BLOCK_SIZE]);
    std::uint64_t read_so_far = 0;
    for (;;) {
        // This also runs before the last, empty read, so a cancellation can still win after the
        // final block.
        if (cancel_cb && cancel_cb()) throw Cancelled();
        // Fill a whole block so progress is reported once per 512 KiB, as callers expect.
        size_t got = 0;
        while (got < SHA256_BLOCK_SIZE) {
            const ssize_t n = ::read(file.get(), block.get() + got, SHA256_BLOCK_SIZE - got);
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
        // A file of 1300000 bytes reports 524288, 1048576 and 1300000; an empty one reports
        // nothing and yields the digest of no bytes.
        if (progress_cb && total > 0) progress_cb(read_so_far, total);
    }
    return digest.hex_digest();
}

std::string stable_upload_id(const fs::path& file_path, const std::string& file_hash) {
    // The folder is left out, so a file moved elsewhere keeps its id, while a renamed one gets
    // another.
    const std::string name = file_path.filename().string();
    const std::uint64_t size = fs::file_size(file_path);
    return sha256_hex(name + "|" + std::to_string(size) + "|" + file_hash).substr(0, 40);
}

}  // namespace velkaro
