#include "launch/recovery.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "launch/web_process_recovery.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/process_stat.h"
#include "shell/base/unique_fd.h"
#include "shell/engine/web_sandbox.h"
#include "shell/web/asset_scheme.h"

namespace tavik::launch {

namespace {

// The engine finds a web process unresponsive a few seconds after it stops
// answering; still so after this long, it is taken for hung.
constexpr guint kUnresponsiveLimitS = 10;
// A web process must answer within this long once a page starts loading: the
// engine notices no hang before the first input, and a web process that hangs
// as it starts would leave the window blank for good. A start on a loaded
// machine, or in a slow sandbox, takes a fraction of it.
constexpr guint kAnswerLimitS = 20;
// How long the engine gets to end the web process it was asked to end; and
// then how long its launcher gets to give up on a starting one that the
// client ended itself, before the window recovers by itself.
constexpr guint kEndCheckMs = 500;
constexpr guint kEndGraceS = 2;
// The web process's command name as /proc shows it: cut to 15 bytes.
constexpr std::string_view kWebProcessCommand = "WebKitWebProces";

struct PendingRecovery {
    shell::GObjectPtr<WebKitWebView> view;
    std::string retry_uri;
};

// Every trigger schedules its own load: two failures load the retry page twice, harmlessly.
void schedule_recovery(WebKitWebView* view, const std::string& retry_uri) {
    auto* pending = new PendingRecovery{shell::GObjectPtr<WebKitWebView>::retain(view), retry_uri};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<PendingRecovery*>(data);
            webkit_web_view_load_uri(p->view.get(), p->retry_uri.c_str());
            return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<PendingRecovery*>(data); });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    if (failing_uri != nullptr && shell::is_asset_uri(failing_uri)) return FALSE;
    // A load replaced by another one, or refused by the navigation rule, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    schedule_recovery(view, *static_cast<const std::string*>(data));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (response == nullptr) return FALSE;
    guint status = webkit_uri_response_get_status_code(response);
    if (status < 500 || status > 599) return FALSE;
    webkit_policy_decision_ignore(decision);
    schedule_recovery(view, *static_cast<const std::string*>(data));
    return TRUE;
}

void delete_uri(gpointer data, GClosure*) {
    delete static_cast<std::string*>(data);
}

// --- saying natively why no page shows --------------------------------------

struct PanelActions {
    std::function<void()> try_again;
    std::function<void()> quit;
};

constexpr const char* kTryAgainKey = "tavik-try-again";

void run_action(std::function<void()> PanelActions::*which, gpointer data) {
    // A copy: the action may destroy the panel that holds it.
    const std::function<void()> action = static_cast<PanelActions*>(data)->*which;
    if (action) action();
}

// A title, the reason, "Quit" and "Try again", on the theme's window colour
// so that nothing under it shows through.
GtkWidget* failure_panel(const std::string& title, const std::string& reason, PanelActions actions) {
    GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(panel), GTK_STYLE_CLASS_BACKGROUND);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(column, TRUE);
    gtk_widget_set_margin_start(column, 24);
    gtk_widget_set_margin_end(column, 24);

    GtkWidget* heading = gtk_label_new(nullptr);
    shell::GFreePtr<char> markup(g_markup_printf_escaped("<b><big>%s</big></b>", title.c_str()));
    gtk_label_set_markup(GTK_LABEL(heading), markup.get());
    GtkWidget* text = gtk_label_new(reason.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* quit = gtk_button_new_with_mnemonic("_Quit");
    GtkWidget* again = gtk_button_new_with_mnemonic("_Try Again");
    gtk_container_add(GTK_CONTAINER(buttons), quit);
    gtk_container_add(GTK_CONTAINER(buttons), again);

    gtk_container_add(GTK_CONTAINER(column), heading);
    gtk_container_add(GTK_CONTAINER(column), text);
    gtk_container_add(GTK_CONTAINER(column), buttons);
    gtk_container_add(GTK_CONTAINER(panel), column);

    auto* held = new PanelActions(std::move(actions));
    g_object_set_data_full(G_OBJECT(panel), "tavik-panel-actions", held,
                           [](gpointer data) { delete static_cast<PanelActions*>(data); });
    g_signal_connect(
        again, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer data) { run_action(&PanelActions::try_again, data); }), held);
    g_signal_connect(quit, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer data) { run_action(&PanelActions::quit, data); }),
                     held);
    g_object_set_data(G_OBJECT(panel), kTryAgainKey, again);
    gtk_widget_show_all(panel);
    return panel;
}

