/*
 * Exercises the release-signature checks: verify_release_signature over a base64 minisign
 * signature file, the decoders for signatures and public keys, and the trusted-comment matchers
 * for the file and version fields. Each Minisign test signs with the fixture's key "a" and
 * verifies against that key's public text, so anything signed with "b" models a foreign signer.
 * The helpers rebuild signature files line by line so that a case can change exactly one decoded
 * byte and leave everything else well-formed. Tampered, truncated or malformed inputs must all
 * fail.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "minisign_fixture.h"

using tavik::updates::decode_minisign_public_key;
using tavik::updates::decode_minisign_signature;
using tavik::updates::trusted_comment_names_release;
using tavik::updates::trusted_comment_names_version;
using tavik::updates::verify_release_signature;

namespace {

// Binary bytes, a NUL among them: the length comes from the array, not a count.
constexpr char kReleaseHead[] =
    "\x7f"
    "ELF release bytes\0\x01\x02";
// sizeof counts the literal's terminating NUL, so subtracting one keeps every byte through the
// embedded NUL and the two bytes after it. The literal is split after \x7f because a hex escape
// would otherwise swallow the following E. The 5000 'z's make the file long enough for the flip at
// offset 3000 below.
const std::string kRelease = std::string(kReleaseHead, sizeof kReleaseHead - 1) + std::string(5000, 'z');
const std::string kFileName = "Tavik-1.4.0-linux-x64.AppImage";
// Tab-separated key:value fields; the tests expect the file field to equal kFileName and the
// version field to match the offered version.
const std::string kComment = "timestamp:1767225600\tfile:" + kFileName + "\tversion:1.4.0";

// A view over the string's own storage, valid only while that string lives and is unchanged; no
// bytes are copied.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits on line feeds, which are dropped; a final line feed yields no empty trailing element, so
// join(lines(x)) gives back x whenever x ends in a line feed.
std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Appends a line feed after every part, the last included, so each part becomes a complete line.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts)
        out += part + "\n";
    return out;
}

// Re-encodes line `index` (a base64 line) with byte `at` changed by `change`.
std::string with_decoded_line_changed(const std::string& file, std::size_t index, std::size_t at,
                                      const std::function<void(char&)>& change) {
    // at() throws std::out_of_range for a missing line or byte, so a bad index fails the test
    // loudly.
    auto parts = lines(file);
    std::string raw = MinisignFixture::unbase64(parts.at(index));
    change(raw.at(at));
    // Decoding, changing and re-encoding keeps the line valid base64 of the same length, so only
    // the signed content differs and the structural checks cannot be what rejects it.
    parts[index] = MinisignFixture::base64(raw);
    return join(parts);
}

// verify() always checks against key "a"; key "b" exists only to sign with a key the verifier does
// not hold.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_.make_key("a");
        fixture_.make_key("b");
    }
    std::string key() const { return fixture_.public_key("a"); }
    // The defaults describe the matching case: the release bytes, offered version 1.4.0 and the
    // version field required. The signature file is base64-encoded first because
    // verify_release_signature takes the text the feed carries, not the raw file.
    auto verify(const std::string& signature_file, const std::string& file = kRelease,
                const std::string& version = "1.4.0", bool require_version = true) {
        return verify_release_signature(key(), MinisignFixture::base64(signature_file), bytes(file),
                                        kFileName, version, require_version);
    }
    MinisignFixture fixture_;
};

}  // namespace

TEST_F(Minisign, GoodSignaturesOfBothAlgorithmsVerify) {
    const std::string prehashed = fixture_.sign("a", kRelease, kComment);
    const std::string legacy = fixture_.sign("a", kRelease, kComment, /*legacy=*/true);
    // The first two decoded bytes of the signature line name the algorithm: ED for the prehashed
    // form, Ed for the legacy one.
    EXPECT_EQ(MinisignFixture::unbase64(lines(prehashed).at(1)).substr(0, 2), "ED");
    EXPECT_EQ(MinisignFixture::unbase64(lines(legacy).at(1)).substr(0, 2), "Ed");
    for (const std::string& signature : {prehashed, legacy}) {
        auto verified = verify(signature);
        EXPECT_TRUE(verified) << verified.error();
    }
    // Decoding needs no key or release file, yet already exposes the mode flag, the trusted
    // comment text and the key id.
    auto decoded = decode_minisign_signature(MinisignFixture::base64(prehashed));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->prehashed);
    EXPECT_EQ(decoded->trusted_comment, kComment);
    // The key id is the public key's.
    EXPECT_EQ(decoded->key_id, decode_minisign_public_key(key())->key_id);
}

