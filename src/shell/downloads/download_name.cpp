// Safe file names for downloads, from what servers and pages suggest.
#include "shell/downloads/download_name.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tavik::shell {

namespace {

constexpr std::string_view kFallbackName = "download";
// Longer "extensions" are rather part of the name ("notes.from the meeting").
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr std::array<std::string_view, 6> kCompoundExtensions = {".tar.gz",  ".tar.xz", ".tar.bz2",
                                                                 ".tar.zst", ".tar.lz", ".tar.Z"};

struct Decoded {
    std::optional<char32_t> code_point;  // none: an invalid byte
    std::size_t length;                  // bytes consumed
};

// One UTF-8 sequence at the start of `text` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
Decoded decode(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {std::nullopt, 1};
    }
    if (text.size() < length) return {std::nullopt, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {std::nullopt, 1};
    return {value, length};
}

// Unicode's Default_Ignorable_Code_Point, reserved code points included: text
// shows these as nothing, though a name keeps them ("rep\u2065ort.pdf" shows
// as "report.pdf"). Taken from DerivedCoreProperties.txt; the property is
// defined to cover the reserved ranges, so a later Unicode fills them with
// characters that are ignorable too.
struct Range {
    char32_t first;
    char32_t last;
};
constexpr std::array<Range, 17> kDefaultIgnorable = {{
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
}};

bool default_ignorable(char32_t c) {
    return std::ranges::any_of(kDefaultIgnorable, [c](Range r) { return c >= r.first && c <= r.last; });
}

// Letters and symbols drawn as blank space, which read as a space: the Hangul
// fillers (default-ignorable, yet drawn as blank space, not as nothing) and the
// empty Braille pattern. A run of U+3164 between "invoice.pdf" and ".exe"
// hides the real extension as well as spaces do.
bool blank_letter(char32_t c) {
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800;
}

// Characters that have no place in a file name a person reads: C0 and C1
// controls, DEL, line and paragraph separators, the format characters, which
// show nothing themselves yet change what is shown (the marks that reorder
// text, "cod\u202Efdp.exe"), and every other default-ignorable code point.
bool unwanted(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            return true;
        default:
            break;
    }
    return default_ignorable(c);
}

// Spaces other than the plain one (no-break, wide, thin, ...) read as one.
bool other_space(char32_t c) {
    return blank_letter(c) ||
           (c != ' ' && g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_SPACE_SEPARATOR);
}

// The largest prefix of valid UTF-8 `text` of at most `limit` bytes.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string_view trim_end_spaces(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Where the extension starts, or npos: a compound one like ".tar.gz", else
// the last dot if what follows is short and has no space.
std::size_t extension_start(std::string_view name) {
    for (std::string_view compound : kCompoundExtensions) {
        if (name.size() > compound.size() && name.ends_with(compound)) return name.size() - compound.size();
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
    const std::string_view extension = name.substr(dot);
    if (extension.size() > kMaxExtensionBytes || extension.find(' ') != std::string_view::npos) {
        return std::string_view::npos;
    }
    return dot;
}

}  // namespace

std::string sanitize_download_name(std::string_view suggested) {
    // A suggestion naming a path means its last part.
    if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string clean;
    clean.reserve(suggested.size());
    while (!suggested.empty()) {
        const Decoded d = decode(suggested);
        // Spaces first: the blank letters are default-ignorable too, yet read as a space.
        if (d.code_point && (*d.code_point == ' ' || other_space(*d.code_point))) {
            // A run of spaces is one: a long one hides what follows ("a.pdf      .exe").
            if (clean.empty() || clean.back() != ' ') clean += ' ';
        } else if (!d.code_point || unwanted(*d.code_point)) {
            clean += '_';
        } else {
            clean.append(suggested.substr(0, d.length));
        }
        suggested.remove_prefix(d.length);
    }
    // No hidden files, and nothing that reads as "." or "..".
    std::string_view name = clean;
    while (!name.empty() && (name.front() == '.' || name.front() == ' '))
        name.remove_prefix(1);
    name = trim_end_spaces(name);

    std::string result;
    if (name.size() <= max_download_name_bytes) {
        result = name;
    } else if (const std::size_t ext = extension_start(name); ext != std::string_view::npos) {
        const std::string_view extension = name.substr(ext);
        result = trim_end_spaces(cut(name.substr(0, ext), max_download_name_bytes - extension.size()));
        result += extension;
    } else {
        result = trim_end_spaces(cut(name, max_download_name_bytes));
    }
    if (result.empty()) return std::string(kFallbackName);
    return result;
}

std::string numbered_download_name(std::string_view name, unsigned number) {
    if (number == 0) return std::string(name);
    const std::size_t ext = extension_start(name);
    const std::string_view stem = ext == std::string_view::npos ? name : name.substr(0, ext);
    const std::string_view extension = ext == std::string_view::npos ? std::string_view() : name.substr(ext);
    std::string result(stem);
    result += " (" + std::to_string(number) + ")";
    result += extension;
    return result;
}

}  // namespace tavik::shell
