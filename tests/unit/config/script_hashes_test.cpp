/*
 * Checks that the generated script-hash list holds exactly one entry: the SHA-256 of the launch
 * script in policy-source form. The expected value is recomputed separately from the script's own
 * bytes and then compared.
 */
#include "config/script_hashes.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launch_file.h"

namespace tavik::config {
namespace {

struct ChecksumFree {
    void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

// Computed with GLib rather than libsodium, so a fault in the generator's
// hashing or encoding cannot hide behind the same code.
std::string policy_source_sha256(const std::vector<std::uint8_t>& bytes) {
    const std::unique_ptr<GChecksum, ChecksumFree> checksum(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_update(checksum.get(), bytes.data(), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize digest_size = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &digest_size);
    const std::unique_ptr<gchar, GFree> base64(g_base64_encode(digest, digest_size));
    return "'sha256-" + std::string(base64.get()) + "'";
}

TEST(ScriptHashes, HoldOnlyTheSha256OfLaunchJsInPolicySourceForm) {
    const std::string expected = policy_source_sha256(test_files::read_launch_file("launch.js"));
    // A SHA-256 digest is 32 bytes, and base64 turns it into 44 characters ending in one pad. With
    // the 8-character prefix and the closing quote, that makes 53.
    ASSERT_EQ(expected.size(), 53u);

    const auto hashes = script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], expected);
}

}  // namespace
}  // namespace tavik::config
