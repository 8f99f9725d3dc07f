// Names of downloaded files. A name suggested by a server or a page is not
// trusted: it is reduced to one plain file name before it is used anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::shell {

// Long enough for any real name, and short enough that the numbered and the
// temporary forms still fit the file system's 255-byte limit.
inline constexpr std::size_t max_download_name_bytes = 200;

// One file name made from an untrusted suggestion: only the part after the
// last '/' or '\', invalid UTF-8, control characters, line and paragraph
// separators, format characters and the other characters that show as
// nothing (Unicode's default-ignorable code points, reserved ones included:
// text direction marks, zero-width spaces, variation selectors, ...) replaced
// by '_', every other kind of space and the blank fillers a plain space and
// each run of spaces one space, no leading dots or spaces, no trailing
// spaces, at most max_download_name_bytes bytes cut on a character boundary
// (the extension kept where it is short), and "download" when nothing is left.
std::string sanitize_download_name(std::string_view suggested);

// The name to try after `number` taken ones: the name itself for 0, else
// "report (1).csv", "archive (2).tar.gz", "notes (3)".
std::string numbered_download_name(std::string_view name, unsigned number);

}  // namespace tavik::shell
