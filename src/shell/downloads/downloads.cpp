// Downloads: the engine's transfers saved to the download folder, the user told.
#include "shell/downloads/downloads.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"
#include "shell/desktop/notifier.h"
#include "shell/desktop/opener.h"
#include "shell/downloads/download_allowance.h"
#include "shell/downloads/download_file.h"
#include "shell/downloads/download_leftovers.h"
#include "shell/downloads/download_name.h"
#include "shell/downloads/process_exit_watch.h"

namespace tavik::shell {

// What the downloads of one web context share; lives with the context.
struct ContextDownloads {
    explicit ContextDownloads(AppHandle app) : app(std::move(app)) {}

    AppHandle app;
    // Transfers being written to a partial folder, not ended yet.
    std::vector<GObjectPtr<WebKitDownload>> running;
    // The engine's network process that carries them.
    std::unique_ptr<ProcessExitWatch> network;
};

namespace {

constexpr const char* kHandledKey = "tavik-downloads";
constexpr const char* kTransferKey = "tavik-transfer";
// The network process's command name as /proc shows it: cut to 15 bytes.
constexpr const char* kNetworkProcessCommand = "WebKitNetworkPr";
constexpr const char* kFailedBody = "Nothing was saved.";

// Where downloads go: the XDG download folder (made if it is configured but
// missing), else the home folder.
struct Folder {
    std::string path;
    bool is_download_folder;
};

const char* configured_download_folder() {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return configured != nullptr && *configured != '\0' ? configured : nullptr;
}

Folder download_folder() {
    const char* configured = configured_download_folder();
    if (configured != nullptr &&
        (g_file_test(configured, G_FILE_TEST_IS_DIR) || g_mkdir_with_parents(configured, 0755) == 0)) {
        return {configured, true};
    }
    return {g_get_home_dir(), false};
}

// One download, from its destination to its end; owned by the WebKitDownload.
struct Transfer {
    std::shared_ptr<ContextDownloads> context;
    Folder folder;
    std::string name;  // sanitised; empty until the destination is decided
    std::optional<PartialDownload> partial;
    bool ended = false;  // told the user already, or refused: "finished" follows "failed"
};

Transfer* transfer_of(WebKitDownload* download) {
    return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), kTransferKey));
}

std::string display_name(const Transfer& transfer) {
    return transfer.name.empty() ? std::string("a file") : transfer.name;
}

// The names of the transfers being written, by download, for a restart in
// place that may come on any thread.
struct InFlight {
    std::mutex mutex;
    std::vector<std::pair<const void*, std::string>> names;
};

InFlight& in_flight() {
    static InFlight* const names = new InFlight();
    return *names;
}

void forget_in_flight(const void* download) {
    std::lock_guard lock(in_flight().mutex);
    std::erase_if(in_flight().names, [download](const auto& entry) { return entry.first == download; });
}

// Ends the transfer for good: no more notices, and its partial folder goes.
// The caller keeps the returned reference while it still uses the transfer,
// which the download owns.
[[nodiscard]] GObjectPtr<WebKitDownload> end(WebKitDownload* download, Transfer& transfer) {
    transfer.ended = true;
    if (transfer.partial) transfer.partial->discard();
    auto keep = GObjectPtr<WebKitDownload>::retain(download);
    std::erase_if(transfer.context->running, [download](const auto& d) { return d.get() == download; });
    forget_in_flight(download);
    return keep;
}

void notify(const AppHandle& app, const std::string& title, const char* body, Notifier::Clicked clicked) {
    auto notifier = app.service<Notifier>();
    if (!notifier) return;
    // Nothing to do when no daemon shows it: the file is where it is either way.
    auto done = [](std::expected<void, std::string>) {};
    if (clicked) {
        notifier->show_clickable(title, body, std::move(clicked), std::move(done));
    } else {
        notifier->show(title, body, std::move(done));
    }
}

void report_failure(WebKitDownload* download, Transfer& transfer, const std::string& reason) {
    if (transfer.ended) return;
    const auto keep = end(download, transfer);
    std::fprintf(stderr, "Tavik: a download failed: %s\n", reason.c_str());
    notify(transfer.context->app, "Download failed: " + display_name(transfer), kFailedBody, {});
}

void report_saved(WebKitDownload* download, Transfer& transfer, const std::string& path) {
    const auto keep = end(download, transfer);
    // The user's name for it, now that it may be "report (1).csv".
    GFreePtr<char> base(g_path_get_basename(path.c_str()));
    GFreePtr<char> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    Notifier::Clicked open;
    if (uri) {
        open = [app = transfer.context->app, uri = std::string(uri.get())] {
            if (auto opener = app.service<Opener>()) {
                if (auto opened = opener->open_url(uri); !opened) {
                    std::fprintf(stderr, "Tavik: could not open a download: %s\n", opened.error().c_str());
                }
            }
        };
    }
    const char* where = transfer.folder.is_download_folder
                            ? "Saved in your Downloads folder. Click to open it."
                            : "Saved in your home folder. Click to open it.";
    notify(transfer.context->app, std::string("Downloaded ") + base.get(), where, std::move(open));
}

