// What a second start tells the running copy, and how it is read.
#include "shell/instance/second_launch_notice.h"

#include <charconv>

#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

// Upper bound on token length that is_usable_token enforces.
constexpr std::size_t kMaxTokenLength = 1024;

// A bytestring ("ay") as text, without the terminating NUL GLib adds.
std::string bytes_text(GVariant* value) {
    gsize length = 0;
    // GLib may return null for an empty array, so the next line turns null into an empty string
    // rather than reading from it.
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    // Only one trailing NUL is dropped; a NUL earlier in the bytes stays in the text.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<std::string> token_entry(GVariant* platform_data, const char* key) {
    // A value of any type other than a string counts as missing.
    GVariantPtr value(g_variant_lookup_value(platform_data, key, G_VARIANT_TYPE_STRING));
    if (!value) return std::nullopt;
    std::string token = g_variant_get_string(value.get(), nullptr);
    if (!is_usable_token(token)) return std::nullopt;
    return token;
}

}  // namespace

SecondLaunchNotice read_notice(GVariant* platform_data) {
    SecondLaunchNotice notice;
    // Null or non-dictionary data gives an all-empty notice.
    if (platform_data == nullptr || !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT))
        return notice;
    if (GVariantPtr arguments{
            g_variant_lookup_value(platform_data, kNoticeArguments, G_VARIANT_TYPE("aay"))}) {
        const gsize count = g_variant_n_children(arguments.get());
        notice.arguments.reserve(count);
        for (gsize i = 0; i < count; ++i) {
            GVariantPtr argument(g_variant_get_child_value(arguments.get(), i));
            notice.arguments.push_back(bytes_text(argument.get()));
        }
    }
    if (GVariantPtr cwd{
            g_variant_lookup_value(platform_data, kNoticeWorkingDirectory, G_VARIANT_TYPE_BYTESTRING)}) {
        notice.working_directory = bytes_text(cwd.get());
    }
    // Both tokens are kept separately, and choosing between them is left to the caller.
    notice.startup_id = token_entry(platform_data, kNoticeStartupId);
    notice.activation_token = token_entry(platform_data, kNoticeActivationToken);
    return notice;
}

bool is_usable_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenLength) return false;
    for (char c : token) {
        // This rejects space, control bytes, DEL and every byte of 0x80 or above, whether char is
        // signed or not.
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

std::optional<std::uint32_t> startup_id_time(std::string_view startup_id) {
    // The last "_TIME" is used, so "a_TIMEx_TIME42" gives 42.
    const std::size_t at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = startup_id.substr(at + 5);
    if (digits.empty()) return std::nullopt;
    std::uint32_t time = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    // Fails on trailing non-digits ("_TIME12a") and on values above the uint32 range.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return time;
}

std::vector<std::string> split_command_line(std::string_view contents) {
    std::vector<std::string> arguments;
    // Because the loop stops on empty input, a trailing NUL adds no empty argument: "a\0b\0" gives
    // {"a","b"}, while "a\0\0b" gives {"a","","b"}.
    while (!contents.empty()) {
        const std::size_t end = contents.find('\0');
        arguments.emplace_back(contents.substr(0, end));
        if (end == std::string_view::npos) break;
        contents.remove_prefix(end + 1);
    }
    return arguments;
}

}  // namespace tavik::shell