// Each case changes exactly one thing against an otherwise good signature, in both modes, and
// every one must fail on its own.
TEST_F(Minisign, EveryTamperingFails) {
    for (bool legacy : {false, true}) {
        const std::string good = fixture_.sign("a", kRelease, kComment, legacy);
        std::string flipped_file = kRelease;
        // Offset 3000 lies in the trailing 'z' run; XOR with 1 turns 'z' (0x7A) into '{' (0x7B).
        flipped_file[3000] ^= 0x01;
        const std::string other_key = fixture_.sign("b", kRelease, kComment, legacy);
        // XOR with 0x20 flips the ASCII case bit: 'E' (0x45) becomes 'e' (0x65). Applied at byte 0
        // this gives the unknown-algorithm case.
        const auto flip = [](char& c) { c = static_cast<char>(c ^ 0x20); };
        std::string comment_changed = good;
        // Ten characters past "timestamp:" is its first digit: '1' (0x31) XOR 1 gives '0'. Since
        // the file and version still match, only the global signature over the comment can catch
        // it.
        comment_changed[comment_changed.find("timestamp:") + 10] ^= 0x01;  // the version field stays intact
        // The offsets index decoded bytes: 4 lies inside the key id, 40 inside the signature, and
        // 0 and 1 in the algorithm name, all of line index 1. Index 3 is the global signature
        // line. Swapping D and d makes the verifier use the other hashing mode.
        const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
            {"flipped byte in the file", {good, flipped_file}},
            {"signed with another key", {other_key, kRelease}},
            {"key id changed", {with_decoded_line_changed(good, 1, 4, flip), kRelease}},
            {"flipped byte in the signature", {with_decoded_line_changed(good, 1, 40, flip), kRelease}},
            {"algorithm relabelled",
             {with_decoded_line_changed(good, 1, 1, [](char& c) { c = c == 'D' ? 'd' : 'D'; }), kRelease}},
            {"unknown algorithm", {with_decoded_line_changed(good, 1, 0, flip), kRelease}},
            {"flipped byte in the trusted comment", {comment_changed, kRelease}},
            {"flipped byte in the global signature",
             {with_decoded_line_changed(good, 3, 10, flip), kRelease}},
        };
        for (const auto& [what, inputs] : cases) {
            // The label and mode name the failing case in the test output.
            EXPECT_FALSE(verify(inputs.first, inputs.second)) << what << (legacy ? " (Ed)" : " (ED)");
        }
    }
}

