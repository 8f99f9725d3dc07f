/*
 * Compresses one buffer into a single Brotli stream at fixed build-time settings, returning either
 * the exact stream or an error.
 */
#include "config/generator/brotli_compress.h"

#include <brotli/encode.h>

namespace tavik::config::generator {

std::expected<std::vector<std::uint8_t>, std::string> compress_brotli(std::span<const std::uint8_t> bytes) {
    constexpr int kQuality = 11;
    constexpr int kWindowBits = 22;
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(bytes.size()));
    // A zero bound is how BrotliEncoderMaxCompressedSize reports an input too large to bound.
    if (stream.empty()) return std::unexpected(std::string("input too large for Brotli"));
    std::size_t stream_size = stream.size();
    if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                               &stream_size, stream.data())) {
        return std::unexpected(std::string("Brotli compression failed"));
    }
    // Trims the worst-case buffer down to the bytes the encoder actually wrote.
    stream.resize(stream_size);
    return stream;
}

}  // namespace tavik::config::generator
