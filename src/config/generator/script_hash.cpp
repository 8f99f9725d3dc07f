/*
 * Turns a script's bytes into a content-security-policy hash source, using libsodium's SHA-256 and
 * base64.
 */
#include "config/generator/script_hash.h"

#include <sodium.h>

#include <array>

namespace tavik::config::generator {

std::expected<std::string, std::string> script_hash_source(std::span<const std::uint8_t> script) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));

    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), script.data(), script.size());

    // Policy sources use the original alphabet with padding, not base64url.
    constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
    // Sized by libsodium for the 32-byte digest plus the terminating NUL.
    // std::string(base64.data()) relies on that NUL to find the end of the 44 characters.
    std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, kVariant)> base64{};
    sodium_bin2base64(base64.data(), base64.size(), digest.data(), digest.size(), kVariant);
    return "'sha256-" + std::string(base64.data()) + "'";
}

}  // namespace tavik::config::generator
