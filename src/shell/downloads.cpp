/*
 * Saves WebKit downloads into the user's download folder without ever replacing a file.
 * handle_downloads wires a context once; each download-started then attaches a Transfer, owned by
 * the WebKitDownload, and connects three signals. decide-destination chooses the folder and the
 * sanitised name and sends the engine into a fresh partial folder. failed discards that folder and
 * notifies the user. finished moves the file to a free name and shows a notification whose click
 * opens it. The ended flag orders the two endings: after a failure, the later "finished" only
 * cleans up.
 */
#include "shell/downloads.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/c_callback.h"
#include "shell/download_file.h"
#include "shell/download_name.h"
#include "shell/gobject_ptr.h"
#include "shell/notifier.h"
#include "shell/opener.h"

namespace tavik::shell {

namespace {

// Keys of GObject data: the first marks a web context already wired, the second holds a download's
// Transfer.
constexpr const char* kHandledKey = "tavik-downloads";
constexpr const char* kTransferKey = "tavik-transfer";

// Where downloads go: the XDG download folder (made if it is configured but
// missing), else the home folder.
struct Folder {
    std::string path;
    bool is_download_folder;
};

// A configured folder that is missing is created with mode 0755; if that fails, or none is
// configured, the home folder is used and is_download_folder turns false, which changes the
// notification's wording.
Folder download_folder() {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (configured != nullptr && *configured != '\0' &&
        (g_file_test(configured, G_FILE_TEST_IS_DIR) || g_mkdir_with_parents(configured, 0755) == 0)) {
        return {configured, true};
    }
    return {g_get_home_dir(), false};
}

// One download, from its destination to its end; owned by the WebKitDownload.
struct Transfer {
    AppHandle app;
    Folder folder;
    std::string name;  // sanitised; empty until the destination is decided
    std::optional<PartialDownload> partial;
    bool ended = false;  // told the user already: "finished" follows "failed"
};

// Before decide-destination has run the name is empty, so an early failure reads "Download failed:
// a file".
std::string display_name(const Transfer& transfer) {
    return transfer.name.empty() ? std::string("a file") : transfer.name;
}

// Without a Notifier service nothing is shown; an empty `clicked` gives a plain notification, a
// set one a clickable one.
void notify(const Transfer& transfer, const std::string& title, const char* body, Notifier::Clicked clicked) {
    auto notifier = transfer.app.service<Notifier>();
    if (!notifier) return;
    // Nothing to do when no daemon shows it: the file is where it is either way.
    auto done = [](std::expected<void, std::string>) {};
    if (clicked) {
        notifier->show_clickable(title, body, std::move(clicked), std::move(done));
    } else {
        notifier->show(title, body, std::move(done));
    }
}

// Only the first report counts: ended is set before anything else, so a second failure or the
// engine's later "finished" never notifies twice.
void report_failure(Transfer& transfer, const std::string& reason) {
    if (transfer.ended) return;
    transfer.ended = true;
    if (transfer.partial) discard_partial_download(*transfer.partial);
    std::fprintf(stderr, "Tavik: a download failed: %s\n", reason.c_str());
    notify(transfer, "Download failed: " + display_name(transfer), "Nothing was saved.", {});
}

// If the path cannot be made a URI, the notification still appears, only without an action on
// click.
void report_saved(Transfer& transfer, const std::string& path) {
    transfer.ended = true;
    // The user's name for it, now that it may be "report (1).csv".
    GFreePtr<char> base(g_path_get_basename(path.c_str()));
    GFreePtr<char> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    Notifier::Clicked open;
    if (uri) {
        open = [app = transfer.app, uri = std::string(uri.get())] {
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
    notify(transfer, std::string("Downloaded ") + base.get(), where, std::move(open));
}

Transfer* transfer_of(WebKitDownload* download) {
    return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), kTransferKey));
}

// Returns TRUE even after a failure, which stops further handlers; the cancel then ends the
// transfer, and since ended is already set, the failed and finished signals that follow only clean
// up.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return FALSE;
    guarded("download destination", [&] {
        transfer->folder = download_folder();
        transfer->name = sanitize_download_name(suggested != nullptr ? suggested : "");
        auto partial = make_partial_download(transfer->folder.path, transfer->name);
        if (!partial) {
            report_failure(*transfer, partial.error());
            webkit_download_cancel(download);
            return;
        }
        transfer->partial = std::move(*partial);
        // The partial folder is new and ours alone: nothing there to replace.
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, transfer->partial->path.c_str());
    });
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return;
    guarded("download failure", [&] {
        report_failure(*transfer, error != nullptr ? error->message : "the transfer was not completed");
    });
}

void on_finished(WebKitDownload* download, gpointer) {
    Transfer* transfer = transfer_of(download);
    if (transfer == nullptr) return;
    guarded("download completion", [&] {
        // After a failure the engine says "finished" too; its leftovers go again.
        if (transfer->ended) {
            if (transfer->partial) discard_partial_download(*transfer->partial);
            return;
        }
        // A finish with no partial folder means decide-destination never set a destination, so
        // nothing exists to move.
        if (!transfer->partial) return report_failure(*transfer, "no destination was chosen");
        // Example: with "report.csv" and "report (1).csv" taken, the file lands as the next free
        // numbered name and that path is reported.
        auto placed = place_download(*transfer->partial, transfer->folder.path, transfer->name);
        if (!placed) return report_failure(*transfer, placed.error());
        report_saved(*transfer, *placed);
    });
}

struct Started {
    AppHandle app;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* started = static_cast<Started*>(data);
    guarded("download start", [&] {
        // The destroy notify deletes the Transfer when the download drops its data, so the signal
        // handlers get no user data and look the Transfer up each time.
        auto* transfer = new Transfer{started->app, {}, {}, std::nullopt, false};
        g_object_set_data_full(G_OBJECT(download), kTransferKey, transfer,
                               [](gpointer p) { delete static_cast<Transfer*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
    });
}

}  // namespace

// Idempotent per context: a second call finds the key and returns, so downloads are never handled
// twice; the Started record lives as long as the context's data.
void handle_downloads(WebKitWebContext* context, AppHandle app) {
    if (g_object_get_data(G_OBJECT(context), kHandledKey) != nullptr) return;
    auto* started = new Started{std::move(app)};
    g_object_set_data_full(G_OBJECT(context), kHandledKey, started,
                           [](gpointer p) { delete static_cast<Started*>(p); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), started);
}

}  // namespace tavik::shell
