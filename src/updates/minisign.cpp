// minisign signatures over release files, checked with libsodium.
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "config/semantic_version.h"
#include "updates/update_feed.h"

namespace tavik::updates {

namespace {

// Prefixes of the comment lines; only the trusted comment is covered by a signature (the global
// one), and the untrusted one is checked for its prefix and otherwise ignored.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kFileKey = "file";

std::unexpected<std::string> malformed(std::string_view what) {
    return std::unexpected("malformed minisign " + std::string(what));
}

// Standard alphabet, padding required, nothing else allowed around it.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Room for every whole group of four characters plus three spare bytes: 56 characters give 45
    // bytes, and length reports the 42 actually decoded.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored (nullptr), and end must reach the end of the text, so trailing
    // spaces or text after the padding make the decode fail instead of being dropped.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The lines of a small text file: each ends in a line feed (the last one may
// lack it); a carriage return before the line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For "a\r\nb\n" this gives "a" and "b": a final line feed adds no empty line, while an empty
    // line in the middle stays and so upsets the exact line counts below.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

// sodium_init returns 1 when libsodium has already started, so each call after the first also
// counts as success; only a negative result is failure.
bool ensure_sodium() {
    return sodium_init() >= 0;
}

// The value of the trusted comment's field "key:value" with this key; none
// when no field has it, or more than one (which of them would the signer mean?).
std::optional<std::string_view> only_field(std::string_view trusted_comment, std::string_view key) {
    // Fields are split on tabs. For "file:a\tversion:1.4.0" and key "version" this returns
    // "1.4.0"; "versionX:1" does not match because the byte after the key must be a colon, and
    // "version:" gives an empty value.
    std::optional<std::string_view> found;
    for (;;) {
        const std::size_t tab = trusted_comment.find('\t');
        const std::string_view field = trusted_comment.substr(0, tab);
        if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
            // A second field with the key makes the whole lookup fail.
            if (found) return std::nullopt;
            found = field.substr(key.size() + 1);
        }
        if (tab == std::string_view::npos) return found;
        trusted_comment.remove_prefix(tab + 1);
    }
}

}  // namespace

// The argument is the key file itself in base64; decoded it must be two lines, an untrusted
// comment and a base64 line of exactly 42 bytes: two algorithm bytes, the key id from byte 2 and
// the key from byte 10.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return malformed("public key: not base64");
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return malformed("public key file");
    auto raw = decode_exact<42>(lines[1]);
    if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return malformed("public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return malformed("signature: not base64");
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    // Exactly four lines: untrusted comment, signature line, trusted comment, and the global
    // signature over the signature and that comment.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return malformed("signature file");
    auto raw = decode_exact<74>(lines[1]);
    // The second algorithm byte is 'd' for a signature over the file itself and 'D' for one over
    // its hash, which prehashed records.
    if (!raw || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return malformed("signature");
    auto global = decode_exact<64>(lines[3]);
    if (!global) return malformed("global signature");
    MinisignSignature signature;
    signature.prehashed = (*raw)[1] == 'D';
    std::memcpy(signature.key_id.data(), raw->data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), raw->data() + 10, signature.signature.size());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    signature.global_signature = *global;
    return signature;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> file) {
    if (!ensure_sodium()) return std::unexpected(std::string("libsodium could not start"));
    // Checked first so that a signature by another key is reported as such, not as a signature
    // that does not verify.
    if (signature.key_id != key.key_id) return std::unexpected(std::string("signed with another key"));

    int verified;
    if (signature.prehashed) {
        // Prehashed signatures sign the unkeyed generic hash of the whole file at its largest
        // output size, not the file bytes.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
        verified =
            crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified =
            crypto_sign_verify_detached(signature.signature.data(), file.data(), file.size(), key.key.data());
    }
    if (verified != 0) return std::unexpected(std::string("the file signature does not verify"));

    // The global signature covers the file signature's bytes followed by the trusted comment text,
    // so the comment cannot be changed, or moved onto another signature, without this check
    // failing.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the global signature does not verify"));
    return {};
}

// False when the comment has no version field or has it twice.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
    const auto named = only_field(trusted_comment, kVersionKey);
    if (!named) return false;
    auto a = config::SemanticVersion::parse(drop_leading_v(*named));
    auto b = config::SemanticVersion::parse(drop_leading_v(version));
    // Build metadata counts too, although precedence ignores it: the signer
    // vouched for one exact release, and 1.4.0+7 is another build than 1.4.0,
    // published as another file (the file name carries the version text).
    if (a && b) return *a == *b && a->build == b->build;
    // When either side does not parse as a semantic version, only the exact text matches.
    return *named == version;
}

std::expected<void, std::string> trusted_comment_names_release(std::string_view trusted_comment,
                                                               std::string_view file_name,
                                                               std::string_view version,
                                                               bool require_version) {
    // A key signs every kind of release file; the signature vouches for this
    // one only when its comment names it.
    if (only_field(trusted_comment, kFileKey) != file_name)
        return std::unexpected("the signature does not name the file " + std::string(file_name));
    // A missing or repeated file field gives none, which never equals file_name, so such comments
    // fail above; the version is checked only when the caller requires it.
    if (require_version && !trusted_comment_names_version(trusted_comment, version))
        return std::unexpected("the signature does not name version " + std::string(version));
    return {};
}

std::expected<void, std::string> verify_release_signature(std::string_view base64_public_key,
                                                          std::string_view base64_signature,
                                                          std::span<const std::uint8_t> file,
                                                          std::string_view file_name,
                                                          std::string_view version, bool require_version) {
    // Both files must decode and the cryptographic checks must pass before the trusted comment is
    // read for the file name and version, since until then that text is not vouched for.
    auto key = decode_minisign_public_key(base64_public_key);
    if (!key) return std::unexpected(key.error());
    auto signature = decode_minisign_signature(base64_signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto verified = verify_minisign(*key, *signature, file); !verified) return verified;
    return trusted_comment_names_release(signature->trusted_comment, file_name, version, require_version);
}

}  // namespace tavik::updates
