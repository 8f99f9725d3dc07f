// Handing work to the GTK main loop from any thread. Window and web-view calls
// are only safe on the thread that runs the GLib default main context.
#pragma once

#include <glib.h>

#include <functional>

namespace tavik::shell {

// Queues `work` to run once on the thread that iterates the GLib default main
// context, after the work posted before it. Always queued, never run inline,
// even when called on that thread. An exception from `work` is written as one
// line to standard error; the loop goes on.
void post_to_main(std::function<void()> work);

// The same for any main context; `context` null means the default one. If the
// context is destroyed before it runs `work`, `work` is destroyed unrun.
void post_to_context(GMainContext* context, std::function<void()> work);

// True while this thread owns the default main context: inside the running
// main loop and the handlers it dispatches, where window calls are safe.
bool on_main_thread();

}  // namespace tavik::shell