TEST_F(Minisign, MalformedSignaturesFailClosed) {
    const std::string good = fixture_.sign("a", kRelease, kComment);
    const std::string encoded = MinisignFixture::base64(good);
    auto parts = lines(good);
    // The lines are the untrusted comment, signature line, trusted comment and global signature.
    // Each entry drops, adds, relabels, shortens, lengthens or indents one of them. In the
    // standard layout the signature line is 100 base64 characters for 74 bytes, so 96 leaves 72
    // bytes and appending AAAA gives 77. The 88-character global line cut to 84 leaves 63 bytes.
    const std::string malformed_files[] = {
        "",
        join({parts[0], parts[1], parts[2]}),                     // no global signature
        join({parts[0], parts[1], parts[2], parts[3], "extra"}),  // a fifth line
        join({"comment: x", parts[1], parts[2], parts[3]}),
        join({parts[0], parts[1], "trusted: " + kComment, parts[3]}),
        join({parts[0], parts[1].substr(0, 96), parts[2], parts[3]}),  // short signature line
        join({parts[0], parts[1] + "AAAA", parts[2], parts[3]}),       // long signature line
        join({parts[0], parts[1], parts[2], parts[3].substr(0, 84)}),
        join({parts[0], " " + parts[1], parts[2], parts[3]}),
    };
    for (const std::string& file : malformed_files)
        EXPECT_FALSE(verify(file)) << file;

    // The feed's text must be the whole file in padded standard base64.
    const std::string truncated_texts[] = {
        encoded.substr(0, encoded.size() - 4),
        encoded.substr(0, encoded.size() - 1),
        encoded.substr(0, encoded.size() / 2),
        encoded + "\n",
        " " + encoded,
        MinisignFixture::base64(good.substr(0, good.size() - 30)),
    };
    // These go to verify_release_signature directly, because verify() would re-encode them.
    // Cutting 4 or 1 characters, halving, a trailing line feed and a leading space all break the
    // padded encoding. The last entry is valid base64 of a file missing its final 30 bytes.
    for (const std::string& text : truncated_texts) {
        EXPECT_FALSE(verify_release_signature(key(), text, bytes(kRelease), kFileName, "1.4.0", true))
            << text;
    }
    // A file without its final line feed is still the same four lines.
    EXPECT_TRUE(verify(good.substr(0, good.size() - 1)));
}

// The key text is itself base64 of a two-line file. The bad keys drop the comment line, shorten
// the key line, replace its first three characters (the leading algorithm bytes) or cut the outer
// encoding.
TEST_F(Minisign, MalformedPublicKeysFailClosed) {
    const std::string file = MinisignFixture::unbase64(key());
    auto parts = lines(file);
    const std::string bad_keys[] = {
        "",
        MinisignFixture::base64(parts[1] + "\n"),
        MinisignFixture::base64(join({parts[0], parts[1].substr(0, 52)})),
        MinisignFixture::base64(join({parts[0], "RUS" + parts[1].substr(3)})),  // another algorithm
        key().substr(0, key().size() - 8),  // cuts into the key line itself
    };
    // This signature is good for key "a", so only the key text can cause these failures.
    const std::string good = MinisignFixture::base64(fixture_.sign("a", kRelease, kComment));
    for (const std::string& bad : bad_keys)
        EXPECT_FALSE(verify_release_signature(bad, good, bytes(kRelease), kFileName, "1.4.0", true)) << bad;
}

// Every signature names the right file first, so only the version field decides. Leading v's are
// dropped. The field must stand alone between tabs, appear exactly once, and match without
// pre-release, build or shortened forms.
TEST_F(Minisign, TheTrustedCommentMustNameTheOfferedVersion) {
    const std::pair<std::string, bool> comments[] = {
        {"timestamp:1\tversion:1.4.0", true},
        {"version:1.4.0", true},
        {"version:v1.4.0", true},
        {"version:vv1.4.0\tnote:x", true},
        {"timestamp:1", false},
        {"timestamp:1\tversion:1.3.9", false},
        {"version:1.3.9\tversion:1.4.0", false},  // two version fields name none
        {"version:1.4.0\tversion:1.4.0", false},
        {"timestamp:1 version:1.4.0", false},  // not its own field
        {"version: 1.4.0", false},
        {"version:1.4.0-rc.1", false},
        {"version:1.4.0+7", false},
        {"version:1.4", false},
        {"", false},
    };
    for (const auto& [comment, accepted] : comments) {
        const std::string signature = fixture_.sign("a", kRelease, "file:" + kFileName + "\t" + comment);
        EXPECT_EQ(verify(signature).has_value(), accepted) << comment;
    }
    // Without the version requirement the file field is still required.
    EXPECT_TRUE(
        verify(fixture_.sign("a", kRelease, "timestamp:1\tfile:" + kFileName), kRelease, "1.4.0", false));
    // With require_version false, a comment carrying neither field still fails because it lacks
    // the file field.
    EXPECT_FALSE(verify(fixture_.sign("a", kRelease, "timestamp:1"), kRelease, "1.4.0", false));
}

