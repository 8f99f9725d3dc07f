// Posting work to the GTK main loop from any thread.
#include "shell/base/main_thread.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

namespace tavik::shell {

namespace {

// The work and a flag set once it is complete. GLib's own locking orders the
// posting thread before the thread that runs the source, but through futexes
// that ThreadSanitizer does not see; the flag's release and acquire state the
// same order where it can.
struct Posted {
    std::function<void()> work;
    std::atomic<bool> ready{false};
};

Posted& take(gpointer data) {
    auto& posted = *static_cast<Posted*>(data);
    (void)posted.ready.load(std::memory_order_acquire);
    return posted;
}

gboolean run_posted(gpointer data) {
    auto& work = take(data).work;
    // An exception must not unwind through GLib's C frames.
    try {
        work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tavik main-loop callback failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "Tavik main-loop callback failed: unknown exception\n");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete &take(data);
}

}  // namespace

void post_to_context(GMainContext* context, std::function<void()> work) {
    // Not g_main_context_invoke: when no thread owns the context at that
    // moment (before the loop starts, between iterations) it runs the work
    // right away on the calling thread, which is exactly what must not happen.
    auto* posted = new Posted{std::move(work)};
    posted->ready.store(true, std::memory_order_release);
    GSource* source = g_idle_source_new();
    // Default rather than idle priority: posted window requests must not wait
    // behind redraws and other idle work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "tavik posted work");
    // From here on GLib owns the function and frees it through free_posted,
    // whether it runs or the context is destroyed first.
    g_source_set_callback(source, run_posted, posted, free_posted);
    g_source_attach(source, context);
    g_source_unref(source);
}

void post_to_main(std::function<void()> work) {
    post_to_context(nullptr, std::move(work));
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace tavik::shell
