// The launch page's opening view drawn natively: on screen from the moment
// the window maps, long before the engine's context exists, and taken away
// once the web view has painted the page itself, so that the change does not
// show. Only the opening view is drawn, never the page's recovery view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace tavik::shell {

// Starts making the opening state's pictures and fonts ready on a thread, so
// that its first frame is quick; called before the window is made.
void prepare_opening_state();

// Whether the engine gives pages prefers-color-scheme: dark. The engine's
// rule, read from the same GTK settings: the application's dark-theme
// preference, a theme name ending in "-dark", or GTK_THEME naming a ":dark"
// variant.
bool engine_prefers_dark(GtkSettings* settings);

// The fontconfig family the engine draws system-ui with: the family of the
// desktop's interface font (gtk-font-name).
std::string system_ui_family(GtkSettings* settings);

// Puts the opening state into `window`, which must have no child yet, and
// returns the overlay the web view goes into as its main child.
GtkOverlay* add_opening_state(GtkWindow* window);

// Runs `then` once on the main thread after `window` has drawn its first
// frame and handed it to the display server, or after a short time-out for a
// window that is never drawn. `then` does not run if the window goes first.
void after_first_frame(GtkWindow* window, std::function<void()> then);

// Removes the opening state from `overlay` once `view` has painted the
// launch page: a script in the page tells, by a request the web
// view reports, one frame after the page with its stylesheet and logo was
// rendered. It goes earlier where that cannot come: a page other than the
// launch page commits, the web process ends, or a few seconds pass (well
// before the page would change to its recovery view).
// In the opening-state test's own build of the client only (the compile
// definition TAVIK_TEST_HOLD_OPENING_STATE), the environment variable
// TAVIK_HOLD_OPENING_STATE=1 keeps it up for good, to photograph it.
void hand_over_when_painted(GtkOverlay* overlay, WebKitWebView* view, WebKitUserContentManager* content,
                            std::string_view launch_page_url);

}  // namespace tavik::shell
