// The default-browser opener: hands a URL to the handler the user chose in the
// freedesktop default-application settings.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app/application.h"

namespace tavik::shell {

class Opener : public Service {
public:
    virtual ~Opener() = default;
    // Returns once the handler is started, without waiting for it.
    virtual std::expected<void, std::string> open_url(std::string_view url);
};

}  // namespace tavik::shell
