// The URL pattern tokenizer: pattern text as the tokens that both the split
// of a constructor string and the compiling of each component read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::url {

enum class TokenType : std::uint8_t {
    open,
    close,
    regexp,
    name,
    character,
    escaped_character,
    other_modifier,
    asterisk,
    end,
    invalid_character,
};

struct Token {
    TokenType type;
    std::size_t index;  // byte offset of the token in the input
    std::string_view value;
};

enum class Policy : std::uint8_t { strict, lenient };

// Replaces each invalid UTF-8 sequence with U+FFFD, as the URL parser does.
std::string to_valid_utf8(std::string_view in);

// The tokens of `input` (valid UTF-8), ending with an `end` token. Under the
// strict policy a character the syntax does not allow is an error; under the
// lenient one it becomes an invalid_character token. Token values point into
// `input`.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view input, Policy policy);

}  // namespace tavik::url
