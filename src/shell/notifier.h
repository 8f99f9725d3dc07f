// The desktop notification service: freedesktop notifications on the session bus.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace tavik::shell {

class Notifier : public Service {
public:
    std::expected<void, std::string> initialize(Application& app) override;
    // Shows one notification with the service's defaults for everything else.
    virtual std::expected<void, std::string> show(std::string_view title, std::string_view body);
};

}  // namespace tavik::shell
