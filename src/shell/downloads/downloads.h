// Downloads: the engine's transfers saved into the user's download folder
// without ever replacing or deleting a file of the user's, and a desktop
// notification that names the file when one finishes or fails (a click opens
// a finished one with its default application).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app/application.h"

namespace tavik::shell {

struct ContextDownloads;

// Ends the transfers still running when the application ends (quit or
// restart): each is cancelled and its partial folder removed. Registered
// with the application's builder; handle_downloads tells it each context.
class Downloads : public Service {
public:
    void shut_down() override;
    void add(std::weak_ptr<ContextDownloads> context) { contexts_.push_back(std::move(context)); }

private:
    std::vector<std::weak_ptr<ContextDownloads>> contexts_;
};

// Takes over the destination of every download of `context`; first removes
// the partial folders that an earlier run left behind. Main thread; the first
// call connects, later ones for the same context do nothing.
void handle_downloads(WebKitWebContext* context, AppHandle app);

// The names of the transfers under way, from any thread: what a restart of the
// process in its own place (shell/engine) cuts off.
std::vector<std::string> downloads_in_flight();

// Reports each of `names` failed, as a transfer whose network process died:
// the transfers an earlier image of this process had under way when it
// started again in its own place. Main thread.
void report_cut_downloads(AppHandle app, const std::vector<std::string>& names);

}  // namespace tavik::shell
