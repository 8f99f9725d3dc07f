// The feed's signature text, the signature file inside it and the trusted
// comment's file and version fields against arbitrary bytes: no crash, and
// nothing verifies against a fixed key without a real signature.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updates/minisign.h"

namespace {

// A throw-away key made for this target; its secret half was never kept.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUQ4MzA5Mzg1OTgyQjI0OApSV1JJc29KWk9BbURyVFlGSHN0"
    "d3RzQXVFdzF4c1JsUTYzNUpGTHBkSiswVWdmcDhxdjl4WUdITgo=";

constexpr std::string_view kFileName = "Tavik-1.4.0-linux-x64.AppImage";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const auto key = tavik::updates::decode_minisign_public_key(kPublicKey);
    if (!key) std::abort();

    // As the feed's text, and as the signature file that text encodes.
    for (const std::string& text : {std::string(input), base64(input)}) {
        auto signature = tavik::updates::decode_minisign_signature(text);
        if (!signature) continue;
        if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
        const std::vector<std::uint8_t> file = {1, 2, 3};
        if (tavik::updates::verify_minisign(*key, *signature, file)) std::abort();
        (void)tavik::updates::verify_release_signature(kPublicKey, text, file, kFileName, "1.4.0", true);
    }
    (void)tavik::updates::decode_minisign_public_key(input);
    (void)tavik::updates::trusted_comment_names_version(input, "1.4.0");
    (void)tavik::updates::trusted_comment_names_release(input, kFileName, "1.4.0", true);
    return 0;
}
