// The read-only record built once at start: configuration, package
// information and the resolved command grants. The embedded assets and the
// default icon are constant data reached through their own functions.
#pragma once

#include <expected>
#include <string>

#include "config/configuration.h"
#include "config/permissions.h"

namespace tavik::config {

struct ApplicationContext {
    Configuration configuration;
    PackageInfo package;
    std::vector<PermissionGroup> manifest;
    CommandAccess access;
};

// Every value read here is a constant, so a failure is a defect of the build.
std::expected<ApplicationContext, std::string> build_application_context();

}  // namespace tavik::config