// Once the panel is in its window: Enter or a click there tries again.
void focus_try_again(GtkWidget* panel) {
    gtk_widget_grab_focus(static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(panel), kTryAgainKey)));
}

// --- web processes that end or hang under the window ------------------------

struct CrashRecovery {
    WebKitWebView* view = nullptr;  // which owns this, through its signal handlers
    std::string retry_uri;
    std::string start_uri;  // the launch page, where "Try again" after giving up starts over
    shell::AppHandle app;
    WebProcessCrashes crashes;
    GtkWidget* panel = nullptr;
    guint unresponsive = 0;  // the limit for a web process the engine finds unresponsive
    guint unanswered = 0;    // the limit for the answer to a page load's start
    // For answers that come after the view, and this with it, has gone.
    std::shared_ptr<CrashRecovery*> self = std::make_shared<CrashRecovery*>(this);

    CrashRecovery(WebKitWebView* view, std::string retry_uri, std::string start_uri, shell::AppHandle app)
        : view(view), retry_uri(std::move(retry_uri)), start_uri(std::move(start_uri)), app(std::move(app)) {}
    ~CrashRecovery() { stop_watching(); }
    CrashRecovery(const CrashRecovery&) = delete;
    CrashRecovery& operator=(const CrashRecovery&) = delete;

    void stop_watching() {
        if (unresponsive != 0) g_source_remove(std::exchange(unresponsive, 0));
        if (unanswered != 0) g_source_remove(std::exchange(unanswered, 0));
    }
};

void expect_answer(CrashRecovery& recovery);

// The window stops starting web processes and says why, until the user tries again.
void give_up(CrashRecovery& recovery) {
    if (recovery.panel != nullptr) return;
    std::fprintf(
        stderr,
        "Tavik: the window's web processes keep ending (%u within a minute); it starts no more until "
        "Try again\n",
        WebProcessCrashes::kGiveUpAfter);
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(recovery.view));
    if (!GTK_IS_OVERLAY(parent)) return;
    std::weak_ptr<CrashRecovery*> weak = recovery.self;
    PanelActions actions{
        [weak] {
            auto alive = weak.lock();
            if (!alive) return;
            CrashRecovery& r = **alive;
            gtk_widget_destroy(std::exchange(r.panel, nullptr));
            r.crashes.start_over();
            webkit_web_view_load_uri(r.view, r.start_uri.c_str());
            expect_answer(r);
        },
        [app = recovery.app] { app.exit(0); },
    };
    recovery.panel = failure_panel(
        "Tavik cannot show your workspace",
        "The web engine's process for this window keeps ending. Try again, or quit and open Tavik later.",
        std::move(actions));
    gtk_overlay_add_overlay(GTK_OVERLAY(parent), recovery.panel);
    focus_try_again(recovery.panel);
}

