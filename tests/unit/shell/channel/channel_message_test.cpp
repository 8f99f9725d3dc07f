#include "shell/channel/channel_message.h"

#include <gtest/gtest.h>

#include <string>

using tavik::shell::decode_channel_message;
using tavik::shell::replace_lone_surrogate_escapes;

namespace {

constexpr const char* kSecret = "0123456789abcdef";

// A call as the page side sends it: the JSON text of the call, posted as a string.
std::string posted(const std::string& call) {
    return nlohmann::json(call).dump();
}

}  // namespace

TEST(ChannelMessage, DecodesTheCallThePageSideSends) {
    const std::string call = R"({"secret":"0123456789abcdef","href":"https://app.tavik.app/x",)"
                             R"("command":"desktop_sign_in","args":{"challenge":"c","state":"s"}})";
    for (const std::string& message : {posted(call), call}) {
        auto decoded = decode_channel_message(message, kSecret);
        ASSERT_TRUE(decoded) << message;
        EXPECT_EQ(decoded->command, "desktop_sign_in");
        EXPECT_EQ(decoded->page_url, "https://app.tavik.app/x");
        EXPECT_EQ(decoded->arguments, (nlohmann::json{{"challenge", "c"}, {"state", "s"}}));
    }
}

TEST(ChannelMessage, ArgumentsThatAreNoObjectBecomeAnEmptyObject) {
    for (const char* args : {"", R"(,"args":null)", R"(,"args":[1])", R"(,"args":"x")", R"(,"args":5)"}) {
        auto decoded = decode_channel_message(
            posted(std::string(R"({"secret":"0123456789abcdef","href":"h","command":"c")") + args + "}"),
            kSecret);
        ASSERT_TRUE(decoded) << args;
        EXPECT_EQ(decoded->arguments, nlohmann::json::object()) << args;
    }
}

// Whatever a frame posts, the answer is a call or a refusal naming the command it could read.
TEST(ChannelMessage, HostileShapesAreRefusedWithoutThrowing) {
    const std::string deep(100000, '[');
    const std::pair<std::string, std::string> cases[] = {
        {"null", ""},
        {"true", ""},
        {"5", ""},
        {"[]", ""},
        {"{}", ""},
        {R"("not json")", ""},
        {R"("")", ""},
        {"", ""},
        {"{", ""},
        {"\xff\xfe", ""},
        {deep, ""},
        {posted(deep), ""},
        {R"({"secret":5,"href":"h","command":"c"})", "c"},
        {R"({"secret":null,"href":"h","command":"c"})", "c"},
        {R"({"secret":true,"href":"h","command":"c"})", "c"},
        {R"({"secret":["0123456789abcdef"],"href":"h","command":"c"})", "c"},
        {R"({"secret":{"a":1},"href":"h","command":"c"})", "c"},
        {R"({"href":"h","command":"c"})", "c"},
        {R"({"secret":"0123456789abcdeF","href":"h","command":"c"})", "c"},
        {R"({"secret":"0123456789abcde","href":"h","command":"c"})", "c"},
        {R"({"secret":"0123456789abcdef","command":"c"})", "c"},
        {R"({"secret":"0123456789abcdef","href":5,"command":"c"})", "c"},
        {R"({"secret":"0123456789abcdef","href":"h"})", ""},
        {R"({"secret":"0123456789abcdef","href":"h","command":7})", ""},
        {R"({"secret":"0123456789abcdef","href":"h","command":{"toString":"x"}})", ""},
        // A call nested once more than the page side ever does.
        {posted(posted(R"({"secret":"0123456789abcdef","href":"h","command":"c"})")), ""},
    };
    for (const auto& [message, command] : cases) {
        auto decoded = decode_channel_message(message, kSecret);
        ASSERT_FALSE(decoded) << message.substr(0, 80);
        EXPECT_EQ(decoded.error().command, command) << message.substr(0, 80);
    }
}

TEST(ChannelMessage, UnpairedSurrogatesBecomeReplacementCharacters) {
    // Escapes as the engine's JSON serializer writes them for unpaired surrogates.
    const std::string call = R"({"secret":"0123456789abcdef","href":"https://app.tavik.app/\udc00",)"
                             R"("command":"desktop_window_action","args":{"action":"a\ud800"}})";
    auto decoded = decode_channel_message(posted(call), kSecret);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->command, "desktop_window_action");
    EXPECT_EQ(decoded->arguments["action"], "a\xEF\xBF\xBD");
    EXPECT_EQ(decoded->page_url, "https://app.tavik.app/\xEF\xBF\xBD");
}

TEST(ChannelMessage, SurrogateRepairTouchesOnlyUnpairedEscapesInsideStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},              // a proper pair
        {R"(["\ud800"])", R"(["\ufffd"])"},                          // high alone
        {R"(["\udc00"])", R"(["\ufffd"])"},                          // low alone
        {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},              // pair in the wrong order
        {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},  // high, then a pair
        {R"(["\ud800x"])", R"(["\ufffdx"])"},                        // followed by a plain character
        {R"(["\ud800\n"])", R"(["\ufffd\n"])"},                      // followed by another escape
        {R"(["\ud800)", R"(["\ufffd)"},                              // cut off after it
        {R"(["\ud80"])", R"(["\ud80"])"},                    // not four hex digits: left to the parser
        {R"(["\\ud800"])", R"(["\\ud800"])"},                // an escaped backslash, then text
        {R"(["\u0041\"\ud800"])", R"(["\u0041\"\ufffd"])"},  // escaped quote stays inside the string
        {R"({"\ud800":1})", R"({"\ufffd":1})"},              // in a key
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(replace_lone_surrogate_escapes(in), out) << in;
}