// The same key and version sign a different artifact. That signature verifies only when the
// artifact's own name is the one expected.
TEST_F(Minisign, AReleaseOfAnotherKindSignedWithTheSameKeyIsRefused) {
    // Another release file of the same version, signed with the same key and
    // named in its trusted comment, as published for another platform.
    const std::string other = "MZ\x90" + std::string(4000, 'w');
    const std::string signature =
        fixture_.sign("a", other, "file:Tavik-1.4.0-windows-x64.exe\tversion:1.4.0");
    EXPECT_FALSE(verify(signature, other));
    EXPECT_TRUE(verify_release_signature(key(), MinisignFixture::base64(signature), bytes(other),
                                         "Tavik-1.4.0-windows-x64.exe", "1.4.0", true));
}

// The file field must appear exactly once and equal the expected name byte for byte, with no
// directory part, spaces or case change. It must sit in its own tab-separated field whose key is
// exactly "file".
TEST(MinisignFileField, TheCommentNamesExactlyThisReleaseFile) {
    const std::string file = "Tavik-1.4.0-linux-x64.AppImage";
    const std::pair<std::string, bool> comments[] = {
        {"file:" + file + "\tversion:1.4.0", true},
        {"timestamp:1767225600\tfile:" + file + "\tversion:1.4.0", true},
        {"version:1.4.0\tfile:" + file, true},
        {"version:1.4.0", false},
        {"file:Tavik-1.4.0-windows-x64.exe\tversion:1.4.0", false},
        {"file:Tavik-1.3.9-linux-x64.AppImage\tversion:1.4.0", false},
        {"file:\tversion:1.4.0", false},
        {"file:dist/" + file + "\tversion:1.4.0", false},
        {"file:/srv/releases/" + file + "\tversion:1.4.0", false},
        {"file:../" + file + "\tversion:1.4.0", false},
        {"file:" + file + "\tfile:" + file + "\tversion:1.4.0", false},
        {"file:Tavik-1.4.0-windows-x64.exe\tfile:" + file + "\tversion:1.4.0", false},
        {"file:" + file + "\tversion:1.4.0\tversion:1.4.0", false},
        {"file:" + file + " \tversion:1.4.0", false},
        {"file: " + file + "\tversion:1.4.0", false},
        {"file:tavik-1.4.0-linux-x64.appimage\tversion:1.4.0", false},
        {"filename:" + file + "\tversion:1.4.0", false},
        {"xfile:" + file + "\tversion:1.4.0", false},
        {"file " + file + "\tversion:1.4.0", false},
        {"file:" + file + " version:1.4.0", false},
        {"file:" + file + "\tversion:1.3.9", false},
        {"file:" + file, false},
    };
    for (const auto& [comment, accepted] : comments)
        EXPECT_EQ(trusted_comment_names_release(comment, file, "1.4.0", true).has_value(), accepted)
            << comment;
    // Without the version requirement the file alone decides.
    EXPECT_TRUE(trusted_comment_names_release("file:" + file, file, "1.4.0", false));
    // Without the version requirement, a version field alone still cannot make up for the missing
    // file field.
    EXPECT_FALSE(trusted_comment_names_release("version:1.4.0", file, "1.4.0", false));
}

// Matching is by text after leading v's, build metadata included (+7 and +8 differ). Non-semantic
// texts such as nightly compare case-sensitively, and an empty offered version never matches.
TEST(MinisignVersionField, SemanticOrTextEquality) {
    EXPECT_TRUE(trusted_comment_names_version("version:2.0.0-beta.1+7", "2.0.0-beta.1+7"));
    EXPECT_TRUE(trusted_comment_names_version("version:v2.0.0-beta.1+7", "v2.0.0-beta.1+7"));
    EXPECT_FALSE(trusted_comment_names_version("version:2.0.0-beta.1+7", "2.0.0-beta.1+8"));
    EXPECT_FALSE(trusted_comment_names_version("version:2.0.0-beta.1", "2.0.0-beta.2"));
    EXPECT_TRUE(trusted_comment_names_version("a\tversion:nightly\tb", "nightly"));
    EXPECT_FALSE(trusted_comment_names_version("version:nightly", "Nightly"));
    EXPECT_FALSE(trusted_comment_names_version("version:1.4.0", ""));
}
