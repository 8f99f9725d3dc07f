/*
 * Assembles the application context from the configuration, the package information and the
 * command access that the permission manifest and the capabilities resolve to. The first of these
 * steps that fails ends the build, and its error string becomes the result.
 */
#include "config/application_context.h"

namespace tavik::config {

std::expected<ApplicationContext, std::string> build_application_context() {
    auto configuration = build_configuration();
    if (!configuration) return std::unexpected(configuration.error());
    auto package = build_package_info();
    if (!package) return std::unexpected(package.error());
    // The manifest cannot fail to build. It goes to resolve first and is moved into the context
    // only after that.
    auto manifest = permission_manifest();
    auto access = CommandAccess::resolve(manifest, capabilities());
    if (!access) return std::unexpected(access.error());
    return ApplicationContext{
        .configuration = std::move(*configuration),
        .package = std::move(*package),
        .manifest = std::move(manifest),
        .access = std::move(*access),
    };
}

}  // namespace tavik::config
