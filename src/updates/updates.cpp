// The once-per-start update task: check, ask, download, verify, install, restart.
#include "updates/updates.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "config/configuration.h"
#include "shell/app/running_appimage.h"
#include "shell/base/task_runtime.h"
#include "shell/web/after_start_up.h"
#include "shell/web/window.h"
#include "updates/message_dialogs.h"
#include "updates/release.h"
#include "updates/update_service.h"

namespace tavik::updates {

namespace {

constexpr std::chrono::seconds kRequestLimit{120};
constexpr const char* kCheckFailed = "Tavik could not check for a desktop update.\n";
constexpr const char* kOutsideReleasePath = "Tavik rejected a desktop update outside its release path.\n";
constexpr const char* kNotWritable = "Tavik cannot update itself: its AppImage's folder is not writable (";

using CheckResult = std::expected<std::optional<UpdateOffer>, std::string>;
using InstallResult = std::expected<void, ReplaceFailure>;
using InstallableResult = std::expected<void, std::string>;

// Hands the result of a blocking job to the next step, as a new async task.
// Whatever ends the job without a result (no thread for it, an exception
// inside) hands over `fallback` instead, exactly once.
template <typename Result>
class Handoff {
public:
    Handoff(shell::AppHandle app, Result fallback, std::function<void(Result)> then)
        : app_(std::move(app)), fallback_(std::move(fallback)), then_(std::move(then)) {}
    ~Handoff() {
        if (!delivered_) deliver(std::move(fallback_));
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    void deliver(Result result) {
        delivered_ = true;
        app_.runtime().spawn(
            [then = std::move(then_), result = std::move(result)]() mutable { then(std::move(result)); });
    }

private:
    shell::AppHandle app_;
    Result fallback_;
    std::function<void(Result)> then_;
    bool delivered_ = false;
};

template <typename Result>
void on_blocking_worker(const shell::AppHandle& app, std::function<Result()> job, Result fallback,
                        std::function<void(Result)> then) {
    auto handoff = std::make_shared<Handoff<Result>>(app, std::move(fallback), std::move(then));
    // A refused thread drops the job and with it the last handoff, which
    // then delivers the fallback; the error text needs no more.
    (void)app.runtime().spawn_blocking(
        [job = std::move(job), handoff = std::move(handoff)] { handoff->deliver(job()); });
}

void report(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void install_offer(const shell::AppHandle& app, std::shared_ptr<const UpdateChecker> checker,
                   UpdateOffer offer, std::string file_name) {
    on_blocking_worker<InstallResult>(
        app,
        [checker, offer = std::move(offer), file_name = std::move(file_name)]() -> InstallResult {
            // The whole release is held in memory from download to install.
            auto file = checker->download(
                offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
            if (!file) return std::unexpected(ReplaceFailure{file.error()});
            if (auto verified = checker->verify(offer, file_name, *file); !verified)
                return std::unexpected(ReplaceFailure{verified.error()});
            auto installed = checker->install(*file);
            if (!installed) return std::unexpected(installed.error());
            shell::restart_into(*std::move(installed));
            return {};
        },
        std::unexpected(ReplaceFailure{"the installation ended abnormally"}),
        [app](InstallResult installed) {
            if (installed) {
                app.restart();
                return;
            }
            report("Tavik could not install the update: " + installed.error().why + "\n");
            MessageDialogs(app).show(install_failure_dialog(installed.error().moved), [](bool) {});
        });
}

void prompt(const shell::AppHandle& app, std::shared_ptr<const UpdateChecker> checker, UpdateOffer offer,
            std::string file_name) {
    MessageDialog question{
        .title = std::string(update_dialog_title),
        .message = update_prompt_message(offer.version_text),
        .kind = MessageKind::info,
        .accept_label = "Install update",
        .decline_label = "Later",
        .detail = {},
    };
    on_blocking_worker<bool>(
        app, [app, question = std::move(question)] { return MessageDialogs(app).show_and_wait(question); },
        false,
        [app, checker, offer = std::move(offer), file_name = std::move(file_name)](bool accepted) {
            if (accepted) install_offer(app, checker, offer, file_name);
        });
}

void on_checked(const shell::AppHandle& app, std::shared_ptr<const UpdateChecker> checker,
                const std::string& target_word, const std::string& artifact_kind, CheckResult checked) {
    if (!checked) {
        report(kCheckFailed);
        return;
    }
    if (!*checked) return;
    UpdateOffer offer = std::move(**checked);
    const std::string file_name =
        release_file_name(offer.version_text, ReleaseTarget{target_word, artifact_kind});
    if (!is_release_download(offer.download_url, offer.version_text, file_name)) {
        report(kOutsideReleasePath);
        return;
    }
    // Asking makes sense only where the new file can be put: a folder on a
    // read-only medium, or one the user cannot write, would fail each time.
    on_blocking_worker<InstallableResult>(
        app, [checker] { return checker->installable(); },
        std::unexpected(std::string("the check ended abnormally")),
        [app, checker, offer = std::move(offer), file_name](InstallableResult installable) {
            if (installable) {
                prompt(app, checker, offer, file_name);
            } else {
                report(kNotWritable + installable.error() + ")\n");
            }
        });
}

}  // namespace

std::string update_prompt_message(std::string_view version) {
    return "Tavik " + std::string(version) + " is available. Save your work before installing the update.";
}

MessageDialog install_failure_dialog(bool moved) {
    return MessageDialog{.title = std::string(update_dialog_title),
                         .message = std::string(install_failure_message),
                         .kind = MessageKind::error,
                         .accept_label = {},
                         .decline_label = {},
                         .detail = moved ? std::string(appimage_moved_detail) : std::string()};
}

void start(shell::AppHandle app) {
    auto target = release_target(app.context().configuration.package_kind);
    if (!target) return;
    // A client that its AppImage's runtime did not start (an extracted tree
    // in another AppImage's session, whose APPIMAGE it inherits) has no
    // AppImage of its own: like the deb, it never checks and says nothing.
    // Found now, while the client starts: the file to replace is the one the
    // runtime runs, and its identity is kept from here on.
    auto appimage = shell::running_appimage();
    if (!appimage) return;
    auto spawn_task = [app, target = *target, appimage = *std::move(appimage)] {
        app.runtime().spawn([app, target, appimage] {
            check_and_prompt(app, appimage, std::string(target.target_word),
                             std::string(target.artifact_kind));
        });
    };
    // The check waits for the workspace to show, so that its TLS set-up and
    // request do not share the machine with the engine while it starts.
    app.run_on_main([spawn_task = std::move(spawn_task)](shell::Application& application) {
        shell::Window* window = shell::find_window(application, config::main_window_label);
        shell::after_start_up(window != nullptr ? window->web_view() : nullptr, shell::kClientStartUp,
                              spawn_task);
    });
}

void check_and_prompt(shell::AppHandle app, shell::RunningAppImage appimage, std::string target_word,
                      std::string artifact_kind) {
    auto feed = url::Url::parse(feed_url_text());
    if (!feed) {
        report("fixed Tavik update URL\n");
        return;
    }
    UpdaterBuilder builder(app, std::move(appimage));
    if (auto set = builder.endpoints({*feed}); !set) {
        report(kCheckFailed);
        return;
    }
    builder.configure_http([](HttpClientOptions& http) { http.follow_redirects = false; })
        .timeout(kRequestLimit);
    auto built = builder.build();
    if (!built) {
        report(kCheckFailed);
        return;
    }
    auto checker = std::make_shared<const UpdateChecker>(std::move(*built));
    on_blocking_worker<CheckResult>(
        app,
        [checker] {
            // This client has started: the old file an update kept to go back
            // to is no longer needed.
            checker->remove_leftovers();
            return checker->check();
        },
        std::unexpected(std::string("the check ended abnormally")),
        [app, checker, target_word = std::move(target_word),
         artifact_kind = std::move(artifact_kind)](CheckResult checked) {
            on_checked(app, checker, target_word, artifact_kind, std::move(checked));
        });
}

}  // namespace tavik::updates
