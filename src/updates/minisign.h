// minisign signatures over release files, checked with libsodium. Pure: the
// key, the signature and the file are all in memory, and anything malformed
// fails closed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavik::updates {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id;
    std::array<std::uint8_t, 32> key;
};

struct MinisignSignature {
    bool prehashed;  // "ED": the signature covers the file's BLAKE2b-512 hash, not the file
    MinisignKeyId key_id;
    std::array<std::uint8_t, 64> signature;
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature;
};

// `base64_file` is the standard padded base64 of the two-line .pub file.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view base64_file);
// `base64_file` is the standard padded base64 of the four-line signature file.
std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view base64_file);

// The key id matches, the file signature and the global signature (over the
// signature and the trusted comment) both verify.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> file);

// The trusted comment is tab-separated fields "key:value". Its only field
// with the key "version" names `version`: equal as semantic versions, build
// metadata included, once leading letters v are dropped from both, or else
// equal as text. A comment with two such fields names no version.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

// The trusted comment names the release: its only "file" field is
// `file_name` byte for byte (a name, no folder), and, when `require_version`,
// it names `version` as above.
std::expected<void, std::string> trusted_comment_names_release(std::string_view trusted_comment,
                                                               std::string_view file_name,
                                                               std::string_view version,
                                                               bool require_version);

// Everything a release must pass: decoding, both signatures, and the trusted
// comment naming the release file and (when `require_version`) the version.
std::expected<void, std::string> verify_release_signature(std::string_view base64_public_key,
                                                          std::string_view base64_signature,
                                                          std::span<const std::uint8_t> file,
                                                          std::string_view file_name,
                                                          std::string_view version, bool require_version);

}  // namespace tavik::updates
