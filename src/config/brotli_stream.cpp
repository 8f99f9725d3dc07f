#include "config/brotli_stream.h"

#include <brotli/decode.h>

namespace tavik::config {

std::expected<std::vector<std::uint8_t>, std::string> decompress_brotli(std::span<const std::uint8_t> stream,
                                                                        std::size_t original_size) {
    // The buffer is exactly the expected size: a stream that would write more
    // fails inside the decoder instead of growing the buffer.
    std::vector<std::uint8_t> bytes(original_size);
    std::size_t decoded_size = bytes.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(stream.size(), stream.data(), &decoded_size, bytes.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::unexpected(std::string("Brotli stream is corrupt, truncated or longer than expected"));
    }
    if (decoded_size != original_size) {
        return std::unexpected("Brotli stream holds " + std::to_string(decoded_size) + " bytes, expected " +
                               std::to_string(original_size));
    }
    return bytes;
}

}  // namespace tavik::config