// The engine reports nothing of the transfers its network process carried
// when that process dies: they fail here.
void on_network_process_ended(const std::weak_ptr<ContextDownloads>& weak) {
    auto context = weak.lock();
    if (!context) return;
    context->network.reset();
    const auto running = context->running;
    // Not cancelled: the engine's own handling of a download whose process
    // is gone ends in a crash.
    for (const auto& download : running) {
        if (Transfer* transfer = transfer_of(download.get())) {
            report_failure(download.get(), *transfer, "the engine's network process ended");
        }
    }
}

void watch_network_process(const std::shared_ptr<ContextDownloads>& context) {
    // The process watched may have died a moment ago and the engine started
    // another for the new transfer: the old transfers fail now, before the
    // new one counts as running.
    if (context->network && context->network->ended()) on_network_process_ended(context);
    if (context->network) return;
    auto watch = ProcessExitWatch::watch_child(
        kNetworkProcessCommand, [weak = std::weak_ptr(context)] { on_network_process_ended(weak); });
    if (!watch) {
        std::fprintf(stderr, "Tavik: downloads go on without a watch on the network process: %s\n",
                     watch.error().c_str());
        return;
    }
    context->network = std::move(*watch);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return FALSE;
    guarded("download destination", [&] {
        if (transfer->ended) return webkit_download_cancel(download);
        transfer->folder = download_folder();
        transfer->name = sanitize_download_name(suggested != nullptr ? suggested : "");
        auto partial = PartialDownload::create(transfer->folder.path, transfer->name);
        if (!partial) {
            report_failure(download, *transfer, partial.error());
            webkit_download_cancel(download);
            return;
        }
        transfer->partial = std::move(*partial);
        watch_network_process(transfer->context);
        transfer->context->running.push_back(GObjectPtr<WebKitDownload>::retain(download));
        {
            std::lock_guard lock(in_flight().mutex);
            in_flight().names.emplace_back(download, transfer->name);
        }
        // The partial folder is new and ours alone: nothing there to replace.
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, transfer->partial->engine_path().c_str());
    });
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return;
    guarded("download failure", [&] {
        report_failure(download, *transfer,
                       error != nullptr ? error->message : "the transfer was not completed");
    });
}

void on_finished(WebKitDownload* download, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return;
    guarded("download completion", [&] {
        // After a failure the engine says "finished" too; its leftovers go again.
        if (transfer->ended) {
            if (transfer->partial) transfer->partial->discard();
            return;
        }
        if (!transfer->partial) return report_failure(download, *transfer, "no destination was chosen");
        auto placed = transfer->partial->place();
        if (!placed) return report_failure(download, *transfer, placed.error());
        report_saved(download, *transfer, *placed);
    });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    const auto& context = *static_cast<std::shared_ptr<ContextDownloads>*>(data);
    guarded("download start", [&] {
        auto* transfer = new Transfer{context, {}, {}, std::nullopt, false};
        g_object_set_data_full(G_OBJECT(download), kTransferKey, transfer,
                               [](gpointer p) { delete static_cast<Transfer*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
        WebKitWebView* view = webkit_download_get_web_view(download);
        if (view != nullptr && !take_download_allowance(view)) {
            // Refused quietly: a page that starts hundreds would get as many notices.
            transfer->ended = true;
            webkit_download_cancel(download);
        }
    });
}

void remove_leftovers() {
    if (const char* configured = configured_download_folder()) remove_leftover_partial_downloads(configured);
    remove_leftover_partial_downloads(g_get_home_dir());
}

}  // namespace

void Downloads::shut_down() {
    for (const auto& weak : contexts_) {
        auto context = weak.lock();
        if (!context) continue;
        context->network.reset();
        const auto running = std::move(context->running);
        for (const auto& download : running) {
            if (Transfer* transfer = transfer_of(download.get()); transfer != nullptr && !transfer->ended) {
                // The network process may still be writing: it is stopped first.
                transfer->ended = true;
                forget_in_flight(download.get());
                webkit_download_cancel(download.get());
                if (transfer->partial) transfer->partial->discard();
            }
        }
    }
}

void handle_downloads(WebKitWebContext* context, AppHandle app) {
    if (g_object_get_data(G_OBJECT(context), kHandledKey) != nullptr) return;
    remove_leftovers();
    auto* shared = new std::shared_ptr<ContextDownloads>(std::make_shared<ContextDownloads>(app));
    if (auto downloads = app.service<Downloads>()) downloads->add(*shared);
    g_object_set_data_full(G_OBJECT(context), kHandledKey, shared,
                           [](gpointer p) { delete static_cast<std::shared_ptr<ContextDownloads>*>(p); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), shared);
}

std::vector<std::string> downloads_in_flight() {
    std::lock_guard lock(in_flight().mutex);
    std::vector<std::string> names;
    for (const auto& entry : in_flight().names)
        names.push_back(entry.second);
    return names;
}

void report_cut_downloads(AppHandle app, const std::vector<std::string>& names) {
    for (const std::string& carried : names) {
        // Named as any transfer is: whatever the record held, one plain name.
        const std::string name = sanitize_download_name(carried);
        std::fprintf(stderr, "Tavik: a download failed: the client started again while it was under way\n");
        notify(app, "Download failed: " + (name.empty() ? std::string("a file") : name), kFailedBody, {});
    }
}

}  // namespace tavik::shell
