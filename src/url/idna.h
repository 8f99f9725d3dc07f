// Domain to ASCII (UTS #46 through ICU, non-transitional, as browsers do).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/icu_library.h"

namespace tavik::url {

// UTS #46 mapping over an ICU binding. Without ICU, ASCII domains still map
// and any other fails as an invalid domain.
class Idna {
public:
    // `icu` must outlive this.
    explicit Idna(const IcuBinding& icu);
    ~Idna();
    Idna(const Idna&) = delete;
    Idna& operator=(const Idna&) = delete;

    // `domain` is UTF-8. Returns the lower-case ASCII form, or a display text.
    std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) const;

private:
    std::expected<std::string, std::string> map(std::string_view domain) const;

    const IcuFunctions* icu_ = nullptr;
    UIDNA* uts46_ = nullptr;
};

// Through the process's ICU.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace tavik::url
