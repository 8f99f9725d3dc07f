// The compiled-in configuration record: identity, the one window, security
// settings, desktop-integration switches, update settings and packaging data.
// Built once; read-only afterwards, so any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/semantic_version.h"
#include "url/url.h"

namespace tavik::config {

// The shell serves the embedded assets under this scheme, at host "localhost".
inline constexpr std::string_view embedded_asset_scheme = "tavik";
inline constexpr std::string_view main_window_label = "main";

struct Rgba {
    std::uint8_t red, green, blue, alpha;
};

struct Identity {
    std::string product_name;
    SemanticVersion version;
    std::string application_id;
    std::optional<std::string> main_executable_name;  // none: the build name stays
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string package_name;
    std::string authors;
    std::string description;
};

// Every key of the window record; an empty optional is "not set".
struct WindowRecord {
    std::string label;
    bool create;
    url::Url url;
    std::string title;
    double width, height;
    double min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool center;
    bool resizable, maximizable, minimizable, closable;
    bool decorations;
    bool visible, focus, focusable;
    bool fullscreen, maximized;
    bool transparent;
    bool shadow;
    bool always_on_top, always_on_bottom, visible_on_all_workspaces, content_protected, skip_taskbar;
    Rgba background_color;
    std::optional<std::string> theme;
    bool drag_drop_enabled;
    bool zoom_hotkeys_enabled;
    bool incognito;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
    std::optional<bool> devtools;  // not set: the shell's default (on in debug builds only)
};

struct SecuritySettings {
    std::optional<std::string> csp;      // release builds
    std::optional<std::string> dev_csp;  // development builds
    bool freeze_prototype;
    bool with_global_shell_api;
    std::vector<std::string> capabilities;
};

struct IntegrationSwitches {
    bool application_id_as_gtk_id;
    bool tray_icon_in_configuration;
};

// Exactly the keys the update service reads.
struct UpdaterSettings {
    std::vector<url::Url> endpoints;
    std::string pubkey;  // base64 of the minisign public key file
    bool require_signed_version;
};

struct PackagingSettings {
    std::string frontend_directory;
    std::string targets;  // "all"
    std::vector<std::string> icons;
};

struct Configuration {
    Identity identity;
    std::vector<WindowRecord> windows;
    SecuritySettings security;
    IntegrationSwitches integration;
    UpdaterSettings updater;
    PackagingSettings packaging;
    std::string package_kind;  // "", "appimage" or "deb"

    const WindowRecord* window(std::string_view label) const;
};

// Fails only on a defect of the build: every value parsed here is a constant.
std::expected<Configuration, std::string> build_configuration();
std::expected<PackageInfo, std::string> build_package_info();

}  // namespace tavik::config
