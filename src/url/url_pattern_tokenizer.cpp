// The URL pattern tokenizer, over input made valid UTF-8 first.
#include "url/url_pattern_tokenizer.h"

#include <string>
#include <string_view>
#include <vector>

#include "url/icu_library.h"

namespace tavik::url {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Decodes the code point at `i` of text that is already valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& next) {
    // Takes the length from the lead byte alone and checks nothing, so it must only see text that
    // to_valid_utf8 produced.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        next = i + 1;
        return b0;
    }
    // F0 or more means four bytes, E0 or more three, else two; 0x7F >> length drops the length
    // marker, so E2 with length 3 keeps 0x02.
    std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    next = i + length;
    return cp;
}

// Writes one code point as one to four bytes by its size, unchecked; this file passes it only
// scalar values from validated sequences or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Replaces each invalid UTF-8 sequence with U+FFFD the way the URL parser
// reads its input, so both see the same code points.
std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        char32_t cp = 0;
        // C2 to DF start two-byte sequences; C0 and C1 could only be overlong, and continuation
        // bytes or F5 to FF start nothing, so each of those becomes one U+FFFD.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            needed = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            needed = 2;
            cp = b0 & 0x0F;
            // After E0 the second byte must be A0 or more, which rules out overlong forms; after
            // ED it must be at most 9F, which rules out surrogates.
            if (b0 == 0xE0) lower = 0xA0;
            if (b0 == 0xED) upper = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            needed = 3;
            cp = b0 & 0x07;
            // After F0 the second byte must be 90 or more (not overlong), after F4 at most 8F (not
            // past U+10FFFF).
            if (b0 == 0xF0) lower = 0x90;
            if (b0 == 0xF4) upper = 0x8F;
        } else {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        // The break skips ++j, so j passes only accepted bytes; on failure it rests on the bad
        // byte, or at the end if the input ran out.
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            if (j >= in.size()) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(in[j]);
            if (b < lower || b > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            append_utf8(out, cp);
        } else {
            // The byte that broke the sequence is read again on its own.
            append_utf8(out, 0xFFFD);
        }
        // For E2 82 41 the 41 fails, so E2 82 become one U+FFFD and the next round copies the 'A';
        // a sequence cut off at the end becomes a single U+FFFD.
        i = j;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Tokenizer

bool is_name_code_point(char32_t cp, bool first) {
    // ASCII letters, '$' and '_' may start a name; digits may only continue one.
    if (cp < 0x80) {
        const bool alpha = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        if (alpha || cp == '$' || cp == '_') return true;
        return !first && cp >= '0' && cp <= '9';
    }
    if (!first && (cp == 0x200C || cp == 0x200D)) return true;
    // Without ICU no other non-ASCII code point is known to be a name one.
    const IcuBinding& icu = process_icu();
    if (!icu) return false;
    return icu->has_binary_property(static_cast<UChar32>(cp), first ? UCHAR_ID_START : UCHAR_ID_CONTINUE);
}

// index_ is where the current token starts, cp_ the last code point decoded and next_ the offset
// after it; run() reseeks from index_ each round, so helpers may leave cp_ and next_ anywhere once
// index_ has moved.
class Tokenizer {
public:
    Tokenizer(std::string_view input, Policy policy) : input_(input), policy_(policy) {}

    // Every branch either returns or adds a token, and every add moves index_ forward, which is
    // what ends the loop.
    std::expected<std::vector<Token>, std::string> run() {
        while (index_ < input_.size()) {
            seek_and_get(index_);
            if (cp_ == '*') {
                add_default(TokenType::asterisk);
            } else if (cp_ == '+' || cp_ == '?') {
                add_default(TokenType::other_modifier);
            } else if (cp_ == '\\') {
                if (next_ == input_.size()) {
                    if (!error(next_, index_, "trailing backslash")) return std::unexpected(error_);
                    continue;
                }
                // The value is only the escaped code point, while the index stays at the
                // backslash: "\*" at offset 0 gives value "*" at index 0.
                const std::size_t escaped_index = next_;
                get_next();
                add_default_length(TokenType::escaped_character, next_, escaped_index);
            } else if (cp_ == '{') {
                add_default(TokenType::open);
            } else if (cp_ == '}') {
                add_default(TokenType::close);
            } else if (cp_ == ':') {
                if (!name()) return std::unexpected(error_);
            } else if (cp_ == '(') {
                if (!regexp()) return std::unexpected(error_);
            } else {
                add_default(TokenType::character);
            }
        }
        add_default_length(TokenType::end, index_, index_);
        return std::move(tokens_);
    }

private:
    void get_next() { cp_ = decode_at(input_, next_, next_); }
    void seek_and_get(std::size_t position) {
        next_ = position;
        get_next();
    }

    // The token's offset is index_, but its value may be narrower than the span skipped, as for a
    // name without its ':' or a regexp without its parentheses.
    void add(TokenType type, std::size_t next_position, std::size_t value_position,
             std::size_t value_length) {
        tokens_.push_back({type, index_, input_.substr(value_position, value_length)});
        index_ = next_position;
    }
    void add_default_length(TokenType type, std::size_t next_position, std::size_t value_position) {
        add(type, next_position, value_position, next_position - value_position);
    }
    void add_default(TokenType type) { add_default_length(type, next_, index_); }

    // Strict tokenizing stops at the first error; lenient tokenizing keeps the
    // offending text as an invalid-char token and goes on after it.
    bool error(std::size_t next_position, std::size_t value_position, std::string_view reason) {
        if (policy_ == Policy::strict) {
            error_ = reason;
            return false;
        }
        add_default_length(TokenType::invalid_character, next_position, value_position);
        return true;
    }

    // Reads name code points after the ':', judging the first by the start rule; ":id/" gives a
    // name token "id" and leaves index_ at '/'.
    bool name() {
        const std::size_t name_start = next_;
        std::size_t position = name_start;
        while (position < input_.size()) {
            seek_and_get(position);
            if (!is_name_code_point(cp_, position == name_start)) break;
            position = next_;
        }
        // With no name the lenient token covers only the ':', and tokenizing resumes right after
        // it.
        if (position <= name_start) return error(name_start, index_, "':' not followed by a name");
        add_default_length(TokenType::name, position, name_start);
        return true;
    }

    // Reads to the ')' that closes the '(' at index_: only ASCII is allowed, no '?' may come
    // first, a backslash takes the next code point along, and each nested '(' must be followed by
    // '?'.
    bool regexp() {
        constexpr std::string_view kBad = "malformed regular expression";
        int depth = 1;
        const std::size_t start = next_;
        std::size_t position = start;
        while (position < input_.size()) {
            seek_and_get(position);
            if (cp_ >= 0x80) return error(start, index_, kBad);
            if (position == start && cp_ == '?') return error(start, index_, kBad);
            if (cp_ == '\\') {
                if (next_ == input_.size()) return error(start, index_, kBad);
                get_next();
                if (cp_ >= 0x80) return error(start, index_, kBad);
                position = next_;
                continue;
            }
            if (cp_ == ')') {
                --depth;
                if (depth == 0) {
                    position = next_;
                    break;
                }
            } else if (cp_ == '(') {
                ++depth;
                // Peeks past a nested '(' and then restores next_, so the '?' is read as an
                // ordinary code point on the next round.
                if (next_ == input_.size()) return error(start, index_, kBad);
                const std::size_t temporary = next_;
                get_next();
                if (cp_ != '?') return error(start, index_, kBad);
                next_ = temporary;
            }
            position = next_;
        }
        // Under the lenient policy every error in this method yields a token of just the opening
        // '(', and tokenizing resumes inside the group.
        if (depth != 0) return error(start, index_, kBad);
        // position is past the closing ')': "(\d+)" gives start 1, position 5 and the three-byte
        // value "\d+", while "()" gives 0 and is refused.
        const std::size_t length = position - start - 1;
        if (length == 0) return error(start, index_, kBad);
        add(TokenType::regexp, position, start, length);
        return true;
    }

    std::string_view input_;
    Policy policy_;
    std::size_t index_ = 0;
    std::size_t next_ = 0;
    char32_t cp_ = 0;
    std::vector<Token> tokens_;
    std::string error_;
};

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize(std::string_view input, Policy policy) {
    return Tokenizer(input, policy).run();
}

}  // namespace tavik::url
