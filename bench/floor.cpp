// The floor: the least a WebKitGTK 4.1 client can be. One window, one web view
// loading the workspace URL directly, and the persistent profile (disk data
// and cookies) that any client keeping its users signed in must have.
//
//   bench-floor [--policy=default|never] [--echo-channel] [--sandbox]
//               [--launch-page | --launch-files=DIR] [--prefetch-dns] [--connect-early] [URL]
//
// --policy    WebKit's hardware-acceleration policy: "default" leaves WebKit's
//             own default, "never" sets WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER.
//             Default: "never", the choice our client makes on a machine
//             without a GPU render node, so the comparison is like for like.
// --echo-channel  registers a script message handler with reply named
//             "bench" that answers every message at once with a fixed
//             string: the raw channel the command round trip is compared with.
// --sandbox   runs web content in WebKit's own sandbox (bubblewrap and its
//             D-Bus proxy), as our client does wherever the machine allows it.
// --launch-page  first shows the least launch page WebKit can show: one
//             document from a custom scheme with a line of text, whose inline
//             script waits two animation frames and then replaces itself with
//             the URL. With --sandbox: the engine's own price for a client
//             that paints a page of its own before the workspace.
// --launch-files=DIR  first shows the client's own launch page instead: the
//             files of DIR (launch.html and what it loads) from a custom
//             scheme, with the workspace URL set as the page global that page
//             reads, by a script WebKit runs before the page's own. What the
//             engine charges for that page, without any of the client's code.
// --prefetch-dns  asks the engine to look the URL's host up as soon as the
//             web context is made (webkit_web_context_prefetch_dns).
// --connect-early  with a launch page, connects to the URL's server while the
//             web process starts, as the client does: a throwaway view
//             sharing the window's web process and settings is asked for
//             the URL and closed at once.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kProfileName = "tavik-bench-floor";
constexpr const char* kLaunchScheme = "bench-launch";

// The launch page's document. The URL goes into a script's string literal as
// it is, so main() refuses URLs that could end that literal or the script.
std::string launch_page(const std::string& url) {
    return "<!doctype html><meta charset=utf-8><title>Floor</title><body style=\"background:#15181f;"
           "color:#f6f4f2;font:16px system-ui\"><h1>Opening</h1><script>requestAnimationFrame(() => "
           "requestAnimationFrame(() => location.replace(\"" +
           url + "\")));</script>";
}

// The client's launch page: the files of one folder, read when asked for.
void serve_launch_file(WebKitURISchemeRequest* request, gpointer folder) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string name = path && path[0] == '/' ? path + 1 : "";
    gchar* contents = nullptr;
    gsize size = 0;
    gchar* file = g_build_filename(static_cast<const char*>(folder), name.c_str(), nullptr);
    const bool found = name.find_first_of("/\\") == std::string::npos && !name.empty() &&
                       g_file_get_contents(file, &contents, &size, nullptr);
    g_free(file);
    if (!found) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* type = name.ends_with(".html")  ? "text/html"
                       : name.ends_with(".css") ? "text/css"
                       : name.ends_with(".js")  ? "text/javascript"
                                                : "image/png";
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
}

void serve_launch_page(WebKitURISchemeRequest* request, gpointer page) {
    const auto* text = static_cast<const std::string*>(page);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(text->data(), static_cast<gssize>(text->size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text->size()), "text/html");
    g_object_unref(stream);
}

// The reply is built before any message arrives, so the handler does no work
// beyond WebKit's own.
gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":null}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

WebKitWebContext* profile_context() {
    gchar* data = g_build_filename(g_get_user_data_dir(), kProfileName, nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), kProfileName, nullptr);
    gchar* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_free(cookies);
    g_free(cache);
    g_free(data);
    return context;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool never = true;
    bool echo = false;
    bool sandbox = false;
    bool launch = false;
    bool prefetch_dns = false;
    bool connect_early = false;
    std::string launch_files;
    std::string url = "https://app.tavik.app/";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--policy=default") == 0) {
            never = false;
        } else if (std::strcmp(argv[i], "--policy=never") == 0) {
            never = true;
        } else if (std::strcmp(argv[i], "--echo-channel") == 0) {
            echo = true;
        } else if (std::strcmp(argv[i], "--sandbox") == 0) {
            sandbox = true;
        } else if (std::strcmp(argv[i], "--launch-page") == 0) {
            launch = true;
        } else if (std::strncmp(argv[i], "--launch-files=", 15) == 0) {
            launch_files = argv[i] + 15;
        } else if (std::strcmp(argv[i], "--prefetch-dns") == 0) {
            prefetch_dns = true;
        } else if (std::strcmp(argv[i], "--connect-early") == 0) {
            connect_early = true;
        } else if (argv[i][0] != '-') {
            url = argv[i];
        } else {
            std::fprintf(stderr, "bench-floor: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    WebKitWebContext* context = profile_context();
    if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (prefetch_dns) {
        GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
        if (parsed != nullptr && g_uri_get_host(parsed) != nullptr)
            webkit_web_context_prefetch_dns(context, g_uri_get_host(parsed));
        if (parsed != nullptr) g_uri_unref(parsed);
    }
    if (launch && !launch_files.empty()) {
        std::fprintf(stderr, "bench-floor: --launch-page and --launch-files exclude each other\n");
        return 2;
    }
    if (launch || !launch_files.empty()) {
        // The URL goes into a script string inside the page.
        if (url.find_first_of("\"\\<>\n\r") != std::string::npos) {
            std::fprintf(stderr,
                         "bench-floor: a launch page needs a URL without quotes, backslashes or brackets\n");
            return 2;
        }
    }
    if (launch) {
        static const std::string page = launch_page(url);  // served for as long as the process runs
        webkit_web_context_register_uri_scheme(context, kLaunchScheme, serve_launch_page,
                                               const_cast<std::string*>(&page), nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!launch_files.empty()) {
        webkit_web_context_register_uri_scheme(context, kLaunchScheme, serve_launch_file,
                                               const_cast<char*>(launch_files.c_str()), nullptr);
        // As the client registers its own asset scheme, so the page's policy
        // and loads behave alike.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), kLaunchScheme);
        const std::string global = "window.tavikWorkspaceUrl = \"" + url + "\";";
        WebKitUserScript* script =
            webkit_user_script_new(global.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    if (echo) {
        g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_echo), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (never)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The client's window size, so both paint the same area.
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string first = launch                  ? std::string(kLaunchScheme) + "://floor/"
                              : !launch_files.empty() ? std::string(kLaunchScheme) + "://floor/launch.html"
                                                      : url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), first.c_str());
    if (connect_early && first != url) {
        GtkWidget* early = GTK_WIDGET(
            g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings",
                                           webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), nullptr)));
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(early), url.c_str());
        gtk_widget_destroy(early);
        g_object_unref(early);
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