// After the signal that told of the end: a new web process starts with the load.
void schedule_load(CrashRecovery& recovery, CrashResponse response) {
    struct Pending {
        std::weak_ptr<CrashRecovery*> recovery;
        CrashResponse response;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto* pending = static_cast<Pending*>(data);
            auto alive = pending->recovery.lock();
            if (!alive) return G_SOURCE_REMOVE;
            CrashRecovery& r = **alive;
            if (pending->response == CrashResponse::reload) {
                webkit_web_view_reload(r.view);
            } else {
                webkit_web_view_load_uri(r.view, r.retry_uri.c_str());
            }
            expect_answer(r);
            return G_SOURCE_REMOVE;
        },
        new Pending{recovery.self, response}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void after_web_process_ended(CrashRecovery& recovery) {
    recovery.stop_watching();
    // Ended before the window's first page was shown: there is nothing to
    // reload, and the engine would show an empty page.
    const bool shown = webkit_back_forward_list_get_current_item(
                           webkit_web_view_get_back_forward_list(recovery.view)) != nullptr;
    const CrashResponse response = recovery.crashes.on_terminated(WebProcessCrashes::Clock::now(), shown);
    if (response == CrashResponse::give_up) {
        give_up(recovery);
    } else {
        schedule_load(recovery, response);
    }
}

// Without this the window keeps the dead page's last frame: no error page, no
// reload, no bridge. An ending the client asks for itself is followed up
// where it asks.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    after_web_process_ended(*static_cast<CrashRecovery*>(data));
}

// The web processes below the client, each held by a descriptor that names
// that very process however long it is kept.
std::vector<shell::UniqueFd> hold_web_processes() {
    std::vector<pid_t> ours{getpid()};
    std::vector<shell::UniqueFd> held;
    // Parents come before their children often enough; a few passes find the rest.
    const std::vector<pid_t> all = shell::process_ids();
    for (std::size_t found = 0, pass = 0; pass < 4 && (pass == 0 || found != ours.size()); ++pass) {
        found = ours.size();
        for (pid_t pid : all) {
            auto stat = shell::read_process_stat(pid);
            if (!stat || std::ranges::find(ours, pid) != ours.end() ||
                std::ranges::find(ours, stat->parent) == ours.end()) {
                continue;
            }
            ours.push_back(pid);
            if (stat->command == kWebProcessCommand)
                held.emplace_back(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        }
    }
    std::erase_if(held, [](const shell::UniqueFd& fd) { return !fd; });
    return held;
}

// The web processes that were to end, once the engine has had a moment.
struct Ending {
    std::weak_ptr<CrashRecovery*> recovery;
    std::vector<shell::UniqueFd> processes;
};

void end_hung_web_process(CrashRecovery& recovery, const char* what) {
    recovery.stop_watching();
    std::fprintf(stderr, "Tavik: a web process %s; ending it\n", what);
    auto* ending = new Ending{recovery.self, hold_web_processes()};
    webkit_web_view_terminate_web_process(recovery.view);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kEndCheckMs,
        [](gpointer data) -> gboolean {
            auto& ending = *static_cast<Ending*>(data);
            // One that never finished starting the engine only forgets, and it
            // would stay for good. Ended, it makes the engine's launcher give
            // up, and the client starts again in its own place, on the retry
            // view (shell/engine/web_sandbox.h); should that not come, the
            // window recovers by itself a little later.
            bool left = false;
            for (const shell::UniqueFd& process : ending.processes) {
                pollfd ended{process.get(), POLLIN, 0};
                if (poll(&ended, 1, 0) == 0) {
                    syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
                    left = true;
                }
            }
            auto alive = ending.recovery.lock();
            if (!alive) return G_SOURCE_REMOVE;
            if (!left) {
                after_web_process_ended(**alive);
                return G_SOURCE_REMOVE;
            }
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, kEndGraceS,
                [](gpointer data) -> gboolean {
                    if (auto alive = static_cast<std::weak_ptr<CrashRecovery*>*>(data)->lock())
                        after_web_process_ended(**alive);
                    return G_SOURCE_REMOVE;
                },
                new std::weak_ptr<CrashRecovery*>(ending.recovery),
                [](gpointer data) { delete static_cast<std::weak_ptr<CrashRecovery*>*>(data); });
            return G_SOURCE_REMOVE;
        },
        ending, [](gpointer data) { delete static_cast<Ending*>(data); });
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto& recovery = *static_cast<CrashRecovery*>(data);
    if (webkit_web_view_get_is_web_process_responsive(view)) {
        if (recovery.unresponsive != 0) g_source_remove(std::exchange(recovery.unresponsive, 0));
        return;
    }
    if (recovery.unresponsive != 0) return;
    recovery.unresponsive = g_timeout_add_seconds(
        kUnresponsiveLimitS,
        [](gpointer data) -> gboolean {
            auto& r = *static_cast<CrashRecovery*>(data);
            r.unresponsive = 0;
            if (!webkit_web_view_get_is_web_process_responsive(r.view))
                end_hung_web_process(r, "stopped answering");
            return G_SOURCE_REMOVE;
        },
        &recovery);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<CrashRecovery*>> weak(static_cast<std::weak_ptr<CrashRecovery*>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    // An error is an answer too: the process, or one that took its place, replied.
    shell::GErrorPtr owned(error);
    if (auto alive = weak->lock(); alive && (*alive)->unanswered != 0)
        g_source_remove(std::exchange((*alive)->unanswered, 0));
}

