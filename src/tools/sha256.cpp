#include "tools/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace kavre {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Impl()
    {
        // Only allocation can fail here; without a context no digest is possible at all.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            std::abort();
    }
    // The library keeps state for each thread that digests (its error queue), freed only when
    // that thread ends through the library's own thread exit; the blocking pool's threads live
    // as long as the program, so a digest gives it back when it goes, finished or not.
    ~Impl()
    {
        EVP_MD_CTX_free(ctx);
        OPENSSL_thread_stop();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

} // namespace kavre
