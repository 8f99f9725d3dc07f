// Domain to ASCII (UTS #46 through ICU, non-transitional, as browsers do).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavik::url {

// `domain` is UTF-8. Returns the lower-case ASCII form, or a display text.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace tavik::url