// A load was asked for: the web process that takes it (one that is still
// starting, perhaps) must answer a trivial script before the limit. One
// question at a time; the first unanswered one decides.
void expect_answer(CrashRecovery& recovery) {
    if (recovery.unanswered != 0) return;
    recovery.unanswered = g_timeout_add_seconds(
        kAnswerLimitS,
        [](gpointer data) -> gboolean {
            auto& r = *static_cast<CrashRecovery*>(data);
            r.unanswered = 0;
            end_hung_web_process(r, "did not answer as a page started loading");
            return G_SOURCE_REMOVE;
        },
        &recovery);
    webkit_web_view_evaluate_javascript(recovery.view, "0", -1, nullptr, nullptr, nullptr, on_answer,
                                        new std::weak_ptr<CrashRecovery*>(recovery.self));
}

// A page the web process itself starts loading (the launch page opening the workspace, say).
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) expect_answer(*static_cast<CrashRecovery*>(data));
}

void delete_crash_recovery(gpointer data, GClosure*) {
    delete static_cast<CrashRecovery*>(data);
}

}  // namespace

std::expected<void, std::string> install_recovery(shell::Window& window, const url::Url& launch_url,
                                                  shell::AppHandle app) {
    WebKitWebView* view = window.web_view();
    if (view == nullptr) return std::unexpected(std::string("the workspace web view is gone"));
    std::string start(launch_url.href().substr(0, launch_url.href().find('#')));
    const std::string retry = start + "#retry";
    // Each handler owns its copy of the retry URL, for the life of the web view.
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new std::string(retry), delete_uri,
                          GConnectFlags{});
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new std::string(retry),
                          delete_uri, GConnectFlags{});
    auto* recovery = new CrashRecovery(view, retry, std::move(start), std::move(app));
    // The first handler owns it; the others go with the view at the same time.
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), recovery,
                          delete_crash_recovery, GConnectFlags{});
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), recovery);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), recovery);
    // The copy that replaced one whose web process ended as it started: the
    // user gets "Try again" rather than a workspace that may fail once more.
    // The launch page's load has not reached the web process yet; this
    // replaces it before any of its script runs.
    if (shell::web_process_lost_at_start()) webkit_web_view_load_uri(view, retry.c_str());
    // The window's first load is asked for already: its web process is starting.
    expect_answer(*recovery);
    return {};
}

void show_start_failure(shell::Application& app, const config::WindowRecord& record,
                        const std::string& reason) {
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, record.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(record.width), static_cast<int>(record.height));
    const shell::AppHandle handle = app.handle();
    GtkWidget* panel = failure_panel("Tavik cannot start", reason + " Try again to start afresh, or quit.",
                                     {[handle] { handle.restart(); }, [handle] { handle.exit(0); }});
    gtk_container_add(GTK_CONTAINER(window), panel);
    // Closing it quits: there is nothing else of the client to keep.
    g_signal_connect_data(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            static_cast<shell::AppHandle*>(data)->exit(0);
            return TRUE;
        }),
        new shell::AppHandle(handle),
        [](gpointer data, GClosure*) { delete static_cast<shell::AppHandle*>(data); }, GConnectFlags{});
    gtk_widget_show_all(GTK_WIDGET(window));
    focus_try_again(panel);
    app.present(window);
}

}  // namespace tavik::launch
