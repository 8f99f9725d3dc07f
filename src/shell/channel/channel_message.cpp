// Decoding one message posted to the command channel.
#include "shell/channel/channel_message.h"

#include <optional>

namespace tavik::shell {

namespace {

// Deeper than any call the bridge makes; bounds the work a hostile message can cause.
constexpr int kMaxDepth = 64;

// Reads exactly four hex digits starting at `at`, in either case, into a value from 0 to 0xFFFF.
// For example, "D83D" gives 0xD83D. It returns nothing if fewer than four characters remain or if
// any of them is not a hex digit.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Nesting depth of arrays and objects, read outside strings only.
bool nesting_within(std::string_view json, int limit) {
    // A backslash inside a string skips the next character, so an escaped quote does not end the
    // string. Surplus closers only lower the depth, and the parser rejects such text later. The
    // check runs before parsing, so a message nested past the limit is refused without the parser
    // ever descending into it.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    if (!nesting_within(text, kMaxDepth)) return std::nullopt;
    // Lone surrogate escapes are rewritten before parsing, so the parser never sees them.
    // nlohmann::json would otherwise reject them, whereas a browser keeps them as U+FFFD.
    const std::string repaired = replace_lone_surrogate_escapes(text);
    auto value = nlohmann::json::parse(repaired, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a failed parse comes back as a discarded value rather than
    // throwing.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Equal texts take the same time to compare whatever the first difference.
bool same_secret(std::string_view given, std::string_view secret) {
    // Only the lengths are compared with an early exit. Equal-length texts are compared in full:
    // the OR of every byte's XOR is zero only when all bytes match.
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

// Returns null when the key is absent or its value is not a string. The pointer points into
// `object` and is valid only while `object` lives.
const std::string* string_member(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        // Outside an escape, characters are copied one by one. A backslash that is the last
        // character of the text is copied as it stands.
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            ++i;
            continue;
        }
        const auto unit = json[i + 1] == 'u' ? hex4(json, i + 2) : std::nullopt;
        if (!unit || (!is_high_surrogate(*unit) && !is_low_surrogate(*unit))) {
            out.append(json.substr(i, 2));  // any other escape, copied whole
            i += 2;
            continue;
        }
        if (is_high_surrogate(*unit) && i + 8 <= json.size() && json.compare(i + 6, 2, "\\u") == 0) {
            if (auto next = hex4(json, i + 8); next && is_low_surrogate(*next)) {
                out.append(json.substr(i, 12));  // a proper pair
                i += 12;
                continue;
            }
        }
        out += "\\ufffd";
        i += 6;
    }
    return out;
}

std::expected<ChannelCall, ChannelRefusal> decode_channel_message(std::string_view message_json,
                                                                  std::string_view secret) {
    auto message = parse(message_json);
    // The page script posts the call as a JSON string, so a string is parsed a second time, with
    // the depth limit and repair applied again. Any other value is used as it is.
    if (message && message->is_string()) message = parse(message->get_ref<const std::string&>());
    if (!message || !message->is_object()) return std::unexpected(ChannelRefusal{});

    const std::string* command = string_member(*message, "command");
    // The refusal carries the command name whenever one could be read, even when the secret turns
    // out to be wrong.
    ChannelRefusal refusal{command != nullptr ? *command : std::string()};
    const std::string* given_secret = string_member(*message, "secret");
    const std::string* page_url = string_member(*message, "href");
    // The command, the secret and href must all be strings. The secret is compared only once it is
    // known to be one.
    if (command == nullptr || given_secret == nullptr || !same_secret(*given_secret, secret) ||
        page_url == nullptr)
        return std::unexpected(std::move(refusal));

    ChannelCall call{*command, nlohmann::json::object(), *page_url};
    // If args is missing or is not an object, the arguments stay an empty object; for example,
    // "args":[1] gives {}.
    if (auto args = message->find("args"); args != message->end() && args->is_object())
        call.arguments = std::move(*args);
    return call;
}

}  // namespace tavik::shell
