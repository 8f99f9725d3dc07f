// The two rules that keep the workspace window inside the hosted workspace:
// which navigations may happen, and what becomes of new-window requests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/base/poison_mutex.h"
#include "shell/desktop/opener.h"
#include "url/url.h"

namespace tavik::core {

class NavigationRule {
public:
    explicit NavigationRule(url::Url launch_url);

    // True lets the navigation happen. The launch page, the workspace origin,
    // and managed workspace hosts entered through a handoff URL are allowed.
    bool allows(const url::Url& url) const;

private:
    url::Url launch_url_;
    // The managed host last entered by handoff; shared by copies of the rule.
    std::shared_ptr<shell::PoisonMutex<std::optional<std::string>>> handoff_host_;
};

// Never opens a window inside the client: an https link without credentials
// goes to the default browser, anything else is dropped. Failures are ignored.
void handle_new_window(const url::Url& url, shell::Opener& opener);

}  // namespace tavik::core
