#pragma once
// SHA-256 digests as the tools installer compares them: 64 lower-case hexadecimal digits.

#include <memory>
#include <string>
#include <string_view>

namespace kavre {

// An incremental SHA-256 (OpenSSL's EVP). Move-only; one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far, as 64 lower-case hex digits. Ends the computation:
    // call it once.
    [[nodiscard]] std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of `bytes` in one call.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

} // namespace kavre
