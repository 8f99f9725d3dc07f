#include "url/form_urlencoded.h"

#include <gtest/gtest.h>

using tavik::url::FormPairs;
using tavik::url::parse_form_urlencoded;
using tavik::url::serialize_form_urlencoded;

TEST(FormUrlencoded, ParsesPairs) {
    struct Case {
        std::string input;
        FormPairs expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},                              // empty sequences are skipped
        {"a", {{"a", ""}}},                                     // no '=' means an empty value
        {"=x", {{"", "x"}}},                                    // empty name is kept
        {"a=b=c", {{"a", "b=c"}}},                              // only the first '=' splits
        {"a+b=c+d", {{"a b", "c d"}}},                          // '+' is a space in names and values
        {"%2B=%20&x=%3d", {{"+", " "}, {"x", "="}}},            // escapes decode after '+' handling
        {"a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},            // broken escapes stay literal
        {"%E2%80%A0=%C3", {{"\xE2\x80\xA0", "\xEF\xBF\xBD"}}},  // UTF-8; invalid bytes become U+FFFD
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},                  // repeated names keep their order
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.input;
}

TEST(FormUrlencoded, SerializerEscapesAllButTheUnreservedBytes) {
    std::string every_ascii;
    for (int b = 1; b < 128; ++b)
        every_ascii += static_cast<char>(b);
    std::string out = serialize_form_urlencoded({{every_ascii, ""}});
    std::string expected;
    for (int b = 1; b < 128; ++b) {
        char c = static_cast<char>(b);
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (c == ' ') {
            expected += '+';
        } else if (kept) {
            expected += c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            expected += {'%', hex[b >> 4], hex[b & 15]};
        }
    }
    EXPECT_EQ(out, expected + "=");
}

TEST(FormUrlencoded, SerializesPairsAndRoundTrips) {
    EXPECT_EQ(serialize_form_urlencoded({}), "");
    EXPECT_EQ(serialize_form_urlencoded({{"a b", "c&d=e"}, {"\xC3\xA9", "~!'()"}}),
              "a+b=c%26d%3De&%C3%A9=%7E%21%27%28%29");
    const FormPairs pairs = {{"redirect_uri", "http://127.0.0.1:4711/cb?x=1 2"}, {"", "+%"}, {"k", ""}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}
