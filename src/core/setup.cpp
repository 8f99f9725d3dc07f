#include "core/setup.h"

#include <cstdio>
#include <cstdlib>

#include "config/configuration.h"
#include "config/default_icon.h"
#include "config/url_policy.h"
#include "core/navigation_rules.h"
#include "desktop_shell/background.h"
#include "launch/initialization_script.h"
#include "launch/launch_page.h"
#include "launch/recovery.h"
#include "shell/base/release_pages.h"
#include "shell/downloads/downloads.h"
#include "shell/engine/graphics_warm_up.h"
#include "shell/engine/web_sandbox.h"
#include "shell/web/after_start_up.h"
#include "shell/web/context_menu.h"
#include "shell/web/opening_state.h"
#include "shell/web/window.h"
#include "updates/updates.h"

namespace tavik::core {

std::expected<url::Url, std::string> validate_hosted_url(const url::Url& url) {
    if (url.scheme() == config::embedded_asset_scheme) {
        return std::unexpected(std::string("Tavik requires a hosted URL"));
    }
    const bool supported = url.username().empty() && url.password().empty() && !url.query() &&
                           !url.fragment() && config::is_production_url(url) && url.pathname() == "/";
    if (!supported) return std::unexpected(std::string("Unsupported Tavik URL"));
    return url;
}

namespace {

// Asked of the new-window rule itself, with an opener that only notes the
// request, so the context menu offers "Open Link in Browser" exactly where
// the rule would open the link.
bool new_window_goes_to_browser(const url::Url& url) {
    struct Probe final : shell::Opener {
        bool asked = false;
        std::expected<void, std::string> open_url(std::string_view) override {
            asked = true;
            return {};
        }
    } probe;
    handle_new_window(url, probe);
    return probe.asked;
}

// Files dropped on the window go to the workspace origin only: the launch
// page and managed workspaces get none.
bool receives_dropped_files(const url::Url& url) {
    return config::is_production_url(url) && !url.has_credentials();
}

// Everything that needs the engine: its context takes a few hundred
// milliseconds to make, so this runs once the window is on screen.
std::expected<void, std::string> build_window(shell::Application& app, const config::WindowRecord& entry,
                                              const url::Url& hosted, shell::OpeningWindow opening) {
    const url::Url& launch_url = launch::page_url();

    shell::AppHandle handle = app.handle();
    auto window = shell::WindowBuilder(app, entry)
                      .asset_page("launch.html")
                      .initialization_script(launch::initialization_script(launch_url, hosted))
                      .on_navigation([rule = NavigationRule(launch_url)](const url::Url& url) {
                          return rule.allows(url);
                      })
                      .on_new_window([handle](const url::Url& url) {
                          if (auto opener = handle.service<shell::Opener>()) handle_new_window(url, *opener);
                      })
                      .file_drops(receives_dropped_files)
                      .opening_window(opening)
                      .connect_early(hosted)
                      .build();
    if (!window) return std::unexpected(window.error());
    shell::install_context_menu((*window)->web_view(),
                                {shell::developer_tools_enabled(entry), new_window_goes_to_browser});
    if (auto installed = launch::install_recovery(**window, launch_url, handle); !installed) {
        return std::unexpected(installed.error());
    }
    // Without a tray the client still runs; closing the window then ends it.
    if (auto background = desktop_shell::keep_in_background(handle, **window); !background) {
        std::fprintf(stderr, "Could not add the Tavik tray menu: %s\n", background.error().c_str());
    }
    if (auto shown = (*window)->show(); !shown) return shown;
    // Once started, the window and the tray have made their icons from the raw
    // default icon; its megabyte of pixels need not stay in memory all day.
    shell::after_start_up((*window)->web_view(), shell::kClientStartUp, [] {
        shell::release_resident_pages(config::default_icon().rgba);
        shell::release_free_heap();
    });
    updates::start(handle);
    return {};
}

}  // namespace

std::expected<void, std::string> setup(shell::Application& app) {
    const config::WindowRecord* entry = app.context().configuration.window(config::main_window_label);
    if (entry == nullptr) return std::unexpected(std::string("Missing Tavik window"));
    auto hosted = validate_hosted_url(entry->url);
    if (!hosted) return std::unexpected(hosted.error());
    // Transfers that a restart of this process in its own place cut off.
    shell::report_cut_downloads(app.handle(), shell::downloads_cut_by_restart());
    // The engine's processes ended at every start: no engine, the reason instead.
    if (auto why = shell::engine_start_given_up()) {
        launch::show_start_failure(app, *entry, *why);
        return {};
    }

    // On screen at once with the launch page's opening state drawn natively;
    // the rest of the start follows its first frame, and meanwhile the
    // graphics driver the engine's context needs is loaded on a thread.
    shell::warm_up_graphics();
    shell::OpeningWindow opening = shell::show_opening_window(*entry);
    shell::after_first_frame(
        opening.window, [handle = app.handle(), entry = *entry, hosted = *hosted, opening] {
            handle.run_on_main([entry, hosted, opening](shell::Application& app) {
                if (auto built = build_window(app, entry, hosted, opening); !built) {
                    // As a failed setup step ends the start.
                    std::fprintf(stderr, "Tavik could not start: setup failed: %s\n", built.error().c_str());
                    std::fflush(stderr);
                    std::_Exit(101);
                }
            });
        });
    return {};
}

}  // namespace tavik::core
