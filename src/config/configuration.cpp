/*
 * Assembles the compiled-in configuration and package records from constants in this file and
 * build values. build_configuration parses the version and both URLs before building anything, and
 * returns the first failure with a prefix naming the value that failed, so a partial record is
 * never returned. build_package_info parses the same version string, so both records carry the
 * same version. Configuration::window then answers label lookups over the finished record.
 */
#include "config/configuration.h"

#include "config/build_values.h"
#include "config/window_url.h"

namespace tavik::config {

namespace {

constexpr std::string_view kProductName = "Tavik";
// Must parse as a semantic version. Both builders parse it on every call instead of keeping a
// parsed copy.
constexpr std::string_view kVersion = "0.1.2";

// Returned as text and parsed in build_configuration, so a malformed build host shows up there as
// an "update feed URL:" error.
std::string update_feed() {
    return "https://" + std::string(build::website_host) + "/downloads/tavik/desktop-updater.json";
}

// The single window record. The parsed workspace URL is moved in, so the caller's value is
// consumed. Maximum size, position, theme and the network overrides stay unset.
WindowRecord main_window(url::Url workspace) {
    return WindowRecord{
        .label = std::string(main_window_label),
        .create = false,
        .url = std::move(workspace),
        .title = std::string(kProductName),
        .width = 1280,
        .height = 840,
        .min_width = 720,
        .min_height = 460,
        .max_width = std::nullopt,
        .max_height = std::nullopt,
        .x = std::nullopt,
        .y = std::nullopt,
        .center = false,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        .decorations = true,
        .visible = true,
        .focus = true,
        .focusable = true,
        .fullscreen = false,
        .maximized = false,
        .transparent = false,
        .shadow = true,
        .always_on_top = false,
        .always_on_bottom = false,
        .visible_on_all_workspaces = false,
        .content_protected = false,
        .skip_taskbar = false,
        .background_color = Rgba{0x15, 0x18, 0x1f, 0xff},
        .theme = std::nullopt,
        .drag_drop_enabled = true,
        .zoom_hotkeys_enabled = false,
        .incognito = false,
        .user_agent = std::nullopt,
        .proxy_url = std::nullopt,
        .data_directory = std::nullopt,
        .devtools = std::nullopt,
    };
}

}  // namespace

// Linear scan that returns the first window whose label equals `label` exactly, or nullptr. The
// pointer stays valid only while this Configuration and its windows vector are unchanged.
const WindowRecord* Configuration::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::expected<Configuration, std::string> build_configuration() {
    auto version = SemanticVersion::parse(kVersion);
    if (!version) return std::unexpected(version.error());
    auto workspace = url::Url::parse(configured_window_url());
    if (!workspace) return std::unexpected("workspace URL: " + workspace.error());
    auto feed = url::Url::parse(update_feed());
    if (!feed) return std::unexpected("update feed URL: " + feed.error());

    return Configuration{
        .identity =
            Identity{
                .product_name = std::string(kProductName),
                .version = std::move(*version),
                .application_id = std::string(build::application_id),
                .main_executable_name = std::nullopt,
            },
        .windows = {main_window(std::move(*workspace))},
        .security =
            SecuritySettings{
                .csp = std::nullopt,
                .dev_csp = std::nullopt,
                .freeze_prototype = false,
                .with_global_shell_api = false,
                .capabilities = {"hosted-desktop", "desktop-sign-in"},
            },
        .integration =
            IntegrationSwitches{.application_id_as_gtk_id = false, .tray_icon_in_configuration = false},
        .updater =
            UpdaterSettings{
                .endpoints = {std::move(*feed)},
                .pubkey = std::string(build::update_public_key),
                .require_signed_version = true,
            },
        .packaging =
            PackagingSettings{
                .frontend_directory = "launch",
                .targets = "all",
                .icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"},
            },
        .package_kind = std::string(build::package_kind),
    };
}

// Parses kVersion on its own. On failure it returns the parser's message without a prefix, unlike
// the URL errors above.
std::expected<PackageInfo, std::string> build_package_info() {
    auto version = SemanticVersion::parse(kVersion);
    if (!version) return std::unexpected(version.error());
    return PackageInfo{
        .name = std::string(kProductName),
        .version = std::move(*version),
        .package_name = "tavik-desktop",
        .authors = "",
        .description = "",
    };
}

}  // namespace tavik::config
