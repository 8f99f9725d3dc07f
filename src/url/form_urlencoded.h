// application/x-www-form-urlencoded parsing and serializing (URL Standard).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Bytes in, name/value pairs out: '+' reads as a space, escapes are decoded and
// the result is read as UTF-8 (invalid sequences become U+FFFD).
FormPairs parse_form_urlencoded(std::string_view input);

// Every byte but A-Z a-z 0-9 * - . _ is escaped as %XX; a space becomes '+'.
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace tavik::url
